#include "imaging/writers.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>

#include "base/error.h"

namespace lsc::pc_image {
namespace {

constexpr const char* kStage = "Saving images";

// Error text of a C library, kept in a fixed buffer so that recording it can
// neither allocate nor throw inside the library's callbacks.
struct ErrorText {
    char text[256] = "";
    void set(const char* msg) {
        std::snprintf(text, sizeof text, "%s", msg ? msg : "unknown error");
    }
};

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw LscError(kStage, path, reason);
}

void check_not_empty(const std::string& path, std::size_t H, std::size_t W) {
    if (H == 0 || W == 0) fail(path, "image is empty (" + std::to_string(H) + " x " +
                                         std::to_string(W) + ")");
    if (H > 0x7fffffffu || W > 0x7fffffffu) fail(path, "image is too large to encode");
}

// ---------------------------------------------------------------- PNG

struct PngSink {
    Bytes* out;
    ErrorText error;
};

void png_on_error(png_structp png, png_const_charp msg) {
    static_cast<PngSink*>(png_get_error_ptr(png))->error.set(msg);
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (...) {
        failed = true;
    }
    if (failed) png_error(png, "out of memory");
}

void png_on_flush(png_structp) {}

int png_filter_flags(PngFilter filter) {
    switch (filter) {
        case PngFilter::None: return PNG_FILTER_NONE;
        case PngFilter::Sub: return PNG_FILTER_SUB;
        case PngFilter::Up: return PNG_FILTER_UP;
        case PngFilter::Paeth: return PNG_FILTER_PAETH;
        case PngFilter::Adaptive: return PNG_ALL_FILTERS;
    }
    return PNG_FILTER_NONE;
}

// Plain C-style body: no object with a destructor lives across setjmp.
bool png_encode_raw(PngSink* sink, const std::uint8_t* pixels, std::uint32_t width,
                    std::uint32_t height, int channels, const PngOptions* opt) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_on_error, png_on_warning);
    if (!png) {
        sink->error.set("cannot start the PNG encoder");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        sink->error.set("cannot start the PNG encoder");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, png_on_write, png_on_flush);
    // libpng refuses more than 1,000,000 pixels per side by default; a long frieze
    // at fine spacing goes beyond that, and the format allows up to 2^31 - 1.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, width, height, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, std::clamp(opt->level, 0, 9));
    if (opt->rle && opt->level > 0) png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE,
                   opt->level == 0 ? PNG_FILTER_NONE : png_filter_flags(opt->filter));
    if (opt->key) {
        png_color_16 colour{};
        colour.red = opt->key_rgb[0];
        colour.green = opt->key_rgb[1];
        colour.blue = opt->key_rgb[2];
        colour.gray = opt->key_rgb[0];
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    if (opt->dpi > 0) {
        const auto per_metre = static_cast<png_uint_32>(opt->dpi / 0.0254 + 0.5);
        png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    const std::size_t stride = std::size_t(width) * std::size_t(channels);
    for (std::uint32_t r = 0; r < height; ++r) png_write_row(png, pixels + r * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

Bytes encode_png_pixels(const std::string& path, const std::uint8_t* pixels, std::size_t H,
                        std::size_t W, int channels, const PngOptions& options) {
    check_not_empty(path, H, W);
    Bytes out;
    // A first guess of the output size keeps reallocations few.
    out.reserve(std::max<std::size_t>(4096, H * W * std::size_t(channels) / (options.level == 0 ? 1 : 3)));
    PngSink sink{&out, {}};
    if (!png_encode_raw(&sink, pixels, std::uint32_t(W), std::uint32_t(H), channels, &options)) {
        fail(path, std::string("PNG encoding failed: ") + sink.error.text);
    }
    return out;
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    ErrorText error;
};

void jpeg_on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    err->error.set(buffer);
    std::longjmp(err->jump, 1);
}

void jpeg_on_message(j_common_ptr, int) {}
void jpeg_on_output(j_common_ptr) {}

bool jpeg_encode_raw(JpegError* err, const std::uint8_t* pixels, std::uint32_t width,
                     std::uint32_t height, int channels, int quality, int dpi,
                     unsigned char** buffer, unsigned long* size) {
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = jpeg_on_error;
    err->mgr.emit_message = jpeg_on_message;
    err->mgr.output_message = jpeg_on_output;
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {  // 4:4:4, no chroma subsampling
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (dpi > 0) {
        cinfo.write_JFIF_header = TRUE;
        cinfo.density_unit = 1;  // dots per inch
        cinfo.X_density = static_cast<UINT16>(std::min(dpi, 65535));
        cinfo.Y_density = cinfo.X_density;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t(width) * std::size_t(channels);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

Bytes encode_jpeg_pixels(const std::string& path, const std::uint8_t* pixels, std::size_t H,
                         std::size_t W, int channels, int quality, int dpi) {
    check_not_empty(path, H, W);
    if (H > JPEG_MAX_DIMENSION || W > JPEG_MAX_DIMENSION) {
        fail(path, "JPEG cannot hold an image of " + std::to_string(H) + " x " +
                       std::to_string(W) + " pixels (at most " +
                       std::to_string(JPEG_MAX_DIMENSION) + " per side)");
    }
    JpegError err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool ok = jpeg_encode_raw(&err, pixels, std::uint32_t(W), std::uint32_t(H), channels,
                                    quality, dpi, &buffer, &size);
    if (!ok) {
        std::free(buffer);
        fail(path, std::string("JPEG encoding failed: ") + err.error.text);
    }
    Bytes out;
    try {
        out.assign(buffer, buffer + size);
    } catch (...) {
        std::free(buffer);
        throw;
    }
    std::free(buffer);
    return out;
}

// ---------------------------------------------------------------- TIFF

// A growable in-memory file for libtiff.
struct TiffMemory {
    Bytes data;
    std::uint64_t pos = 0;
    ErrorText error;
    bool failed = false;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    if (m->pos >= m->data.size()) return 0;
    const auto n = std::min<std::uint64_t>(std::uint64_t(size), m->data.size() - m->pos);
    std::memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return tmsize_t(n);
}

tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    const std::uint64_t end = m->pos + std::uint64_t(size);
    try {
        if (end > m->data.size()) {
            if (end > m->data.capacity()) m->data.reserve(std::max<std::uint64_t>(end, 2 * m->data.capacity()));
            m->data.resize(end);
        }
    } catch (...) {
        return -1;
    }
    std::memcpy(m->data.data() + m->pos, buf, std::size_t(size));
    m->pos = end;
    return size;
}

toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = m->pos;
    if (whence == SEEK_END) base = m->data.size();
    m->pos = base + offset;
    return m->pos;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMemory*>(user);
    char msg[200];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    char full[256];
    std::snprintf(full, sizeof full, "%s%s%s", module ? module : "", module ? ": " : "", msg);
    if (!m->failed) m->error.set(full);
    m->failed = true;
    return 1;  // handled: nothing reaches libtiff's global handler
}

int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Bytes encode_tiff_rows(const std::string& path, std::size_t H, std::size_t W, int channels,
                       int bits, bool floating, int dpi,
                       const std::function<const void*(std::size_t)>& row_at) {
    check_not_empty(path, H, W);
    TiffMemory mem;
    const std::uint64_t pixel_bytes = std::uint64_t(H) * W * channels * (bits / 8);
    mem.data.reserve(pixel_bytes + 4096);
    // Classic TIFF offsets are 32-bit: switch to BigTIFF well before the limit.
    const char* mode = pixel_bytes > (std::uint64_t(3) << 30) ? "w8" : "w";
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_on_error, &mem);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_on_warning, &mem);
    TIFF* tif = TIFFClientOpenExt(path.c_str(), mode, &mem, tiff_read, tiff_write, tiff_seek,
                                  tiff_close, tiff_size, tiff_map, tiff_unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (!tif) fail(path, std::string("TIFF encoding failed: ") + mem.error.text);

    bool ok = true;
    ok &= TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(W)) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(H)) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                       floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                       channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1;
    ok &= TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0)) == 1;
    if (dpi > 0) {
        ok &= TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(dpi)) == 1;
        ok &= TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(dpi)) == 1;
        ok &= TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) == 1;
    }
    for (std::size_t r = 0; ok && r < H; ++r) {
        ok = TIFFWriteScanline(tif, const_cast<void*>(row_at(r)), std::uint32_t(r), 0) == 1;
    }
    if (ok) ok = TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    if (!ok || mem.failed) {
        fail(path, std::string("TIFF encoding failed: ") +
                       (mem.error.text[0] ? mem.error.text : "cannot write the image"));
    }
    return std::move(mem.data);
}

