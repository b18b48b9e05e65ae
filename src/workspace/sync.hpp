#pragma once
// Bringing the workspace mirror in step with the backend: GET /workspace, read the answer whole
// and strictly, turn every project's members and contacts into its people, and rewrite clients,
// projects and people in one transaction. Any failure leaves the previous mirror as it was.
// Log lines go to zub_desktop_lib::workspace.
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "workspace/records.hpp"

namespace zub {
class App;
class Store;
}  // namespace zub

namespace zub::workspace {

inline constexpr std::string_view kRoute = "/workspace";

/// What one synchronisation received: the counts of clients and projects, and "configured".
struct WorkspaceSync {
    std::uint64_t clients = 0;
    std::uint64_t projects = 0;
    bool configured = false;
    bool operator==(const WorkspaceSync&) const = default;
};

/// Fetches the workspace and rewrites the mirror (the rewrite runs on the blocking pool, under
/// the Store lock for the whole transaction; nothing is held while waiting on the network).
/// Failures: Unauthorized (no token, 401), Outdated (404), Fetch (no answer, another status, an
/// unreadable body), Storage (the rewrite failed and was rolled back). Emits nothing.
boost::asio::awaitable<std::expected<WorkspaceSync, WorkspaceError>> sync_workspace_mirror(
    App& app, std::shared_ptr<Store> store);

}  // namespace zub::workspace
