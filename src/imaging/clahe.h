// Contrast-limited adaptive histogram equalisation on 16-bit rasters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lsc::pc_image {

/// Equalises an H x W 16-bit raster with contextual regions of kernel x kernel cells
/// (laid from the top-left corner, completed by mirroring at the far edges),
/// 256 histogram bins over the raster's value range (smallest to largest value),
/// clip limit as a fraction of a region's cells (excess redistributed evenly;
/// 0 disables clipping), bilinear interpolation between the region mappings.
/// Returns H x W values stretched to [0, 1]; a raster of one value gives all 0.
/// An axis shorter than one region is one region. Throws LscError when the
/// raster does not hold H x W values or kernel is 0. Uses all cores.
std::vector<double> equalize_adapthist(const std::vector<std::uint16_t>& image, std::size_t H,
                                       std::size_t W, std::size_t kernel, double clip_limit);

/// The same, written into out (H x W values) in place of a new raster: a cell
/// whose value in out is NaN keeps it (it still takes part in the histograms
/// and the stretch as its image value).
void equalize_adapthist_into(const std::vector<std::uint16_t>& image, std::size_t H, std::size_t W,
                             std::size_t kernel, double clip_limit, double* out);

/// The same as bytes, without a raster of values: cell i of out (H x W) is the
/// stretched value rounded to 0..255 (v * 255 + 0.5, truncated) where valid[i]
/// is set, 0 elsewhere. The interpolation runs twice (once for the stretch's
/// extremes) in place of holding eight bytes a cell.
void equalize_adapthist_bytes(const std::vector<std::uint16_t>& image, std::size_t H,
                              std::size_t W, std::size_t kernel, double clip_limit,
                              const std::vector<std::uint8_t>& valid, std::uint8_t* out);

}  // namespace lsc::pc_image
