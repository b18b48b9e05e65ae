#pragma once
// The renewal of a template's edit lease while it is edited: every 50 seconds, until the stop
// handle is dropped or a renewal fails. Log lines go to zub_desktop_lib::ata.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ata/erro_da_ata.hpp"
#include "context/states.hpp"

namespace zub {
class App;
}

namespace zub::ata {

/// The pause before each renewal (as the App's clock runs it).
inline constexpr std::chrono::seconds kRenewalPause{50};
/// A renewal that failed on the network ("fetch") is tried again this many times, this long
/// apart, before the lease counts as lost.
inline constexpr int kRenewalRetries = 2;
inline constexpr std::chrono::seconds kRenewalRetryPause{5};

/// One renewal of a template's lease (the lock request).
using RenovarEmprestimo = std::function<boost::asio::awaitable<std::expected<void, ErroDaAta>>(App&, std::string)>;

/// Spawns the renewal task on the App's runtime and answers its stop handle: the task waits
/// `kRenewalPause` (or until the handle is dropped, which ends it without a request), renews,
/// and starts over. A renewal that failed on the network is retried (`kRenewalRetries`, each
/// after `kRenewalRetryPause`). A failed renewal logs INFO "o empréstimo do modelo caiu" {modelo}, emits
/// "ata:template" "conflito" with the error's code and text, and ends the task. A renewal that
/// is answered after the handle was dropped ends the task silently. Never fails; any thread.
RenewalStop iniciar_renovacao(App& app, std::string template_id, RenovarEmprestimo renovar);

}  // namespace zub::ata
