#pragma once
// Viewer panes: an outside page in a window of its own laid over a modal area of the main window
// and kept there while it moves. One pane at a time; Escape in its page closes it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "context/states.hpp"
#include "platform/windows.hpp"
#include "visualizador/viewer_error.hpp"

namespace zub {
class App;
}

namespace zub::visualizador {

inline constexpr std::string_view kPrefixo = "visualizador-";
/// How long a pane whose page never finishes loading waits before it shows.
inline constexpr std::chrono::seconds kEsperaParaMostrar{4};

/// The pane's window events, with the identifier fixed when the pane was opened.
using ViewerEvents = std::function<void(std::uint64_t id, platform::WindowEvent)>;

/// Opens `url` (https with a host; plain http to loopback only under the test settings) over
/// `area`, closing the pane already open, and answers the new identifier. Blocks on window work;
/// not on the main thread. Every failure logs WARN "não deu para abrir o visualizador".
std::expected<std::uint64_t, ErroDoVisualizador> viewer_open(App& app, std::string_view url, const Area& area,
                                                             ViewerEvents eventos);
/// Moves the open pane over `area` (nothing when none is open); `invalid_area` without a log.
std::expected<void, ErroDoVisualizador> viewer_move(App& app, const Area& area);
/// Closes the pane `id`, or every pane (and forgets the open one) without `id`. Never fails.
void viewer_close(App& app, std::optional<std::uint64_t> id);

/// Forgets the open pane and closes every pane window.
void fechar_visualizadores(App& app);
/// Lays the open pane again over its area (the main window moved or changed size).
void reposicionar_visualizador_aberto(App& app);
/// The pane's window is gone: forgets the open pane when it is this one. A poisoned lock leaves
/// the record as it is. Answers whether the record was cleared.
bool forget_viewer(App& app, std::uint64_t id);
/// Whether a pane window exists / has the focus (failed queries are passed over).
bool viewer_exists(App& app);
bool focused_viewer(App& app);

}  // namespace zub::visualizador
