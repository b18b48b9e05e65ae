#pragma once
// Who holds the microphone and which meeting their windows show, over the App's platform layers.
// Every function here blocks on the operating system: run them on the blocking pool. They keep
// nothing between calls; several may run at once.
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call/titulo.hpp"

namespace zub::platform {
class MicUsers;
class WindowLister;
}  // namespace zub::platform

namespace zub::call {

/// The keys of the applications that hold the microphone now, or the text of why they cannot
/// be read. Blocking.
std::expected<std::set<std::string>, std::string> quem_usa_o_microfone(platform::MicUsers& mic);

/// The file name of the executable of process `pid`, or none. Blocking.
std::optional<std::string> executavel_do_processo(platform::WindowLister& windows, std::uint32_t pid);

/// The meeting title that a window of the application `key` shows: the titles of the windows
/// whose executable is the key's, in the lister's order, the first one that a title rule
/// recognises deciding (even without a title); none when the key names no executable or no
/// window is recognised. Blocking.
std::optional<TituloAchado> titulo_da_reuniao(platform::WindowLister& windows, std::string_view key);

/// `titulo_da_reuniao` for each key in turn, keeping the (key, result) pairs whose result carries
/// a title, in the order of `keys`. One blocking-pool job.
std::vector<std::pair<std::string, TituloAchado>> titulos_das_apps(platform::WindowLister& windows,
                                                                   std::vector<std::string> keys);

}  // namespace zub::call
