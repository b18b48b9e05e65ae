#pragma once
// The workspace command: brings the local mirror of clients, projects and people in step with
// the backend, tells the screens, and answers what came.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `sync_workspace` → {"clients", "projects", "configured"} after the mirror was rewritten and
/// "meetings:changed" emitted. Fails with "unauthorized", "fetch", "outdated" or the storage
/// code, after WARN "sincronização com o IAM falhou"; a failure leaves the old mirror whole.
boost::asio::awaitable<Result<nlohmann::ordered_json>> sync_workspace(Args args);

}  // namespace zub::commands
