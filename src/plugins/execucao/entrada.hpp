#pragma once
// An engine's standard input, shared by the table and the stops (motores.cpp), the start of the
// process (partida.cpp) and the sending of lines (envio.cpp). Inside the engines only.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "lib/async/mutex.hpp"

namespace zub {
class App;
}

namespace zub::plugins::execucao {

// The engine's standard input: the socket while open, nothing once closed. Only touched under
// `mutex`, so a line is written whole before the next line or the close. `fechada` is set the
// moment a close is asked for (the close itself waits for the mutex on the runtime), so a line
// sent after the close answered is refused even when it reaches the mutex first.
struct Entrada {
    async::AsyncMutex mutex;
    std::optional<boost::asio::posix::stream_descriptor> canal;
    std::atomic<bool> fechada{false};
};

/// The input of `dono`'s engine `canal`; "canal_fechado" when the table has no such engine.
std::expected<std::shared_ptr<Entrada>, std::string> achar_motor(App& app, std::string_view dono,
                                                                 std::string_view canal);

}  // namespace zub::plugins::execucao
