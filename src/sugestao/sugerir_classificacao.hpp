#pragma once
// The classification suggestions of one meeting, from local data only: the meeting, its
// people, the mirrored projects, types and groups, and up to 1000 classified past meetings.
// Blocking (a few storage reads, each under its own hold of the Store lock), then pure scoring.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/mirrors.hpp"
#include "storage/storage_error.hpp"
#include "sugestao/pontuar_candidatos.hpp"

namespace zub {
class Store;
}

namespace zub::sugestao {

/// How many past meetings lend their classification.
inline constexpr std::int64_t kHistoryLimit = 1000;

/// Up to three suggestions for the meeting; [] for an unknown or hidden meeting. `hoje` is
/// today's date as the stored end dates write it ("2024-05-31"); `eu` the user's address.
/// Fails (after WARN "a sugestão de classificação não leu o banco" {error}) when the meeting,
/// the projects or the history cannot be read; the other reads count as empty on failure.
StorageResult<std::vector<Sugestao>> sugerir_classificacao(Store& store, std::string_view meeting_id,
                                                           std::string_view hoje, const std::optional<std::string>& eu);

/// Whether a project can be suggested to a meeting without one: not done, and no end date, an
/// empty one, or one whose first 10 bytes are not before `hoje`.
bool active_project(bool done, const std::optional<std::string>& end_date, std::string_view hoje);

/// The active types, in the given order, each with its path of names from the root (at most 8
/// ancestors, through every type of the list).
std::vector<TypeEntry> type_entries(const std::vector<MeetingType>& types);

}  // namespace zub::sugestao
