#pragma once
// The group commands: the mirror of each project's groups (read here, refreshed from the
// backend), the edits of groups and their members on the backend, the backend's meeting lists,
// one meeting's copy and its import, and the filing of a meeting under a group. Every backend
// failure answers its group code ("unauthorized", "fetch", "outdated", or the refusal's text);
// an id that cannot be one path segment ("", ".", "..") answers "invalid" before any request.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `list_groups {projectId?}` → the mirrored groups of the project (none: the general groups) by
/// name, letter case aside. The storage code, without a log line. Blocking.
Result<nlohmann::ordered_json> list_groups(const Args& args);
/// `get_group {id}` → the mirrored group with "projectId", or null. The storage code, without a
/// log line. Blocking.
Result<nlohmann::ordered_json> get_group(const Args& args);
/// `sync_groups {projectId?}` → the backend's group list, unchanged, once the mirror was
/// rewritten from it (the mirror's own failures are only logged).
boost::asio::awaitable<Result<nlohmann::json>> sync_groups(Args args);

/// `create_group {projectId?, input}` → the backend's answer to POST of `input`; the project's
/// groups are then mirrored again ("meetings:changed").
boost::asio::awaitable<Result<nlohmann::json>> create_group(Args args);
/// `update_group {id, input}` → the answer to PATCH /groups/{id}; re-mirrors the group's project
/// when the mirror knew the group.
boost::asio::awaitable<Result<nlohmann::json>> update_group(Args args);
/// `delete_group {id}` → the answer to DELETE /groups/{id}; the local meetings leave the group
/// (WARN "reuniões ficaram apontando para um grupo apagado" when that fails), then as update.
boost::asio::awaitable<Result<nlohmann::json>> delete_group(Args args);
/// `add_group_members {id, emails}` → the answer to POST /groups/{id}/members {"emails"}.
boost::asio::awaitable<Result<nlohmann::json>> add_group_members(Args args);
/// `remove_group_member {id, email}` → the answer to DELETE /groups/{id}/members?email=.
boost::asio::awaitable<Result<nlohmann::json>> remove_group_member(Args args);

/// `group_meetings {id}`, `project_meetings {projectId}`, `unfiled_meetings` → the backend's list
/// with "localId" set on each entry (the local meeting that matches it, or null).
boost::asio::awaitable<Result<nlohmann::json>> group_meetings(Args args);
boost::asio::awaitable<Result<nlohmann::json>> project_meetings(Args args);
boost::asio::awaitable<Result<nlohmann::json>> unfiled_meetings(Args args);
/// `fetch_meeting {id}` → the backend's copy of the meeting, unchanged.
boost::asio::awaitable<Result<nlohmann::json>> fetch_meeting(Args args);
/// `import_meeting {id}` → the id of the local copy (made now, or already here).
boost::asio::awaitable<Result<nlohmann::json>> import_meeting(Args args);
/// `set_meeting_group {id, groupId?}` → the backend's answer to the move; the local meeting
/// follows (WARN "grupo mudou no servidor, espelho local não" when it cannot), then
/// "meetings:changed" and the open room hears the reclassification.
boost::asio::awaitable<Result<nlohmann::json>> set_meeting_group(Args args);

}  // namespace zub::commands
