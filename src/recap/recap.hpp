#pragma once
// Recaps: the previous comparable meeting (same project, type and group) as the source of a
// recap, the rule that keeps a stored recap valid while the meeting's classification holds, the
// preview the interface asks for, the reading of the AI route's answer and the JSON forms. The
// Store functions are blocking (several storage calls, each under the lock for its own length).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/meeting.hpp"
#include "storage/recap.hpp"
#include "storage/storage_error.hpp"

namespace zub {
class Store;
}

namespace zub::recap {

/// A stored recap without a valid classification is not shown once this long has passed since
/// the meeting started: seven days.
inline constexpr std::int64_t kPreviewWindowMs = 604'800'000;
/// At most this many pending items are kept from the route's answer.
inline constexpr std::size_t kMaxItems = 8;

/// The earlier meeting with the texts a recap is written from.
struct FonteDoRecap {
    Meeting meeting;
    std::string notes;
    std::string transcript;
};

/// The answer of the preview: the source and the valid stored recap, if any.
struct PreviaDoRecap {
    std::string sourceId;
    std::string sourceTitle;
    std::int64_t sourceStartedAtMs = 0;
    std::optional<Recap> ready;
    bool operator==(const PreviaDoRecap&) const = default;
};

/// One pending item as the route wrote it.
struct Pendencia {
    std::string text;
    std::optional<std::string> owner;
    bool operator==(const Pendencia&) const = default;
};

/// The route's answer: every key optional.
struct Escrito {
    std::string summary;
    std::vector<Pendencia> pending;
    bool operator==(const Escrito&) const = default;
};

/// The source: the previous similar meeting with its notes (the shared notes cleaned for the AI
/// route, else the enhanced notes as stored) and transcript; none without such a meeting or
/// when both texts are blank.
StorageResult<std::optional<FonteDoRecap>> fonte_do_recap(Store& store, const Meeting& meeting);

/// The meeting's stored recap while its basis matches the meeting's current project, type and
/// group (a recap without basis always does); the row stays either way.
StorageResult<std::optional<Recap>> recap_guardado(Store& store, const Meeting& meeting);

/// The preview for the meeting at `now_ms`: none for a missing meeting, no source, or no valid
/// recap more than seven days after the meeting started.
StorageResult<std::optional<PreviaDoRecap>> previa_do_recap(Store& store, std::string_view meeting_id,
                                                            std::int64_t now_ms);

/// The answer's JSON from its first "{" to its last "}", read as an `Escrito`; none otherwise.
std::optional<Escrito> json_do_recap(std::string_view answer_text);

/// The meeting's project, type and group as they stand.
RecapBasis recap_basis_of_meeting(const Meeting& meeting);

/// The recap the route's answer gives for the meeting: the first 8 pending entries whose trimmed
/// text is not empty (text as received, owner or "", not done).
Recap recap_from_text(const Escrito& escrito, const Meeting& meeting, std::string_view source_id, std::int64_t now_ms);

/// The UTC date of a time in ms since the Unix epoch, YYYY-MM-DD (proleptic Gregorian, also
/// before 1970; the year has at least four digits).
std::string dia_da_reuniao(std::int64_t ms);

/// {"meetingId", "sourceId", "summary", "items", "createdAtMs", "basis"}.
nlohmann::ordered_json write_recap(const Recap& recap);
/// The compact JSON text of `write_recap`.
std::string serialize_recap(const Recap& recap);
/// A recap object: the five first keys required, "basis" optional, other keys ignored, a key
/// given twice refused; none for anything else.
std::optional<Recap> read_recap(std::string_view text);
/// {"sourceId", "sourceTitle", "sourceStartedAtMs", "ready"}.
nlohmann::ordered_json write_previa(const PreviaDoRecap& previa);

}  // namespace zub::recap
