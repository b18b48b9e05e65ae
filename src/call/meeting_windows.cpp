/*
 * Links the applications on the microphone to the meeting titles in their windows by comparing
 * executable names, through platform objects that the caller owns.
 */
#include "call/meeting_windows.hpp"

#include "platform/mic_users.hpp"
#include "platform/window_lister.hpp"

namespace zub::call {

std::expected<std::set<std::string>, std::string> quem_usa_o_microfone(platform::MicUsers& mic) {
    return mic.users();
}

std::optional<std::string> executavel_do_processo(platform::WindowLister& windows, std::uint32_t pid) {
    return windows.executable(pid);
}

std::optional<TituloAchado> titulo_da_reuniao(platform::WindowLister& windows, std::string_view key) {
    auto executavel = executable_of_key(key);
    if (!executavel) return std::nullopt;
    for (const auto& window : windows.windows()) {
        auto name = executavel_do_processo(windows, window.pid);
        // Windows whose process yields no name are passed over, and an unrecognised title does not
        // stop the search, since one executable may own several windows.
        if (!name || !same_executable(*name, *executavel)) continue;
        if (auto achado = window_title(window.title)) return achado;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, TituloAchado>> titulos_das_apps(platform::WindowLister& windows,
                                                                   std::vector<std::string> keys) {
    std::vector<std::pair<std::string, TituloAchado>> out;
    for (auto& key : keys) {
        auto achado = titulo_da_reuniao(windows, key);
        // A recognised window without a title is dropped here, so the watcher does not cache it
        // and asks again on its next cycle.
        if (achado && achado->titulo) out.emplace_back(std::move(key), std::move(*achado));
    }
    return out;
}

}  // namespace zub::call
