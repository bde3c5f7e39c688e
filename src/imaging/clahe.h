// Contrast-limited adaptive histogram equalisation on 16-bit rasters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lsc::pc_image {

/// Equalises an H x W 16-bit raster with contextual regions of kernel x kernel cells,
/// 256 histogram bins over the full 16-bit range, clip limit as a fraction of a
/// region's cells (excess redistributed evenly), bilinear interpolation between the
/// region mappings. Returns H x W values in [0, 1]. Rasters smaller than one
/// region are one region.
std::vector<double> equalize_adapthist(const std::vector<std::uint16_t>& image, std::size_t H,
                                       std::size_t W, std::size_t kernel, double clip_limit);

}  // namespace lsc::pc_image
