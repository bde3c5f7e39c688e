// Named colour maps as lookup tables of 8-bit colours.
//
// "jet", "Spectral" and "gist_yarg" follow their published definitions; the
// continuous map is sampled at kColormapSize evenly spaced positions, so a
// normalised value t in [0, 1] is shown by the entry nearest to it. Entry 0 is
// the map's low end (t = 0), the last entry its high end (t = 1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lsc::pc_image {

inline constexpr std::size_t kColormapSize = 4096;

struct ColormapLut {
    std::string name;
    std::array<std::array<std::uint8_t, 3>, kColormapSize> rgb{};

    /// Entry of normalised value t: the nearest, with t clamped to [0, 1] and
    /// NaN at the low end. Two selects, no branches (called on every cell).
    static std::size_t index(double t) {
        const double x = t > 0.0 ? t : 0.0;
        return static_cast<std::size_t>((x < 1.0 ? x : 1.0) * double(kColormapSize - 1) + 0.5);
    }
    /// Colour of normalised value t (see index).
    const std::array<std::uint8_t, 3>& at(double t) const { return rgb[index(t)]; }
};

/// The continuous map at t in [0, 1] as red, green, blue in [0, 1].
/// Throws LscError for a name that is not one of the known maps.
std::array<double, 3> colormap_value(std::string_view name, double t);

/// The sampled table of a named map (built once, shared, thread-safe).
/// Throws LscError for an unknown name.
const ColormapLut& colormap(std::string_view name);

}  // namespace lsc::pc_image
