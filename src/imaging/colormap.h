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

    /// Colour of normalised value t; t is clamped to [0, 1], NaN gives the low end.
    const std::array<std::uint8_t, 3>& at(double t) const {
        if (!(t > 0.0)) return rgb.front();
        if (t >= 1.0) return rgb.back();
        return rgb[static_cast<std::size_t>(t * double(kColormapSize - 1) + 0.5)];
    }
};

/// The continuous map at t in [0, 1] as red, green, blue in [0, 1].
/// Throws LscError for a name that is not one of the known maps.
std::array<double, 3> colormap_value(std::string_view name, double t);

/// The sampled table of a named map (built once, shared, thread-safe).
/// Throws LscError for an unknown name.
const ColormapLut& colormap(std::string_view name);

}  // namespace lsc::pc_image
