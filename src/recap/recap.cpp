#include "recap/recap.hpp"

#include <cstdio>
#include <utility>

#include "enhance/contexto.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"
#include "lib/unicode.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"

namespace zub::recap {
namespace {

bool same_basis(const RecapBasis& basis, const Meeting& meeting) {
    return basis.projectId == meeting.projectId && basis.meetingTypeId == meeting.meetingTypeId &&
           basis.groupId == meeting.groupId;
}

nlohmann::ordered_json write_basis(const RecapBasis& basis) {
    nlohmann::ordered_json out;
    out["projectId"] = records::value_or_null(basis.projectId);
    out["meetingTypeId"] = records::value_or_null(basis.meetingTypeId);
    out["groupId"] = records::value_or_null(basis.groupId);
    return out;
}

// One pending item of the route's answer: both keys optional ("text" absent gives "").
std::expected<Pendencia, std::string> read_pendencia(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Pendencia");
    Pendencia pendencia;
    pendencia.text = r.field_or<std::string>("text", "");
    pendencia.owner = r.optional<std::string>("owner");
    return r.finish(std::move(pendencia));
}

// One item of a stored recap: "text" required, "owner" and "done" with defaults.
std::expected<RecapItem, std::string> read_recap_item(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "RecapItem");
    RecapItem item;
    item.text = r.required<std::string>("text");
    item.owner = r.field_or<std::string>("owner", "");
    item.done = r.flag("done", false);
    return r.finish(std::move(item));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

}  // namespace

StorageResult<std::optional<FonteDoRecap>> fonte_do_recap(Store& store, const Meeting& meeting) {
    auto previous = previous_similar_meeting(store, meeting.id);
    if (!previous) return std::unexpected(previous.error());
    if (!*previous) return std::optional<FonteDoRecap>{};
    FonteDoRecap source{std::move(**previous), {}, {}};
    source.notes = is_blank(source.meeting.sharedNotes) ? source.meeting.enhancedNotes
                                                        : enhance::nota_para_ia(source.meeting.sharedNotes);
    auto transcript = enhance::transcricao_em_texto(store, source.meeting.id);
    if (!transcript) return std::unexpected(transcript.error());
    source.transcript = std::move(*transcript);
    if (is_blank(source.notes) && is_blank(source.transcript)) return std::optional<FonteDoRecap>{};
    return std::optional<FonteDoRecap>(std::move(source));
}

StorageResult<std::optional<Recap>> recap_guardado(Store& store, const Meeting& meeting) {
    auto stored = recap_of(store, meeting.id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::optional<Recap>{};
    if ((*stored)->basis && !same_basis(*(*stored)->basis, meeting)) return std::optional<Recap>{};
    return stored;
}

StorageResult<std::optional<PreviaDoRecap>> previa_do_recap(Store& store, std::string_view meeting_id,
                                                            std::int64_t now_ms) {
    auto meeting = meeting_by_id(store, meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    if (!*meeting) return std::optional<PreviaDoRecap>{};
    auto source = fonte_do_recap(store, **meeting);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::optional<PreviaDoRecap>{};
    auto ready = recap_guardado(store, **meeting);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready && now_ms - (*meeting)->startedAtMs > kPreviewWindowMs) return std::optional<PreviaDoRecap>{};
    const Meeting& from = (*source)->meeting;
    return std::optional<PreviaDoRecap>(PreviaDoRecap{from.id, from.title, from.startedAtMs, std::move(*ready)});
}

std::optional<Escrito> json_do_recap(std::string_view answer_text) {
    auto open = answer_text.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    auto close = answer_text.rfind('}');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    auto parsed = json::parse_strict(answer_text.substr(open, close - open + 1));
    if (!parsed) return std::nullopt;
    auto r = json::RecordReader::object(*parsed, "Escrito");
    Escrito escrito;
    escrito.summary = r.field_or<std::string>("summary", "");
    escrito.pending = r.present_or<std::vector<Pendencia>>("pending", {}, json::list_of(read_pendencia));
    if (!r.ok()) return std::nullopt;
    return escrito;
}

RecapBasis recap_basis_of_meeting(const Meeting& meeting) {
    RecapBasis basis;
    basis.projectId = meeting.projectId;
    basis.meetingTypeId = meeting.meetingTypeId;
    basis.groupId = meeting.groupId;
    return basis;
}

Recap recap_from_text(const Escrito& escrito, const Meeting& meeting, std::string_view source_id, std::int64_t now_ms) {
    Recap recap;
    recap.meetingId = meeting.id;
    recap.sourceId = std::string(source_id);
    recap.summary = escrito.summary;
    for (const auto& entry : escrito.pending) {
        if (recap.items.size() == kMaxItems) break;
        if (is_blank(entry.text)) continue;
        recap.items.push_back(RecapItem{entry.text, entry.owner.value_or(""), false});
    }
    recap.createdAtMs = now_ms;
    recap.basis = recap_basis_of_meeting(meeting);
    return recap;
}

std::string dia_da_reuniao(std::int64_t ms) {
    constexpr std::int64_t kDayMs = 86'400'000;
    std::int64_t days = ms / kDayMs;
    if (ms % kDayMs < 0) --days;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    char buffer[48];
    if (year < 0) {
        std::snprintf(buffer, sizeof buffer, "-%04lld-%02u-%02u", static_cast<long long>(-year), month, day);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    }
    return buffer;
}

nlohmann::ordered_json write_recap(const Recap& recap) {
    nlohmann::ordered_json out;
    out["meetingId"] = recap.meetingId;
    out["sourceId"] = recap.sourceId;
    out["summary"] = recap.summary;
    auto items = nlohmann::ordered_json::array();
    for (const auto& item : recap.items) {
        nlohmann::ordered_json one;
        one["text"] = item.text;
        one["owner"] = item.owner;
        one["done"] = item.done;
        items.push_back(std::move(one));
    }
    out["items"] = std::move(items);
    out["createdAtMs"] = recap.createdAtMs;
    out["basis"] = recap.basis ? write_basis(*recap.basis) : nlohmann::ordered_json(nullptr);
    return out;
}

std::string serialize_recap(const Recap& recap) {
    return json::compact(write_recap(recap));
}

std::optional<Recap> read_recap(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::nullopt;
    auto r = json::RecordReader::object(*parsed, "Recap");
    Recap recap;
    recap.meetingId = r.required<std::string>("meetingId");
    recap.sourceId = r.required<std::string>("sourceId");
    recap.summary = r.required<std::string>("summary");
    recap.createdAtMs = r.required<std::int64_t>("createdAtMs");
    recap.items = r.list("items", read_recap_item);
    auto basis = r.optional<nlohmann::json>("basis");
    if (!r.ok()) return std::nullopt;
    if (basis) {
        auto read = read_recap_basis(json::compact(*basis));
        if (!read) return std::nullopt;
        recap.basis = std::move(*read);
    }
    return recap;
}

nlohmann::ordered_json write_previa(const PreviaDoRecap& previa) {
    nlohmann::ordered_json out;
    out["sourceId"] = previa.sourceId;
    out["sourceTitle"] = previa.sourceTitle;
    out["sourceStartedAtMs"] = previa.sourceStartedAtMs;
    out["ready"] = previa.ready ? write_recap(*previa.ready) : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace zub::recap
