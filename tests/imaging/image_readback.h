// Reads written image files back with the same libraries, for the tests.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <csetjmp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lsc::testing {

// What read_png found. ok turns true after the last row and the end of the file were read; trns
// and the phys fields mean something just when their has_ flag is set.
struct PngFile {
    bool ok = false;
    std::uint32_t width = 0, height = 0;
    int color_type = -1;
    int channels = 0;
    bool has_trns = false;
    png_color_16 trns{};
    bool has_phys = false;
    png_uint_32 phys_x = 0, phys_y = 0;
    int phys_unit = -1;
    std::vector<std::uint8_t> pixels;  // rows of width * channels bytes
};

// Decodes a PNG without any conversion, so the pixels are the stored samples. A file that cannot
// be opened or decoded gives ok = false and not an exception.
inline PngFile read_png(const std::string& path) {
    PngFile out;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng's default error handler jumps back here, so this has to be set before the first call
    // that reads. The branch releases the reader and closes the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        out.ok = false;
        return out;
    }
    png_init_io(png, fp);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // long images read back whole
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.color_type = png_get_color_type(png, info);
    out.channels = png_get_channels(png, info);
    png_color_16p trns = nullptr;
    png_bytep trans_alpha = nullptr;
    int num_trans = 0;
    if (png_get_tRNS(png, info, &trans_alpha, &num_trans, &trns) && trns) {
        out.has_trns = true;
        // trns points into memory owned by info, so the value is copied before info is destroyed.
        out.trns = *trns;
    }
    int unit = 0;
    if (png_get_pHYs(png, info, &out.phys_x, &out.phys_y, &unit)) {
        out.has_phys = true;
        out.phys_unit = unit;
    }
    // Bytes per row as stored: an 8-bit RGB image 48 pixels wide has 144.
    const std::size_t stride = png_get_rowbytes(png, info);
    out.pixels.resize(stride * out.height);
    for (std::uint32_t r = 0; r < out.height; ++r) png_read_row(png, out.pixels.data() + r * stride, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    out.ok = true;
    return out;
}

// What read_tiff found. The samples stay raw bytes; bits and format tell how to read them, for
// example as 32-bit floats.
struct TiffFile {
    bool ok = false;
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 0, bits = 0, format = SAMPLEFORMAT_UINT, compression = 0;
    bool has_resolution = false;
    float xres = 0, yres = 0;
    std::uint16_t unit = 0;
    std::vector<std::uint8_t> bytes;  // rows of scanline bytes
};

inline TiffFile read_tiff(const std::string& path) {
    TiffFile out;
    // Silences libtiff warnings for the whole process, not just for this file.
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return out;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &out.height);
    // The Defaulted calls supply the TIFF standard's default when a tag is absent, where the plain
    // call would leave the field untouched.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &out.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &out.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &out.compression);
    out.has_resolution = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &out.xres) == 1;
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &out.yres);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &out.unit);
    const tmsize_t stride = TIFFScanlineSize(tif);
    out.bytes.resize(std::size_t(stride) * out.height);
    for (std::uint32_t r = 0; r < out.height; ++r) {
        // A row that cannot be read ends the function with ok still false, though the fields read
        // so far are filled in.
        if (TIFFReadScanline(tif, out.bytes.data() + r * stride, r, 0) != 1) {
            TIFFClose(tif);
            return out;
        }
    }
    TIFFClose(tif);
    out.ok = true;
    return out;
}

struct JpegFile {
    bool ok = false;
    std::uint32_t width = 0, height = 0;
    int components = 0;
    int h_samp[3] = {0, 0, 0}, v_samp[3] = {0, 0, 0};
    int density_unit = -1, x_density = 0, y_density = 0;
    std::vector<std::uint8_t> pixels;
};

// mgr has to stay the first member: libjpeg hands back a pointer to it, and jpeg_read_fail casts
// that to the whole struct to reach jump.
struct JpegReadError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

inline void jpeg_read_fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegReadError*>(cinfo->err)->jump, 1);
}

inline JpegFile read_jpeg(const std::string& path) {
    JpegFile out;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return out;
    jpeg_decompress_struct cinfo;
    JpegReadError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    // Replaces libjpeg's default handler, which would end the test process. It has to follow
    // jpeg_std_error, which fills in the whole struct.
    err.mgr.error_exit = jpeg_read_fail;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(fp);
        return out;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, fp);
    jpeg_read_header(&cinfo, TRUE);
    out.components = cinfo.num_components;
    // The bound of 3 protects the sampling arrays, as a four-component JPEG would run past them.
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        out.h_samp[c] = cinfo.comp_info[c].h_samp_factor;
        out.v_samp[c] = cinfo.comp_info[c].v_samp_factor;
    }
    out.density_unit = cinfo.density_unit;
    out.x_density = cinfo.X_density;
    out.y_density = cinfo.Y_density;
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    const std::size_t stride = std::size_t(cinfo.output_width) * cinfo.output_components;
    out.pixels.resize(stride * cinfo.output_height);
    // jpeg_read_scanlines advances output_scanline, which both places the next row and ends the
    // loop.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(fp);
    out.ok = true;
    return out;
}

/// First bytes of a file, to tell formats apart.
inline std::string file_magic(const std::string& path, std::size_t n = 4) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), std::streamsize(n));
    // Cuts the string to what was read, so a short file gives fewer than n bytes and a missing one
    // gives none.
    s.resize(std::size_t(in.gcount()));
    return s;
}

/// A fresh empty folder under the build tree, ending in "/".
inline std::string fresh_folder(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(LSC_BINARY_DIR) / "test_output" / name;
    // Clears what an earlier run left, so files_below sees just the files of this run.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

/// Names of the regular files below a folder, relative to it, sorted.
inline std::vector<std::string> files_below(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), folder).string());
    }
    // Directory iteration has no fixed order; sorting lets callers compare lists directly.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace lsc::testing