Bytes encode_tiff_pixels(const std::string& path, const std::uint8_t* pixels, std::size_t H,
                         std::size_t W, int channels, int dpi) {
    const std::size_t stride = W * std::size_t(channels);
    return encode_tiff_rows(path, H, W, channels, 8, false, dpi,
                            [&](std::size_t r) -> const void* { return pixels + r * stride; });
}

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string path_extension(const std::string& path) {
    const std::string name = file_name_of(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    return lower(name.substr(dot + 1));
}

ImageFormat format_for_path(const std::string& path) {
    const std::string ext = path_extension(path);
    if (ext == "png") return ImageFormat::Png;
    if (ext == "jpg" || ext == "jpeg" || ext == "jpe") return ImageFormat::Jpeg;
    if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
    if (ext.empty()) fail(path, "no image encoder: the file name has no extension");
    const std::string name = file_name_of(path);
    fail(path, "no image encoder for the extension \"" + name.substr(name.rfind('.') + 1) +
                   "\" (known: png, jpg, jpeg, jpe, tif, tiff)");
}

Bytes encode_png(const std::string& path, const RgbImage& image, const PngOptions& options) {
    return encode_png_pixels(path, image.data.data(), image.H, image.W, 3, options);
}

Bytes encode_png(const std::string& path, const GreyImage& image, const PngOptions& options) {
    return encode_png_pixels(path, image.data.data(), image.H, image.W, 1, options);
}

Bytes encode_jpeg(const std::string& path, const RgbImage& image, int quality, int dpi) {
    return encode_jpeg_pixels(path, image.data.data(), image.H, image.W, 3, quality, dpi);
}

Bytes encode_jpeg(const std::string& path, const GreyImage& image, int quality, int dpi) {
    return encode_jpeg_pixels(path, image.data.data(), image.H, image.W, 1, quality, dpi);
}

Bytes encode_tiff(const std::string& path, const RgbImage& image, int dpi) {
    return encode_tiff_pixels(path, image.data.data(), image.H, image.W, 3, dpi);
}

Bytes encode_tiff(const std::string& path, const GreyImage& image, int dpi) {
    return encode_tiff_pixels(path, image.data.data(), image.H, image.W, 1, dpi);
}

Bytes encode_tiff(const std::string& path, const Grid& grid, int dpi) {
    std::vector<float> row(grid.W);
    return encode_tiff_rows(path, grid.H, grid.W, 1, 32, true, dpi,
                            [&](std::size_t r) -> const void* {
                                const double* src = grid.data.data() + r * grid.W;
                                for (std::size_t c = 0; c < grid.W; ++c) row[c] = float(src[c]);
                                return row.data();
                            });
}

Bytes encode_general(const std::string& path, const RgbImage& image, const RgbKey& key) {
    switch (format_for_path(path)) {
        case ImageFormat::Png: {
            PngOptions opt;
            if (key) {
                opt.key = true;
                std::copy(key->begin(), key->end(), opt.key_rgb);
            }
            return encode_png(path, image, opt);
        }
        case ImageFormat::Jpeg: return encode_jpeg(path, image, kGeneralJpegQuality, 0);
        case ImageFormat::Tiff: return encode_tiff(path, image, 0);
    }
    return {};
}

Bytes encode_general(const std::string& path, const GreyImage& image, const GreyKey& key) {
    switch (format_for_path(path)) {
        case ImageFormat::Png: {
            PngOptions opt;
            if (key) {
                opt.key = true;
                opt.key_rgb[0] = *key;
            }
            return encode_png(path, image, opt);
        }
        case ImageFormat::Jpeg: return encode_jpeg(path, image, kGeneralJpegQuality, 0);
        case ImageFormat::Tiff: return encode_tiff(path, image, 0);
    }
    return {};
}

Bytes encode_direct(const std::string& path, const GreyImage& image, int dpi) {
    switch (format_for_path(path)) {
        case ImageFormat::Png: {
            PngOptions opt;
            opt.level = 0;
            opt.filter = PngFilter::None;
            opt.rle = false;
            opt.dpi = dpi;
            return encode_png(path, image, opt);
        }
        case ImageFormat::Jpeg: return encode_jpeg(path, image, kDirectJpegQuality, dpi);
        case ImageFormat::Tiff: return encode_tiff(path, image, dpi);
    }
    return {};
}

namespace {

void append_base36(std::string& out, unsigned long long v) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
        v /= 36;
    } while (v > 0);
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

std::string temp_path_beside(const std::string& path) {
    static std::atomic<unsigned long long> counter{0};
    const auto slash = path.rfind('/');
    std::string temp = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    temp += ".lsc-";
    append_base36(temp, static_cast<unsigned long long>(::getpid()));
    temp.push_back('-');
    append_base36(temp, counter.fetch_add(1));
    return temp;
}

void save_file(const std::string& path, const Bytes& bytes) {
    if (file_name_of(path).empty()) fail(path, "the path names no file");

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temp_path_beside(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    auto error_text = [] { return std::error_code(errno, std::generic_category()).message(); };
    if (fd < 0) fail(path, "cannot create the file: " + error_text());

    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    std::string problem;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            problem = "cannot write the file: " + error_text();
            break;
        }
        p += n;
        left -= std::size_t(n);
    }
    if (::close(fd) != 0 && problem.empty()) problem = "cannot write the file: " + error_text();
    if (problem.empty() && std::rename(temp.c_str(), path.c_str()) != 0) {
        problem = "cannot replace the file: " + error_text();
    }
    if (!problem.empty()) {
        ::unlink(temp.c_str());
        fail(path, problem);
    }
}

void write_image(const std::string& path, const RgbImage& image, const RgbKey& key) {
    save_file(path, encode_general(path, image, key));
}

void write_image(const std::string& path, const GreyImage& image, const GreyKey& key) {
    save_file(path, encode_general(path, image, key));
}

void write_tiff(const std::string& path, const RgbImage& image, int dpi) {
    save_file(path, encode_tiff(path, image, dpi));
}

void write_tiff(const std::string& path, const GreyImage& image, int dpi) {
    save_file(path, encode_tiff(path, image, dpi));
}

void write_tiff(const std::string& path, const Grid& grid, int dpi) {
    save_file(path, encode_tiff(path, grid, dpi));
}

void write_direct(const std::string& path, const GreyImage& image, int dpi) {
    save_file(path, encode_direct(path, image, dpi));
}

}  // namespace lsc::pc_image
