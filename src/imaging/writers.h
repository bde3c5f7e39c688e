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

/// Deflate level of the general writer's PNGs: the fastest, with the Up filter.
/// Adaptive filters at a higher level make somewhat smaller files at several
/// times the time, and stored rows far larger ones; igzip, which level 1 uses,
/// runs faster than libdeflate's and zlib's fastest levels on the same rows (see
/// PngOptions). bench/images_bench.cpp (BM_PngLevel) compares them.
inline constexpr int kGeneralPngLevel = 1;
/// JPEG quality of the general writer (chroma kept at full resolution, 4:4:4).
inline constexpr int kGeneralJpegQuality = 10;
/// JPEG quality of the direct writer, which is given none: the usual default.
inline constexpr int kDirectJpegQuality = 75;

/// Lower-cased extension of a path's file name without its dot ("" when none).
std::string path_extension(const std::string& path);

/// Encoder for a path: png; jpg, jpeg, jpe; tif, tiff (any case).
/// Any other extension raises LscError naming it.
ImageFormat format_for_path(const std::string& path);

// ---- encoders (whole file in memory; `path` names the file in errors) ----

/// Row filter of a PNG: one fixed filter, or a per-row choice of all five (the
/// row whose filtered bytes have the smallest sum of magnitudes).
enum class PngFilter { None, Sub, Up, Paeth, Adaptive };
/// Row filter of the general writer's PNGs.
inline constexpr PngFilter kGeneralPngFilter = PngFilter::Up;

/// PNG settings: deflate level 0-9 (0 stores the rows uncompressed; 1 is the
/// fastest, igzip's level 2; 2-9 are libdeflate's levels), row filter, optional
/// transparent colour, optional resolution in dots per inch (stored as dots per
/// metre).
struct PngOptions {
    int level = kGeneralPngLevel;
    PngFilter filter = kGeneralPngFilter;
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
/// The same for an image no longer needed: its pixels are freed as soon as
/// the encoding is done with them (for PNG, once the rows are filtered), which
/// lowers the peak while several files are encoded at once.
Bytes encode_general(const std::string& path, RgbImage&& image, const RgbKey& key);
Bytes encode_general(const std::string& path, GreyImage&& image, const GreyKey& key);

/// Direct writer's encoding: resolution (dpi, dpi), no compression.
Bytes encode_direct(const std::string& path, const GreyImage& image, int dpi);

/// Writes bytes to path through a temporary file in the same folder
/// (base::save_parts, stage "Saving images").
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
