// Colour-bar strips: a labelled horizontal bar of a colour map, 8 x 1 inches
// at 100 dots per inch, drawn with Cairo in DejaVu Sans on white.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.h"
#include "imaging/render.h"
#include "imaging/writers.h"

namespace lsc::pc_image {

inline constexpr int kColorbarWidth = 800;  ///< 8 inches at 100 dpi
inline constexpr int kColorbarHeight = 100;  ///< 1 inch at 100 dpi

/// Tick values at a "nice" step (1, 2, 2.5 or 5 x 10^k) inside [low, high],
/// at most max_ticks of them and at least two where the range allows.
std::vector<double> nice_ticks(double low, double high, int max_ticks = 8);

/// Tick label texts for ticks of one step: a common number of decimals, and,
/// for very large or very small values, a shared power of ten returned in
/// `multiplier` (e.g. "×10⁻⁶"; empty when not used).
std::vector<std::string> tick_labels(const std::vector<double>& ticks, std::string* multiplier);

/// The strip as an image: the bar over [low, high] (0 to 1 without limits),
/// tick marks and labels under it, then the label text.
RgbImage render_colorbar(std::string_view colormap_name, std::optional<Limits> limits,
                         const std::string& label);

/// The strip as PNG bytes (`path` names the file in errors).
Bytes encode_colorbar(const std::string& path, std::string_view colormap_name,
                      std::optional<Limits> limits, const std::string& label);

/// Writes the strip as a PNG file at path (whatever its extension), without
/// transparency.
void save_colorbar(const std::string& path, std::string_view colormap_name,
                   std::optional<Limits> limits, const std::string& label);

}  // namespace lsc::pc_image
