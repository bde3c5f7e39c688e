// Plain raster value types shared by every stage.
//
// A raster is H rows by W columns of doubles in row-major order, NaN marking a
// cell without data. All rasters of one scan share one sample grid: row 0 holds
// the largest sampled y, column 0 the smallest x (see rasterise.h).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace lsc {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// H x W doubles, row-major, NaN = no data.
struct Grid {
    std::size_t H = 0;
    std::size_t W = 0;
    std::vector<double> data;

    Grid() = default;
    Grid(std::size_t h, std::size_t w, double fill = kNaN) : H(h), W(w), data(h * w, fill) {}

    std::size_t size() const { return data.size(); }
    double& at(std::size_t r, std::size_t c) { return data[r * W + c]; }
    double at(std::size_t r, std::size_t c) const { return data[r * W + c]; }
};

/// H x W cells of three doubles each, interleaved (C order of an H x W x 3 array).
struct Grid3 {
    std::size_t H = 0;
    std::size_t W = 0;
    std::vector<double> data;  // size 3 * H * W

    Grid3() = default;
    Grid3(std::size_t h, std::size_t w, double fill = kNaN) : H(h), W(w), data(3 * h * w, fill) {}

    double& at(std::size_t r, std::size_t c, std::size_t k) { return data[(r * W + c) * 3 + k]; }
    double at(std::size_t r, std::size_t c, std::size_t k) const {
        return data[(r * W + c) * 3 + k];
    }
};

/// The 2 x H x W map from each cell to its sample x (layer 0) and y (layer 1).
struct CoordMap {
    std::size_t H = 0;
    std::size_t W = 0;
    std::vector<double> data;  // size 2 * H * W, layer-major (C order of 2 x H x W)

    double& x(std::size_t r, std::size_t c) { return data[r * W + c]; }
    double& y(std::size_t r, std::size_t c) { return data[H * W + r * W + c]; }
    double x(std::size_t r, std::size_t c) const { return data[r * W + c]; }
    double y(std::size_t r, std::size_t c) const { return data[H * W + r * W + c]; }
};

/// The sample grid of one scan: cell (r, c) samples x = c * s + x_min,
/// y = (H - 1 - r) * s + y_min.
struct SampleGrid {
    double x_min = 0, y_min = 0, s = 1;
    std::size_t H = 0, W = 0;
    double x(std::size_t c) const { return static_cast<double>(c) * s + x_min; }
    double y(std::size_t r) const { return static_cast<double>(H - 1 - r) * s + y_min; }
};

/// H x W booleans (one byte each), row-major.
struct Mask {
    std::size_t H = 0;
    std::size_t W = 0;
    std::vector<std::uint8_t> data;

    Mask() = default;
    Mask(std::size_t h, std::size_t w, std::uint8_t fill = 0) : H(h), W(w), data(h * w, fill) {}
    std::uint8_t& at(std::size_t r, std::size_t c) { return data[r * W + c]; }
    std::uint8_t at(std::size_t r, std::size_t c) const { return data[r * W + c]; }
};

/// Ordered map of named rasters: "texture_level" then "object_level".
using NamedGrids = std::vector<std::pair<std::string, Grid>>;

/// Frees a raster's memory (clear() alone keeps the capacity).
template <class T>
void release(T& raster) {
    T empty;
    std::swap(raster, empty);
}

}  // namespace lsc
