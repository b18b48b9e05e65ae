/*
 * Interprets the dictation service's frames and close reasons, and builds the event payloads the
 * interface receives. Frames are parsed leniently and unknown ones are ignored, so the service can
 * send other messages without ending the dictation. Apart from the wait for "ready", which reads
 * from the socket, the functions depend on their arguments alone.
 */
#include "ditado/ditado.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "lib/http/url.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

// The dictation service's messages and the events made of them: the pure half of the dictation,
// kept apart from the tasks so an edit of either compiles alone.
namespace zub::ditado {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Null for a missing key; otherwise a pointer into `object`, valid only while that object lives.
const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Turno> ler_turno_do_ditado(std::string_view text) {
    auto m = zub::json::parse_lenient(text);
    if (m.is_discarded() || !m.is_object()) return std::nullopt;
    const json* type = member(m, "type");
    const json* said = member(m, "text");
    if (type == nullptr || !type->is_string() || *type != "turn") return std::nullopt;
    if (said == nullptr || !said->is_string()) return std::nullopt;
    Turno t;
    t.text = said->get<std::string>();
    // The library reports unsigned numbers as integers too, so they are handled first and checked
    // against the signed range. 9223372036854775807 is kept, while 9223372036854775808 leaves the
    // turn unset; the text is delivered either way.
    if (const json* n = member(m, "turn")) {
        if (n->is_number_integer() && n->is_number_unsigned()) {
            auto u = n->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                t.turn = static_cast<std::int64_t>(u);
        } else if (n->is_number_integer()) {
            t.turn = n->get<std::int64_t>();
        }
    }
    // A "final" that is missing or not a boolean leaves the turn as not final.
    if (const json* f = member(m, "final"); f != nullptr && f->is_boolean()) t.final = f->get<bool>();
    return t;
}

// Reasons are compared whole and case-sensitively: "expirado" gives "dictation_unavailable",
// "sem_permissao" gives "dictation_forbidden", and an empty or unknown reason gives
// "dictation_failed". The answer views a constant, never `reason`, so it outlives the frame the
// reason came from.
std::string_view codigo_do_fechamento(std::string_view reason) {
    static constexpr std::string_view kUnavailableReasons[] = {
        "invalido",         "expirado",          "sem_token",
        "stt_sessao",       "incompleto",        "stt_timeout",
        "stt_indisponivel", "stt_recusou_token", "ditado_nao_configurado"};
    static constexpr std::string_view kForbiddenReasons[] = {"forbidden", "sem_permissao", "nao_autorizado"};
    if (reason == kNetwork) return kNetwork;
    for (auto r : kUnavailableReasons)
        if (reason == r) return kUnavailable;
    for (auto r : kForbiddenReasons)
        if (reason == r) return kForbidden;
    return kFailed;
}

bool is_end_reason(std::string_view reason) {
    return reason == "silencio" || reason == "tempo" || reason == "stop" || reason == "saiu";
}

// Case matters: "en-US" gives "en", while "EN" and an empty string give "pt".
std::string_view language_word(std::string_view lang) {
    return lang.starts_with("en") ? "en" : "pt";
}

// The token goes in first, so an address without a query ends in "?token=...&lang=pt", and one
// that has a query gets both after "&".
std::string dictation_address(std::string_view url, std::string_view token, std::string_view lang_word) {
    return http::with_query_param(http::with_query_param(url, "token", token), "lang", lang_word);
}

nlohmann::ordered_json turn_event(const Turno& turno) {
    nlohmann::ordered_json out;
    out["kind"] = "turn";
    // The key is always written, with null for a turn that came without a usable number.
    out["turn"] = turno.turn ? nlohmann::ordered_json(*turno.turn) : nlohmann::ordered_json(nullptr);
    out["text"] = turno.text;
    out["final"] = turno.final;
    return out;
}

nlohmann::ordered_json end_event(std::string_view reason) {
    nlohmann::ordered_json out;
    out["kind"] = "end";
    out["reason"] = reason;
    return out;
}

nlohmann::ordered_json error_event(std::string_view code) {
    nlohmann::ordered_json out;
    out["kind"] = "error";
    out["code"] = code;
    return out;
}

asio::awaitable<Result<std::uint32_t>> wait_dictation_ready(ws::Reader& reader) {
    for (;;) {
        auto frame = co_await reader.read();
        if (!frame) co_return fail(kNetwork);
        // A close frame carries its reason as data, which decides the code; a stream that ends
        // without one is "network".
        if (frame->kind == ws::Frame::Kind::close) co_return fail(codigo_do_fechamento(frame->data));
        if (frame->kind != ws::Frame::Kind::text) continue;
        auto m = zub::json::parse_lenient(frame->data);
        if (m.is_discarded() || !m.is_object()) continue;
        const json* type = member(m, "type");
        // Comparing a JSON value with a string is simply unequal when it is not a string, so no
        // type check is needed before it.
        if (type == nullptr || *type != "ready") continue;
        const json* rate = member(m, "sampleRate");
        // The upper limit is tested in the number's own signedness before the conversion to
        // signed, so a huge unsigned value cannot wrap into the range. 8000 and 48000 pass; 7999,
        // 48001, a negative number and 16000.5 do not.
        bool usable = rate != nullptr && rate->is_number_integer() &&
                      (rate->is_number_unsigned() ? rate->get<std::uint64_t>() <= kMaxRate
                                                  : rate->get<std::int64_t>() <= kMaxRate) &&
                      rate->get<std::int64_t>() >= kMinRate;
        if (!usable) {
            log::warn(kLogTarget, kTaxaRecusada,
                      {{"sampleRate", rate == nullptr ? std::string("null") : excerpt(zub::json::compact(*rate))}});
            co_return fail(kFailed);
        }
        // The range check above guarantees that the value fits in 32 bits.
        co_return static_cast<std::uint32_t>(rate->get<std::int64_t>());
    }
}

}  // namespace zub::ditado
