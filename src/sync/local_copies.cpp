#include "sync/local_copies.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "context/app.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "storage/meeting_merge.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"
#include "sync/removal.hpp"

namespace zub::sync {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::sync";
// What the warning says when the server names no usable copy.
constexpr std::string_view kUnusableExistingId = "o servidor não indicou outra cópia";

std::string storage_text(StorageError e) {
    return std::string(e.log_text());
}

// The room form of a local segment of a meeting that starts at `started_at_ms`.
TrechoDaSala em_forma_da_sala(std::int64_t started_at_ms, const TranscriptSegment& segment) {
    return TrechoDaSala{started_at_ms + segment.atMs, std::string(speaker_source_text(segment.source)), segment.text,
                        segment.speakerLabel, segment.speaker};
}

std::vector<std::string> texts_of(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> out;
    out.reserve(segments.size());
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

// What makes two tips, or two messages, the same one.
using TipForm = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::int64_t,
                           std::optional<std::string>>;
TipForm tip_form(const Tip& tip) {
    return {tip.kind, tip.severity, tip.text, tip.moment, tip.atMs, tip.answer};
}
using MessageForm = std::tuple<MessageRole, std::string, std::int64_t>;
MessageForm message_form(const MeetingMessage& message) {
    return {message.role, message.text, message.atMs};
}

// The positions of the incoming segments the local transcript lacks, in incoming order: a form
// that occurs n times locally lets through only its occurrences after the n-th among the incoming.
std::vector<std::size_t> missing_positions(const std::vector<std::string>& local_texts,
                                           const std::vector<TrechoDaSala>& incoming) {
    std::map<std::string, std::size_t> local;
    for (const auto& text : local_texts) ++local[normalizar_fala(text)];
    std::map<std::string, std::size_t> seen;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        auto form = normalizar_fala(incoming[i].text);
        if (form.empty()) continue;
        const std::size_t n = ++seen[form];
        auto it = local.find(form);
        const std::size_t have = it == local.end() ? 0 : it->second;
        if (have < n) kept.push_back(i);
    }
    return kept;
}

std::vector<TrechoDaSala> at_positions(const std::vector<TrechoDaSala>& incoming,
                                       const std::vector<std::size_t>& positions) {
    std::vector<TrechoDaSala> out;
    out.reserve(positions.size());
    for (const auto i : positions) out.push_back(incoming[i]);
    return out;
}

// The notes `fica` ends with, or none when they stay as they are.
std::optional<std::string> merged_notes(const std::string& fica, const std::string& sai) {
    const auto t = words::trim(sai);
    if (t.empty() || fica.find(t) != std::string::npos) return std::nullopt;
    if (words::trim(fica).empty()) return sai;
    std::string_view kept = fica;
    // Trailing white space goes: the part before it is fica without the trim of its end.
    const auto trimmed = words::trim(fica);
    kept = std::string_view(fica.data(), static_cast<std::size_t>(trimmed.data() - fica.data()) + trimmed.size());
    return std::string(kept) + "\n\n" + std::string(t);
}

}  // namespace

