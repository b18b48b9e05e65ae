/*
 * Reads a rectangle from JSON, checks its limits and converts it to whole-number positions and
 * sizes. read_area checks only shape and type, so valid_area is a separate step for the caller.
 * place_in_area does not repeat that check, but its rounding helpers clamp whatever they are
 * given.
 */
#include "visualizador/area.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace zub::visualizador {
namespace {

std::optional<double> numero(const nlohmann::json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

std::int32_t para_i32(double v) {
    // NaN and out-of-range values are dealt with before the cast, which would be undefined for
    // them. Halves round away from zero: -2.5 becomes -3.
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

std::uint32_t para_u32_ao_menos_1(double v) {
    double r = std::isnan(v) ? 0.0 : std::round(v);
    // Also catches negatives and the 0 that stands for NaN, so a size never drops below 1.
    if (r < 1) return 1;
    if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

}  // namespace

std::optional<Area> read_area(const nlohmann::json& value) {
    std::optional<double> v[4];
    if (value.is_object()) {
        static constexpr const char* kChaves[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            auto it = value.find(kChaves[i]);
            // All four keys must be present, while extra ones are ignored; an array must have
            // exactly four items.
            if (it == value.end()) return std::nullopt;
            v[i] = numero(*it);
        }
    } else if (value.is_array() && value.size() == 4) {
        for (int i = 0; i < 4; ++i) v[i] = numero(value[static_cast<std::size_t>(i)]);
    } else {
        return std::nullopt;
    }
    for (const auto& n : v)
        if (!n) return std::nullopt;
    return Area{*v[0], *v[1], *v[2], *v[3]};
}

bool valid_area(const Area& area) {
    // x and y may be negative within the limit. Infinity and NaN are refused.
    for (double v : {area.x, area.y, area.width, area.height})
        if (!std::isfinite(v) || std::fabs(v) > kLimiteDaArea) return false;
    return area.width >= 1 && area.height >= 1;
}

Placement place_in_area(platform::Point cliente, double escala, const Area& area) {
    auto deslocar = [](std::int32_t base, double d) {
        // Added in 64 bits, where two 32-bit values cannot overflow, then clamped.
        std::int64_t soma = static_cast<std::int64_t>(base) + para_i32(d);
        if (soma < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
        if (soma > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(soma);
    };
    // The offset is scaled, rounded, then added: a base of 100 with x 10.5 at scale 1.5 gives
    // 15.75, so 16, and a position of 116.
    return Placement{
        .posicao = {deslocar(cliente.x, area.x * escala), deslocar(cliente.y, area.y * escala)},
        .tamanho = {para_u32_ao_menos_1(area.width * escala), para_u32_ao_menos_1(area.height * escala)},
    };
}

}  // namespace zub::visualizador
