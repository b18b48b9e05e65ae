#pragma once
// The modal area a viewer pane covers: reading it from a command argument, its validity, and where
// it lands on the screen for a main window at a given scale.
#include <optional>

#include "context/states.hpp"
#include "lib/json/instances.hpp"
#include "platform/windows.hpp"

namespace zub::visualizador {

/// The largest absolute value of a coordinate or size.
inline constexpr double kLimiteDaArea = 20000;

/// Reads an object {x, y, width, height} (other keys ignored) or an array of exactly four
/// numbers in that order; none when a value is missing or not a number.
std::optional<Area> read_area(const nlohmann::json& value);

/// All four values finite with |v| <= 20000, width and height at least 1.
bool valid_area(const Area& area);

/// Where the pane stands and how large it is, in physical pixels.
struct Placement {
    platform::Point posicao;
    platform::PhysicalSize tamanho;
    bool operator==(const Placement&) const = default;
};

/// The pane over `area` of a main window whose client area starts at `cliente` at `escala`:
/// coordinates rounded half away from zero and saturated to 32 bits (not-a-number counts as 0);
/// sizes rounded the same way, raised to at least 1.
Placement place_in_area(platform::Point cliente, double escala, const Area& area);

}  // namespace zub::visualizador
