#pragma once
// The images pasted on whiteboards: kept here for notebook notes and meetings' private notes
// (four commands on the main thread), on the backend for shared boards and meetings' shared
// notes (six tasks). Images cross the bridge as data URLs.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `whiteboard_file_list {id}` → the file ids stored under the key, ascending; "storage".
Result<nlohmann::json> whiteboard_file_list(const Args& args);
/// `whiteboard_file_get {id, fileId}` → the data URL, or null; "storage".
Result<nlohmann::json> whiteboard_file_get(const Args& args);
/// `whiteboard_file_put {id, fileId, dataUrl}` → null (a pair stored before keeps its image);
/// "arquivo_invalido", "arquivo_grande", "storage".
Result<nlohmann::json> whiteboard_file_put(const Args& args);
/// `whiteboard_file_delete {id, fileId}` → null, also when nothing was stored; "storage".
Result<nlohmann::json> whiteboard_file_delete(const Args& args);

/// `board_file_get {boardId, fileId}` → the data URL, or null when the backend has none.
boost::asio::awaitable<Result<nlohmann::json>> board_file_get(Args args);
/// `board_file_put {boardId, fileId, dataUrl}` → null once the object store took the bytes.
boost::asio::awaitable<Result<nlohmann::json>> board_file_put(Args args);
/// `board_file_delete {boardId, fileId}` → null.
boost::asio::awaitable<Result<nlohmann::json>> board_file_delete(Args args);
/// `meeting_lousa_file_get {meetingId, fileId}`: as `board_file_get` under the meeting's live
/// room id; "sem_sala" before anything else when it has none.
boost::asio::awaitable<Result<nlohmann::json>> meeting_lousa_file_get(Args args);
/// `meeting_lousa_file_put {meetingId, fileId, dataUrl}`: as `board_file_put`; "sem_sala" first.
boost::asio::awaitable<Result<nlohmann::json>> meeting_lousa_file_put(Args args);
/// `meeting_lousa_file_delete {meetingId, fileId}`: as `board_file_delete`; "sem_sala" first.
boost::asio::awaitable<Result<nlohmann::json>> meeting_lousa_file_delete(Args args);

}  // namespace zub::commands
