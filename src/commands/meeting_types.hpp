#pragma once
// The meeting-type commands (the tree lives on the backend; the local mirror answers the
// listing), the classification of one meeting by type and by project (through its live room
// when it has one), and the listing of the mirrored projects.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `list_meeting_types` → the mirror by "sort", then "name" (byte order). The storage code,
/// without a log line.
Result<nlohmann::ordered_json> list_meeting_types(const Args& args);
/// `sync_meeting_types` → the server's list (its order) once the mirror was rewritten with it,
/// then "meetings:changed". Fails with the meeting-type codes; emits nothing then.
boost::asio::awaitable<Result<nlohmann::ordered_json>> sync_meeting_types(Args args);
/// `create_meeting_type {input}`: POST `input` unchanged, then as `sync_meeting_types`.
boost::asio::awaitable<Result<nlohmann::ordered_json>> create_meeting_type(Args args);
/// `update_meeting_type {id, input}`: PATCH the type, then as `sync_meeting_types`. An id that
/// cannot be one path segment ("", ".", "..") fails with "invalid" before any request.
boost::asio::awaitable<Result<nlohmann::ordered_json>> update_meeting_type(Args args);
/// `delete_meeting_type {id}`: "tipo_em_uso" (INFO {tipo, reunioes}, nothing sent) while a
/// local meeting has exactly this type; else DELETE the type, then as `sync_meeting_types`.
boost::asio::awaitable<Result<nlohmann::ordered_json>> delete_meeting_type(Args args);
/// `set_meeting_type {meetingId, typeId?}` → null. Through the live room when the meeting has
/// one (its refusal code or "sync_offline"); else stored here ("not_found", the storage code
/// without a log line), "meetings:changed", and the open room hears the reclassification.
boost::asio::awaitable<Result<nlohmann::json>> set_meeting_type(Args args);
/// `set_meeting_project {meetingId, projectId?}` → null. Through the live room when the meeting
/// has one, then the present people are called into it; else stored here (storage failures go
/// through `db_error_code`) and "meetings:changed".
boost::asio::awaitable<Result<nlohmann::json>> set_meeting_project(Args args);
/// `list_projects` → every mirrored project with its people and client (open first, newest
/// start, title). The storage code through `db_error_code`.
Result<nlohmann::ordered_json> list_projects(const Args& args);

}  // namespace zub::commands
