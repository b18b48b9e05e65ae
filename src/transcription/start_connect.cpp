// The start's attempts at the room socket (declared in start_steps.hpp).
#include <utility>

#include "context/app.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "live/entrada.hpp"
#include "live/room_socket.hpp"
#include "transcription/mix/mixer.hpp"
#include "transcription/start_steps.hpp"

namespace zub::transcription {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "zub_desktop_lib::transcription";
}  // namespace

asio::awaitable<std::optional<live::ConexaoDaSala>> connect_with_retries(App& app, const live::Audio& ticket,
                                                                         const async::Cancel& cancel) {
    for (int attempt = 1; attempt <= kRoomConnectAttempts; ++attempt) {
        if (cancel.cancelled()) co_return std::nullopt;
        // Moved-in arguments only: a copy made inside the awaited call would be a temporary
        // that this compiler may destroy twice.
        std::string url = ticket.url;
        std::string token = ticket.token;
        // The recording's room runs on the audio thread, beside the mixer.
        std::optional<asio::any_io_executor> on = audio_executor(app);
        auto opened =
            co_await live::connect_room_socket(app, std::move(url), std::move(token), true, std::move(on), &cancel);
        if (opened) co_return std::optional<live::ConexaoDaSala>(std::move(*opened));
        if (cancel.cancelled()) co_return std::nullopt;
        log::warn(kTarget, "a sala de transcrição não abriu",
                  {{"tentativa", std::to_string(attempt)}, {"codigo", std::string(opened.error().code())}});
        if (attempt < kRoomConnectAttempts &&
            !co_await async::sleep_for(app.clock(), app.settings().live_connect_retry_pause, cancel))
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

}  // namespace zub::transcription
