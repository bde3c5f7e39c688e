// 8-bit images built from rasters. Pixel (r, c) shows raster cell (r, c).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lsc {

/// H x W x 3 bytes, channels red, green, blue, row-major; no alpha.
struct RgbImage {
    std::size_t H = 0;
    std::size_t W = 0;
    std::vector<std::uint8_t> data;  // size 3 * H * W

    RgbImage() = default;
    RgbImage(std::size_t h, std::size_t w) : H(h), W(w), data(3 * h * w, 0) {}
};

/// H x W bytes, row-major.
struct GreyImage {
    std::size_t H = 0;
    std::size_t W = 0;
    std::vector<std::uint8_t> data;

    GreyImage() = default;
    GreyImage(std::size_t h, std::size_t w) : H(h), W(w), data(h * w, 0) {}
};

/// Colour keys for transparency (absent = no transparency).
using RgbKey = std::optional<std::array<std::uint8_t, 3>>;
using GreyKey = std::optional<std::uint8_t>;

}  // namespace lsc
