#pragma once
// Deleting the server's copy of a meeting (DELETE /meetings/sync?id=), then its upload-queue row.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zub {
class App;
}

namespace zub::sync {

/// DELETE backend_url + "/api/v1/meetings/sync?id=" + the id (form-encoded) with the bearer
/// header only; the body is not read. On 2xx removes the meeting's queue row as it then stands
/// (a failure of that is ignored) and succeeds. Failure texts: the sign-in error's text, the
/// client's description of a transport failure, or `server_answered` of another status (the
/// queue row stays). Runs in the caller's coroutine; the queue work goes to the blocking pool.
boost::asio::awaitable<std::expected<void, std::string>> apagar_copia_no_servidor(App& app, std::string meeting_id);

}  // namespace zub::sync
