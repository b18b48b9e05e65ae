#pragma once
// The coroutine of a plugin page's AI request (tarefa.cpp) and how it is stopped, shared with its
// start (partida.cpp). Inside the plugin AI only.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "lib/async/cancel.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::plugins::ia {

// How a request's task is stopped. The flags are touched on the task's strand only. Until the
// answer's head is in, the stop reaches the request through `cancel`: the backend request ends
// its wait (for the token, for the head) at once and closes its connection, while a token
// renewal it was waiting for finishes on its own for the other requests. From the head on, every
// wait is the transfer's own, and the coroutine's cancellation (`signal`) ends it and drops the
// transfer; before that the signal is never emitted, so it cannot land inside the session's
// refresh lock.
struct Control {
    bool past_the_head = false;
    bool stopped = false;
    async::Cancel cancel;
    boost::asio::cancellation_signal signal;
};

/// The request task: the AI route's stream relayed as events, then one final event unless the
/// request was stopped (its entry gone).
boost::asio::awaitable<void> tarefa_de_ia_do_plugin(App& app, std::string dono, std::string canal, std::string route,
                                                    nlohmann::json body, std::shared_ptr<Control> control);

}  // namespace zub::plugins::ia
