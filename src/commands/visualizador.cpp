/*
 * Opens, moves and closes viewer panes for the screens. Opening and moving need the `Visualizador`
 * state and a readable area before they act; closing asks for neither. Opening also connects the
 * pane's window events to the overlay.
 */
#include "commands/visualizador.hpp"

#include "context/states.hpp"
#include "overlay/floating_windows.hpp"
#include "visualizador/area.hpp"
#include "visualizador/visualizador.hpp"

namespace zub::commands {
namespace {

// Fetches the area as raw JSON so that a wrong shape is reported by this command, with the
// argument's name in the text.
Result<Area> area_argument(const Args& args) {
    auto raw = ZUB_TRY(args.required<nlohmann::json>("area"));
    auto area = visualizador::read_area(raw);
    if (!area) return fail(invalid_args_text("area", args.command(), "expected an Area of four numbers"));
    return *area;
}

}  // namespace

using nlohmann::json;

Result<json> viewer_open(const Args& args) {
    (void)ZUB_TRY(args.state<Visualizador>());
    auto url = ZUB_TRY(args.required<std::string>("url"));
    auto area = ZUB_TRY(area_argument(args));
    App& app = args.app();
    // The callback can run after this command has returned, so it captures the application and not
    // `args`; the application must outlive the pane.
    auto id = visualizador::viewer_open(app, url, area, [&app](std::uint64_t viewer, platform::WindowEvent e) {
        overlay::on_viewer_window_event(app, viewer, e);
    });
    if (!id) return fail(id.error());
    return json(*id);
}

Result<json> viewer_move(const Args& args) {
    (void)ZUB_TRY(args.state<Visualizador>());
    auto area = ZUB_TRY(area_argument(args));
    auto moved = visualizador::viewer_move(args.app(), area);
    if (!moved) return fail(moved.error());
    return json(nullptr);
}

Result<json> viewer_close(const Args& args) {
    auto id = ZUB_TRY(args.optional<std::uint64_t>("id"));
    visualizador::viewer_close(args.app(), id);
    return json(nullptr);
}

}  // namespace zub::commands
