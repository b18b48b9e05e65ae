#include "ask/ask.hpp"

#include <algorithm>
#include <variant>

#include "agents/ai_client.hpp"
#include "agents/answer_relay.hpp"
#include "chat/records.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "enhance/contexto.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "lib/unicode.hpp"
#include "meetings/records.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"

namespace zub::ask {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::ask";
constexpr std::string_view kAlertsHeading = "Alertas do copiloto nesta reunião (o painel do copiloto):";

copilot::SpeakerNames speaker_names(Store& store, std::string_view meeting_id) {
    copilot::SpeakerNames names;
    auto speakers = list_speakers(store, meeting_id);
    if (!speakers) return names;
    for (auto& s : *speakers) names.emplace(std::move(s.label), std::move(s.name));
    return names;
}

// The context, then the alerts of the latest 80 tips when the meeting has any.
std::string context_with_alerts(Store& store, std::string_view meeting_id) {
    std::string context = enhance::contexto_da_reuniao(store, meeting_id);
    auto tips = tips_of_meeting(store, meeting_id);
    if (!tips || tips->empty()) return context;
    auto names = speaker_names(store, meeting_id);
    if (!is_blank(context)) context += "\n\n";
    context += kAlertsHeading;
    context += '\n';
    auto first = tips->size() > kAlertTips ? tips->end() - static_cast<std::ptrdiff_t>(kAlertTips) : tips->begin();
    for (auto it = first; it != tips->end(); ++it) {
        if (it != first) context += '\n';
        context += linha_de_alerta(*it, names);
    }
    return context;
}

std::expected<MeetingMessage, AiError> store_message(App& app, const std::string& meeting_id, MessageRole role,
                                                     const std::string& text) {
    auto store = app.state<Store>();
    if (!store) return std::unexpected(AiError::storage(StorageError::query));
    auto at = app.clock().system_now_ms();
    auto id = insert_meeting_message(*store, meeting_id, role, text, at);
    if (!id) return std::unexpected(AiError::storage(id.error()));
    return MeetingMessage{*id, meeting_id, role, text, at};
}

}  // namespace

nlohmann::json historico_da_pergunta(std::span<const MeetingMessage> messages) {
    auto out = nlohmann::json::array();
    for (const auto& m : messages) out.push_back({{"role", message_role_text(m.role)}, {"content", m.text}});
    return out;
}

std::string linha_de_alerta(const Tip& tip, const copilot::SpeakerNames& names) {
    std::string line = "- ";
    if (tip.moment) line += "[" + *tip.moment + "] ";
    line += "(" + tip.kind + ") ";
    line += copilot::trocar_marcas_por_nomes(tip.text, names);
    if (tip.answer && !is_blank(*tip.answer)) line += " — resposta: " + *tip.answer;
    return line;
}

StorageResult<nlohmann::json> corpo_da_pergunta(Store& store, std::string_view meeting_id, std::string_view question,
                                                const std::map<std::string, std::string>& lousas,
                                                std::int64_t question_id) {
    auto meeting = ZUB_TRY(meeting_by_id(store, meeting_id));
    auto messages = ZUB_TRY(list_meeting_messages(store, meeting_id));
    // Only what was stored before this question: another question in flight may have stored its
    // own row after this one.
    std::erase_if(messages, [&](const MeetingMessage& m) { return m.id >= question_id; });
    std::span<const MeetingMessage> history(messages);
    if (history.size() > kHistoryMessages) history = history.last(kHistoryMessages);
    auto transcript = ZUB_TRY(enhance::transcricao_em_texto(store, meeting_id));

    nlohmann::json body = nlohmann::json::object();
    body["question"] = std::string(question);
    body["history"] = historico_da_pergunta(history);
    body["notes"] = meeting ? enhance::nota_para_ia(meeting->notes) : std::string();
    body["sharedNotes"] =
        meeting ? enhance::nota_para_ia(enhance::expandir_lousas(meeting->sharedNotes, lousas)) : std::string();
    body["enhanced"] = meeting ? meeting->enhancedNotes : std::string();
    body["transcript"] = std::move(transcript);
    body["context"] = context_with_alerts(store, meeting_id);
    body["feature"] = "meeting";
    return body;
}

asio::awaitable<std::expected<MeetingMessage, AiError>> perguntar(App& app, std::string meeting_id,
                                                                  std::string question,
                                                                  std::map<std::string, std::string> lousas) {
    auto& pool = app.blocking();
    auto asked = co_await async::on_pool(
        pool, [&app, &meeting_id, &question] { return store_message(app, meeting_id, MessageRole::user, question); });
    if (!asked) co_return std::unexpected(asked.error());
    const std::int64_t question_id = asked->id;
    auto body = co_await async::on_pool(pool, [&app, &meeting_id, &question, &lousas, question_id] {
        auto store = app.state<Store>();
        if (!store) return StorageResult<nlohmann::json>(std::unexpected(StorageError::query));
        return corpo_da_pergunta(*store, meeting_id, question, lousas, question_id);
    });
    if (!body) co_return std::unexpected(AiError::storage(body.error()));

    auto stream = co_await agents::stream_meeting_ai(app, std::string(kAskRoute), meeting_id, std::move(*body));
    if (!stream) co_return std::unexpected(stream.error());
    auto relayed = co_await agents::relay_answer(
        *stream,
        {.on_phase =
             [&](const std::string& phase) { emit_event(app, kAskPhase, ask_phase_payload(meeting_id, phase)); },
         .on_delta = [&](const std::string& text) { emit_event(app, kAskDelta, ask_delta_payload(meeting_id, text)); },
         .on_error =
             [](const std::string& code) {
                 log::warn(kTarget, "o agente reportou erro ao responder", {{"code", code}});
             }});
    if (!relayed) co_return std::unexpected(relayed.error());
    const std::string& answer = relayed->text;
    const std::optional<std::string>& error_code = relayed->error_code;
    if (error_code) {
        emit_event(app, kAskFailed, ask_failed_payload(meeting_id, *error_code));
        co_return std::unexpected(AiError::refused(*error_code));
    }
    if (is_blank(answer)) {
        log::warn(kTarget, "o agente terminou sem responder nada",
                  {{"bytes", std::to_string(stream->bytes)},
                   {"blocos", std::to_string(stream->blocos())},
                   {"reconhecidos", std::to_string(stream->reconhecidos())},
                   {"deltas", std::to_string(stream->deltas())},
                   {"done", std::to_string(stream->done())},
                   {"amostra", stream->amostra}});
        const bool nothing_recognised = stream->bytes > 0 && stream->reconhecidos() == 0;
        co_return std::unexpected(AiError::refused(nothing_recognised ? "ai_bad_stream" : "ai_empty_answer"));
    }
    auto stored = co_await async::on_pool(
        pool, [&app, &meeting_id, &answer] { return store_message(app, meeting_id, MessageRole::assistant, answer); });
    if (!stored) co_return std::unexpected(stored.error());
    emit_event(app, kAskDone, write_meeting_message(*stored));
    co_return *stored;
}

}  // namespace zub::ask
