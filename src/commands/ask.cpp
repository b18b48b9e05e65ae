/*
 * Checks the arguments of the meeting question commands, hands the work to the ask and storage
 * layers, and turns the outcome into JSON. Asking is a coroutine, while reading and clearing the
 * conversation run synchronously on the store. On failure the details go to the log and the caller
 * gets an error value.
 */
#include "commands/ask.hpp"

#include <map>
#include <string>

#include "agents/ai_error.hpp"
#include "ask/ask.hpp"
#include "lib/log.hpp"
#include "meetings/records.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::commands::ask";

// "lousas": board key → the board's text.
struct Lousas {
    std::map<std::string, std::string> boards;
    // All or nothing: {"a": "x", "b": 3} fails on "b" and the text already read for "a" is dropped
    // with `out`.
    static std::expected<Lousas, std::string> from_json(const nlohmann::json& value) {
        if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
        Lousas out;
        for (const auto& [key, text] : value.items()) {
            if (!text.is_string()) return std::unexpected(json::invalid_type(text, "a string"));
            out.boards.emplace(key, text.get<std::string>());
        }
        return out;
    }
};

}  // namespace

// `args` is taken by value because the coroutine can outlive the caller's object; the synchronous
// commands below can borrow theirs.
boost::asio::awaitable<Result<nlohmann::ordered_json>> ask_meeting(Args args) {
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto question = ZUB_CO_TRY(args.required<std::string>("question"));
    auto lousas = ZUB_CO_TRY(args.optional<Lousas>("lousas"));
    // An absent or null "lousas" leaves this map empty, so asking without boards takes the same
    // path.
    std::map<std::string, std::string> boards;
    if (lousas) boards = std::move(lousas->boards);
    auto answer = co_await ask::perguntar(args.app(), std::move(meeting_id), std::move(question), std::move(boards));
    if (!answer) {
        log::warn(kTarget, "pergunta sobre a reunião falhou", {{"error", answer.error().log_text()}});
        co_return fail(codigo_do_erro_de_ia(answer.error()));
    }
    co_return write_meeting_message(*answer);
}

Result<nlohmann::ordered_json> list_messages(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto messages = list_meeting_messages(*store, meeting_id);
    if (!messages) {
        log::warn(kTarget, "não deu para ler a conversa", {{"error", std::string(messages.error().log_text())}});
        return fail(messages.error());
    }
    // Starts as an array, so an empty conversation answers [] and not null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& m : *messages) out.push_back(write_meeting_message(m));
    return out;
}

Result<nlohmann::json> clear_messages(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    if (auto r = delete_meeting_messages(*store, meeting_id); !r) {
        log::warn(kTarget, "não deu para limpar a conversa", {{"error", std::string(r.error().log_text())}});
        return fail(r.error());
    }
    // Converts to a JSON null, which marks success without a value.
    return nullptr;
}

}  // namespace zub::commands
