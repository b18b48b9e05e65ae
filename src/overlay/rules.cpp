/*
 * Holds the decisions behind the floating windows as calculations that touch no window: when they
 * show, where they sit and which address they may load. Positions are measured from the monitor's
 * edges, with design distances multiplied by the monitor's scale, and clamp to the 32-bit range
 * instead of wrapping. Only NavigationGuard keeps state, namely the first address it was asked
 * about.
 */
#include "overlay/rules.hpp"

#include <cmath>
#include <limits>

#include "lib/log.hpp"

namespace zub::overlay {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::overlay";

std::int32_t saturar(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// left + width − d and top + height − d, without overflow.
std::int32_t do_fim(std::int32_t inicio, std::uint32_t extensao, std::int32_t d) {
    // Widened to 64 bits before adding, since a 32-bit sum could overflow. A monitor at 0, 1920
    // wide, with d = 164 gives 1756.
    return saturar(static_cast<std::int64_t>(inicio) + static_cast<std::int64_t>(extensao) - d);
}

}  // namespace

bool avatar_visible(const FloatingWindowState& e, bool ligado) {
    return (e.minimizada || e.invisivel || e.sem_foco) && (e.gravando || ligado);
}

bool wanted_tips(const FloatingWindowState& e) {
    // Unlike the widget, the tips need a recording; the user's setting plays no part.
    return e.gravando && (e.minimizada || e.invisivel || e.sem_foco);
}

std::int32_t scaled_px(double n, double escala) {
    double v = n * escala;
    // NaN and out-of-range values are caught first because converting them to an integer is
    // undefined. Fractions are cut toward zero: 134 at scale 1.25 is 167.5 and gives 167.
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

platform::Point avatar_position(const platform::MonitorArea& m) {
    return {do_fim(m.left, m.width, scaled_px(164, m.scale)), do_fim(m.top, m.height, scaled_px(134, m.scale))};
}

platform::Point invite_position(const platform::MonitorArea& m, double altura, std::optional<Retangulo> boneco) {
    std::int32_t x = do_fim(m.left, m.width, scaled_px(384, m.scale));
    std::int32_t y = do_fim(m.top, m.height, scaled_px(altura + 24, m.scale));
    if (boneco) {
        std::int64_t bx = boneco->x, by = boneco->y, bw = boneco->width, bh = boneco->height;
        // Strict comparisons: windows that only touch at an edge do not overlap.
        bool sobrepoe = bx < static_cast<std::int64_t>(x) + scaled_px(kLarguraDoConvite, m.scale) && x < bx + bw;
        if (sobrepoe && y < by + bh) {
            std::int64_t v = scaled_px(altura, m.scale);
            // Moves the invitation up so its bottom edge meets the top of the boneco: with by =
            // 946 and a scaled height of 100, y becomes 846.
            if (by < y + v) y = saturar(by - v);
        }
    }
    return {x, y};
}

platform::Point column_position(const platform::MonitorArea& m) {
    return {do_fim(m.left, m.width, scaled_px(360, m.scale)),
            saturar(static_cast<std::int64_t>(m.top) + scaled_px(24, m.scale))};
}

bool read_avatar_enabled(const std::optional<std::string>& valor) {
    // Only the exact text "0" switches it off; a missing or different value counts as on.
    return !(valor && *valor == "0");
}

std::pair<double, double> cursor_on_avatar(std::pair<double, double> cursor, platform::Point janela, double escala) {
    return {(cursor.first - janela.x) / escala, (cursor.second - janela.y) / escala};
}

platform::Navigation NavigationGuard::judge_address(const std::string& endereco) {
    // Held for the whole decision, so two simultaneous navigations cannot both count as the first.
    auto primeiro = primeiro_.lock();
    // Without the first address the window cannot tell its own page from another: refuse.
    if (primeiro.poisoned()) return platform::Navigation::refuse;
    if (!primeiro->has_value()) {
        log::info(kTarget, "janela flutuante carregou", {{"janela", nome_}, {"url", endereco}});
        *primeiro = endereco;
        return platform::Navigation::allow;
    }
    // The whole string must match, so even a different fragment is refused.
    if (**primeiro == endereco) return platform::Navigation::allow;
    log::warn(kTarget, "navegação recusada numa janela flutuante",
              {{"janela", nome_}, {"de", **primeiro}, {"para", endereco}});
    return platform::Navigation::refuse;
}

}  // namespace zub::overlay
