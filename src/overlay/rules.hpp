#pragma once
// The floating windows' rules, free of any window: when the recording widget and the tips column
// are wanted, where each window stands on its monitor, how the widget's setting reads, and the
// guard that keeps a floating window on its first page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/guarded.hpp"
#include "platform/windows.hpp"

namespace zub::overlay {

/// The rule's inputs: a live transcription runs; the main window is minimised, not visible, or
/// not focused while no viewer pane has the focus.
struct FloatingWindowState {
    bool gravando = false;
    bool minimizada = false;
    bool invisivel = false;
    bool sem_foco = false;
};

/// The widget shows when the main window is not in front and a recording runs or it is enabled.
bool avatar_visible(const FloatingWindowState& e, bool ligado);
/// The tips column is wanted when the main window is not in front during a recording.
bool wanted_tips(const FloatingWindowState& e);

/// n × scale truncated towards zero into 32 bits, saturating; not-a-number gives 0.
std::int32_t scaled_px(double n, double escala);

/// The widget's outer rectangle in physical pixels.
struct Retangulo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// Sizes of the floating windows at creation (logical pixels).
inline constexpr double kLarguraDoBoneco = 92, kAlturaDoBoneco = 62;
inline constexpr double kLarguraDoConvite = 360, kAlturaDoConvite = 96;
inline constexpr double kLarguraDaColuna = 336, kAlturaDaColuna = 80;
/// A sizing command below this height hides its window.
inline constexpr double kAlturaMinima = 8;

/// The widget's place: its right and bottom edges 72 logical px inside the work area's.
platform::Point avatar_position(const platform::MonitorArea& m);
/// The invitation's place for a content height `altura`: 24 px inside the bottom-right corner,
/// or right on top of the widget when it would overlap it.
platform::Point invite_position(const platform::MonitorArea& m, double altura, std::optional<Retangulo> boneco);
/// The tips column's place: its top-right corner 24 px inside the work area's.
platform::Point column_position(const platform::MonitorArea& m);

/// "buddy.enabled": a missing or unreadable setting is enabled; only the text "0" disables.
bool read_avatar_enabled(const std::optional<std::string>& valor);

/// The cursor's offset from the widget's top-left outer corner, in logical pixels.
std::pair<double, double> cursor_on_avatar(std::pair<double, double> cursor, platform::Point janela, double escala);

/// Keeps a floating window on the first address it loaded: that address (reloads included) is
/// allowed, every other one refused. Main thread.
class NavigationGuard {
public:
    explicit NavigationGuard(std::string nome) : nome_(std::move(nome)) {}
    /// Logs INFO "janela flutuante carregou" for the first address and WARN "navegação recusada
    /// numa janela flutuante" for a refused one. A poisoned lock refuses (nothing is known of the
    /// first address then).
    platform::Navigation judge_address(const std::string& endereco);
    /// The first address (tests).
    Guarded<std::optional<std::string>>& primeiro() { return primeiro_; }

private:
    std::string nome_;
    Guarded<std::optional<std::string>> primeiro_;
};

}  // namespace zub::overlay
