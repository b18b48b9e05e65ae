// The body of a question: the question, the history before it, the meeting's notes, transcript and
// context with the copilot's alerts.
#include <algorithm>

#include "ask/ask.hpp"
#include "enhance/contexto.hpp"
#include "lib/unicode.hpp"
#include "meetings/records.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"

namespace zub::ask {
namespace {

constexpr std::string_view kAlertsHeading = "Alertas do copiloto nesta reunião (o painel do copiloto):";

// A failed read gives an empty map rather than an error, so missing names cannot stop a question.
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
    // A failed read of the tips counts as having none: the question then goes without alerts
    // instead of failing.
    auto tips = tips_of_meeting(store, meeting_id);
    if (!tips || tips->empty()) return context;
    auto names = speaker_names(store, meeting_id);
    if (!is_blank(context)) context += "\n\n";
    context += kAlertsHeading;
    context += '\n';
    // With 100 tips the loop starts at index 20. The size test matters because with fewer than 80
    // the subtraction would step before the beginning.
    auto first = tips->size() > kAlertTips ? tips->end() - static_cast<std::ptrdiff_t>(kAlertTips) : tips->begin();
    for (auto it = first; it != tips->end(); ++it) {
        if (it != first) context += '\n';
        context += linha_de_alerta(*it, names);
    }
    return context;
}

}  // namespace

nlohmann::json historico_da_pergunta(std::span<const MeetingMessage> messages) {
    auto out = nlohmann::json::array();
    // The JSON library reads a braced list of pairs that start with a string as an object, so each
    // message becomes one object in the array.
    for (const auto& m : messages) out.push_back({{"role", message_role_text(m.role)}, {"content", m.text}});
    return out;
}

// A tip with moment "12:30", kind "risk", text "late" and answer "yes" gives "- [12:30] (risk)
// late — resposta: yes". Names are replaced in the text only; the answer goes in as it is.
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
    // A view into `messages`, which must not change or go away while `history` is in use. If the
    // meeting's message ids are 1 to 20 and the question is 15, 14 messages remain and the last 12
    // are ids 3 to 14.
    std::span<const MeetingMessage> history(messages);
    if (history.size() > kHistoryMessages) history = history.last(kHistoryMessages);
    auto transcript = ZUB_TRY(enhance::transcricao_em_texto(store, meeting_id));

    nlohmann::json body = nlohmann::json::object();
    // The question travels only here: its own row was dropped from the history by the `>=` above.
    body["question"] = std::string(question);
    body["history"] = historico_da_pergunta(history);
    body["notes"] = meeting ? enhance::nota_para_ia(meeting->notes) : std::string();
    // The boards are expanded first, so their content passes through the same conversion as the
    // rest of the note.
    body["sharedNotes"] =
        meeting ? enhance::nota_para_ia(enhance::expandir_lousas(meeting->sharedNotes, lousas)) : std::string();
    body["enhanced"] = meeting ? meeting->enhancedNotes : std::string();
    body["transcript"] = std::move(transcript);
    // Unlike the reads above, this one has no error to return, so a failure among the alerts only
    // shortens the context.
    body["context"] = context_with_alerts(store, meeting_id);
    body["feature"] = "meeting";
    return body;
}

}  // namespace zub::ask