std::optional<TrechoDaSala> read_room_segment(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "TrechoDaSala");
    TrechoDaSala trecho{r.required<std::int64_t>("absMs"), r.required<std::string>("source"),
                        r.required<std::string>("text"), r.optional<std::string>("speakerLabel"),
                        r.optional<std::string>("speaker")};
    auto read = r.finish(std::move(trecho));
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::string normalizar_fala(std::string_view text) {
    std::string joined;
    for (const auto& piece : words::split(text)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return words::lower(joined);
}

std::vector<TrechoDaSala> trechos_que_faltam(const std::vector<std::string>& local_texts,
                                             const std::vector<TrechoDaSala>& incoming) {
    return at_positions(incoming, missing_positions(local_texts, incoming));
}

std::vector<NewSegment> room_lines(std::int64_t started_at_ms, const std::vector<TrechoDaSala>& kept) {
    std::vector<NewSegment> rows;
    rows.reserve(kept.size());
    for (const auto& s : kept) {
        NewSegment row;
        row.text = s.text;
        row.speaker = s.speaker;
        row.speakerLabel = s.speakerLabel;
        row.source = s.source == "me" ? SpeakerSource::me : SpeakerSource::them;
        row.atMs = std::max<std::int64_t>(0, s.absMs - started_at_ms);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<LocalCopyState> estado_local_das_reunioes(Store& store, const std::vector<std::string>& ids) {
    std::vector<LocalCopyState> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        LocalCopyState e;
        e.meeting_id = id;
        if (auto stats = segment_stats(store, id))
            e.segments = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stats->first));
        if (auto meeting = meeting_by_id(store, id); meeting && *meeting) e.startedAtMs = (*meeting)->startedAtMs;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<LocalCopyState> sort_copies(std::vector<LocalCopyState> copies) {
    std::stable_sort(copies.begin(), copies.end(), [](const LocalCopyState& a, const LocalCopyState& b) {
        if (a.being_recorded != b.being_recorded) return a.being_recorded;
        if (a.segments != b.segments) return a.segments > b.segments;
        return a.startedAtMs < b.startedAtMs;
    });
    return copies;
}

MeetingMergeWrites plano_da_fusao(const MeetingCopy& fica, const MeetingCopy& sai) {
    MeetingMergeWrites writes;
    writes.notes = merged_notes(fica.meeting.notes, sai.meeting.notes);

    std::vector<TrechoDaSala> incoming;
    incoming.reserve(sai.segments.size());
    for (const auto& s : sai.segments) incoming.push_back(em_forma_da_sala(sai.meeting.startedAtMs, s));
    const auto missing = missing_positions(texts_of(fica.segments), incoming);
    writes.segments = room_lines(fica.meeting.startedAtMs, at_positions(incoming, missing));
    // A segment keeps the room's number it came with: the room's later line with that number and
    // text is then found stored in the copy that stays, whether it arrives before or after this
    // merge.
    for (std::size_t k = 0; k < missing.size(); ++k) {
        if (auto it = sai.room_seqs.find(sai.segments[missing[k]].id); it != sai.room_seqs.end())
            writes.segments[k].roomSeq = it->second;
    }

    // A tip or message both copies hold (the server gave it to both) stays once: the other
    // copy's rows move only beyond the count the kept copy already has of each.
    std::map<TipForm, std::size_t> tips_here;
    for (const auto& tip : fica.tips) ++tips_here[tip_form(tip)];
    for (const auto& tip : sai.tips) {
        auto& have = tips_here[tip_form(tip)];
        if (have > 0) {
            --have;
            continue;
        }
        writes.tips.push_back(tip.id);
    }
    std::map<MessageForm, std::size_t> messages_here;
    for (const auto& message : fica.messages) ++messages_here[message_form(message)];
    for (const auto& message : sai.messages) {
        auto& have = messages_here[message_form(message)];
        if (have > 0) {
            --have;
            continue;
        }
        writes.messages.push_back(message.id);
    }

    // The kept copy's own enhanced and shared notes stay; it takes the other copy's only when it
    // has none.
    writes.take_enhanced_notes =
        words::trim(fica.meeting.enhancedNotes).empty() && !words::trim(sai.meeting.enhancedNotes).empty();
    writes.take_shared_notes =
        words::trim(fica.meeting.sharedNotes).empty() && !words::trim(sai.meeting.sharedNotes).empty();
    return writes;
}

bool merge_into_kept(App& app, std::string_view fica, std::string_view sai) {
    // The copy being recorded is never the one that goes: its recording writes under its id.
    if (being_recorded(app, sai)) return false;
    auto store = app.state<Store>();
    if (!store) return false;
    auto merged = merge_meeting_copies(*store, fica, sai, &plano_da_fusao);
    return merged && *merged;
}

bool both_copies_exist(Store& store, std::string_view fica, std::string_view sai) {
    auto exists = [&store](std::string_view id) {
        auto found = meeting_by_id(store, id);
        return found && found->has_value();
    };
    return exists(fica) && exists(sai);
}

void fundir_copias_duplicadas(App& app, std::string_view fica, std::string_view sai) {
    // A copy merged into itself would be removed as "the one that goes", taking the one that
    // stays with it.
    if (fica.empty() || sai.empty() || fica == sai) return;
    // The copy that goes is removed only once everything it adds is safely in the one that stays,
    // and only while that one is still here to hold it.
    if (!merge_into_kept(app, fica, sai)) return;
    auto store = app.state<Store>();
    if (!store || !both_copies_exist(*store, fica, sai)) return;
    if (being_recorded(app, sai) || remover_uma_copia(app, sai) == 0) return;
    log::info(kTarget, "duas cópias da mesma reunião nesta máquina viraram uma",
              {{"fica", std::string(fica)}, {"sai", std::string(sai)}});
}

void adotar_copia_do_servidor(App& app, std::string_view local, std::string_view existing) {
    // A server that names the meeting itself, or no id at all, would have this copy merged into
    // itself (and removed) or renamed out of reach: the meeting stays as it is and its queue row
    // stays for a later try.
    if (existing.empty() || existing == local) {
        log::warn(kTarget, "não deu para adotar a cópia do servidor",
                  {{"error", std::string(kUnusableExistingId)},
                   {"local", std::string(local)},
                   {"existente", std::string(existing)}});
        return;
    }
    // The meeting being recorded keeps its id until the recording ends: its segments are stored
    // under it meanwhile. Its queue row stays, and a later upload meets the same answer.
    if (being_recorded(app, local)) return;
    auto store = app.state<Store>();
    if (!store) return;
    // A copy gone since the answer (merged into another by a sweep, or deleted) has nothing to
    // hand over or rename.
    if (auto here = meeting_by_id(*store, local); !here || !*here) return;
    if (auto found = meeting_by_id(*store, existing); found && *found) {
        fundir_copias_duplicadas(app, existing, local);
        emit_meetings_changed(app);
        return;
    }
    auto moved = rekey_meeting(*store, local, existing);
    if (!moved) {
        log::warn(kTarget, "não deu para adotar a cópia do servidor",
                  {{"error", storage_text(moved.error())},
                   {"local", std::string(local)},
                   {"existente", std::string(existing)}});
        return;
    }
    log::info(kTarget, "esta máquina passou a usar a cópia que o servidor já tinha",
              {{"local", std::string(local)}, {"existente", std::string(existing)}});
    emit_meetings_changed(app);
}

std::uint64_t completar_transcricao_da_sala(App& app, std::string_view meeting_id,
                                            const std::vector<TrechoDaSala>& segments) {
    if (auto live = live_snapshot(app); live && live->meeting_id == meeting_id) return 0;
    auto store = app.state<Store>();
    if (!store) return 0;
    auto meeting = meeting_by_id(*store, meeting_id);
    if (!meeting || !*meeting) return 0;
    const auto local = transcript(*store, meeting_id).value_or(std::vector<TranscriptSegment>{});
    auto rows = room_lines((*meeting)->startedAtMs, trechos_que_faltam(texts_of(local), segments));
    if (rows.empty()) return 0;
    auto stored = insert_segments(*store, meeting_id, rows);
    if (!stored) {
        log::warn(kTarget, "não deu para completar a transcrição",
                  {{"error", storage_text(stored.error())}, {"reuniao", std::string(meeting_id)}});
        return 0;
    }
    const std::uint64_t n = rows.size();
    log::info(kTarget, "a transcrição foi completada com a da sala",
              {{"reuniao", std::string(meeting_id)}, {"trechos", std::to_string(n)}});
    emit_event(app, kTranscriptSynced, nlohmann::json{{"meetingId", std::string(meeting_id)}, {"added", n}});
    return n;
}

bool mesmas_dicas(const std::vector<Tip>& local, std::vector<Tip> server) {
    std::stable_sort(server.begin(), server.end(), [](const Tip& a, const Tip& b) { return a.id < b.id; });
    if (local.size() != server.size()) return false;
    for (std::size_t i = 0; i < local.size(); ++i) {
        const Tip& a = local[i];
        const Tip& b = server[i];
        if (a.kind != b.kind || a.severity != b.severity || a.text != b.text || a.moment != b.moment ||
            a.atMs != b.atMs || a.answer != b.answer)
            return false;
    }
    return true;
}

}  // namespace zub::sync
