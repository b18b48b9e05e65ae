/*
 * Sends one line to an engine's input and adds the line feed itself. The input's mutex is held
 * from the closed check to the last byte, even while waiting for the socket to take more, so
 * another sender or a close waits its turn.
 */
#include "plugins/execucao/motores.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/subprocess.hpp"
#include "plugins/execucao/entrada.hpp"

namespace zub::plugins::execucao {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

std::unexpected<std::string> falha(std::string_view code) {
    return std::unexpected(std::string(code));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> enviar_linha(App& app, std::string dono, std::string canal,
                                                                      std::string linha) {
    // A line break inside would reach the engine as two lines. The size is checked before the line
    // feed is added; an empty line passes.
    if (linha.size() > kMaxLinhaEnviada || linha.find_first_of("\r\n") != std::string::npos)
        co_return falha(kParametroInvalido);
    auto entrada = achar_motor(app, dono, canal);
    if (!entrada) co_return falha(entrada.error());
    auto guard = co_await (*entrada)->mutex.lock();
    auto& pipe = (*entrada)->canal;
    // Checked after the lock, since a close may have been asked for or done during the wait.
    if (!pipe || (*entrada)->fechada) co_return falha(kCanalFechado);
    linha.push_back('\n');  // the one copy: the line and its line feed in one buffer
    std::size_t sent = 0;
    while (sent < linha.size()) {
        auto outcome = platform::send_some(pipe->native_handle(), linha.data() + sent, linha.size() - sent);
        if (outcome.kind == platform::SendOutcome::Kind::sent) {
            // If 4 of 10 bytes were taken, the next call starts at byte 4 with 6 left.
            sent += outcome.bytes;
            continue;
        }
        if (outcome.kind == platform::SendOutcome::Kind::broken) co_return falha(kCanalFechado);
        // The error comes back as a value, so a failed wait answers kCanalFechado instead of
        // throwing.
        auto [ec] = co_await pipe->async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return falha(kCanalFechado);
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace zub::plugins::execucao
