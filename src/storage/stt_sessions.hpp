#pragma once
// Speech-to-text sessions opened on this machine: a row still open after a restart marks a process
// that ended without closing its session. Each operation takes the Store lock for its call; every
// failure (and a poisoned lock) is StorageError::query.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/store.hpp"

namespace zub {

/// An open session as listed.
struct SttSession {
    std::string id;
    std::string meeting_id;
    std::int64_t opened_at_ms = 0;

    bool operator==(const SttSession&) const = default;
};
/// {"id", "meetingId", "openedAtMs"}.
void to_json(nlohmann::json& out, const SttSession& session);

/// Records an opened session; a row with the same id is replaced whole (open again).
StorageResult<void> open_stt_session(Store& store, std::string_view id, std::string_view meeting_id,
                                     std::string_view channel, std::int64_t opened_at_ms);
/// Closes the session if it is still open (the first close wins); an unknown id changes nothing.
StorageResult<void> close_stt_session(Store& store, std::string_view id, std::int64_t closed_at_ms);
/// The sessions without a close time, earliest opened first.
StorageResult<std::vector<SttSession>> open_stt_sessions(Store& store);

}  // namespace zub
