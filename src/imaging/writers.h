// Image file writers.
//
// Encoders build the whole file in memory; save_file() then writes it under a
// temporary name next to the target and renames it into place, so a failure
// never leaves a half-written file under the final name, and an existing file
// of that name is replaced whole. Failures raise LscError (stage "Saving
// images") naming the file. Library warnings are swallowed; nothing is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/grid.h"
#include "imaging/image.h"

namespace lsc::pc_image {

using Bytes = std::vector<std::uint8_t>;

enum class ImageFormat { Png, Jpeg, Tiff };

/// zlib level of the general writer's PNGs. Measured on a 2000 x 2000 normal
/// image (bench/images_bench.cpp, CPU time): level 1 + run-length + Up filter
/// 92 ms / 3.9 MB; level 1 default strategy + Up 141 ms / 4.4 MB; level 3 + Up
/// 252 ms / 4.2 MB; level 6 + adaptive filters 1.35 s / 3.3 MB; level 0 12 MB.
inline constexpr int kGeneralPngLevel = 1;
/// JPEG quality of the general writer (chroma kept at full resolution, 4:4:4).
inline constexpr int kGeneralJpegQuality = 10;
/// JPEG quality of the direct writer, which is given none: the usual default.
inline constexpr int kDirectJpegQuality = 75;

/// A hidden name in the folder of `path` for writing before the move into place:
/// ".lsc-" and a token unique to this process and call. Its length does not grow
/// with the final name, so every final name the file system accepts can be written.
std::string temp_path_beside(const std::string& path);

/// Lower-cased extension of a path's file name without its dot ("" when none).
std::string path_extension(const std::string& path);

/// Encoder for a path: png; jpg, jpeg, jpe; tif, tiff (any case).
/// Any other extension raises LscError naming it.
ImageFormat format_for_path(const std::string& path);

// ---- encoders (whole file in memory; `path` names the file in errors) ----

/// Row filter of a PNG: one fixed filter, or libpng's per-row choice of all five.
enum class PngFilter { None, Sub, Up, Paeth, Adaptive };
/// Row filter of the general writer's PNGs.
inline constexpr PngFilter kGeneralPngFilter = PngFilter::Up;
/// zlib run-length strategy for the general writer's PNGs (fast, and on
/// filtered image rows about as compact as the default strategy).
inline constexpr bool kGeneralPngRle = true;

/// PNG settings: zlib level 0-9, row filter, zlib strategy, optional transparent colour, optional
/// resolution in dots per inch (stored as dots per metre).
struct PngOptions {
    int level = kGeneralPngLevel;
    PngFilter filter = kGeneralPngFilter;
    bool rle = kGeneralPngRle;  ///< zlib strategy Z_RLE instead of the default
    bool key = false;
    std::uint8_t key_rgb[3] = {0, 0, 0};  ///< grey images use key_rgb[0]
    int dpi = 0;                          ///< 0 = no pHYs chunk
};
Bytes encode_png(const std::string& path, const RgbImage& image, const PngOptions& options);
Bytes encode_png(const std::string& path, const GreyImage& image, const PngOptions& options);

/// JPEG with 4:4:4 sampling; dpi 0 = no density.
Bytes encode_jpeg(const std::string& path, const RgbImage& image, int quality, int dpi);
Bytes encode_jpeg(const std::string& path, const GreyImage& image, int quality, int dpi);

/// Uncompressed TIFF; dpi 0 = no resolution tags. BigTIFF when the pixels
/// would not fit a classic TIFF.
Bytes encode_tiff(const std::string& path, const RgbImage& image, int dpi);
Bytes encode_tiff(const std::string& path, const GreyImage& image, int dpi);
/// One 32-bit float sample per pixel, NaN kept.
Bytes encode_tiff(const std::string& path, const Grid& grid, int dpi);

/// General writer's encoding: PNG with the key as tRNS and no resolution;
/// JPEG at quality 10, 4:4:4 (key ignored); TIFF uncompressed without resolution.
Bytes encode_general(const std::string& path, const RgbImage& image, const RgbKey& key);
Bytes encode_general(const std::string& path, const GreyImage& image, const GreyKey& key);

/// Direct writer's encoding: resolution (dpi, dpi), no compression.
Bytes encode_direct(const std::string& path, const GreyImage& image, int dpi);

/// Writes bytes to path through a temporary file in the same folder.
void save_file(const std::string& path, const Bytes& bytes);

// ---- writers ----

/// General writer (see encode_general).
void write_image(const std::string& path, const RgbImage& image, const RgbKey& key);
void write_image(const std::string& path, const GreyImage& image, const GreyKey& key);

/// TIFF writer: uncompressed 8-bit RGB or grey with resolution (dpi, dpi) per inch.
void write_tiff(const std::string& path, const RgbImage& image, int dpi);
void write_tiff(const std::string& path, const GreyImage& image, int dpi);
/// A raster as one 32-bit float sample per pixel, NaN kept, resolution (dpi, dpi).
void write_tiff(const std::string& path, const Grid& grid, int dpi);

/// Direct writer: a grey image with resolution (dpi, dpi) and no compression
/// (PNG: zlib level 0, pHYs in dots per metre; JPEG: quality 75 and JFIF
/// density in dots per inch; TIFF: uncompressed). Extensions as format_for_path.
void write_direct(const std::string& path, const GreyImage& image, int dpi);

}  // namespace lsc::pc_image
