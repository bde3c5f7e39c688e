/*
 * Turns 8-bit RGB and grey images and grids of doubles into complete PNG, JPEG or TIFF files in
 * memory, and saves them. The write functions encode the whole file first and then hand the bytes
 * to save_file, so an encoding error is thrown before anything is saved. The general and direct
 * encoders pick the format from the path's extension; the RGB and grey overloads end in one shared
 * pixel encoder per format, which takes a bare pointer, the size and a channel count. Errors
 * inside libjpeg and libtiff are recorded as text by callbacks and become an LscError only once
 * control is back in C++ code.
 */
#include "imaging/writers.h"

#include <isa-l/igzip_lib.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <tiffio.h>

#include <algorithm>
#include <type_traits>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/safe_write.h"

namespace lsc::pc_image {
namespace {

constexpr const char* kStage = "Saving images";

// Error text of a C library, kept in a fixed buffer so that recording it can
// neither allocate nor throw inside the library's callbacks.
struct ErrorText {
    char text[256] = "";
    void set(const char* msg) {
        // Passing msg as an argument and not as the format keeps a percent sign in it from being
        // interpreted. Text over 255 characters is cut, and the result is always terminated.
        std::snprintf(text, sizeof text, "%s", msg ? msg : "unknown error");
    }
};

// Being noreturn lets format_for_path end in a call to it without a return value.
[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw LscError(kStage, path, reason);
}

void check_not_empty(const std::string& path, std::size_t H, std::size_t W) {
    if (H == 0 || W == 0) fail(path, "image is empty (" + std::to_string(H) + " x " +
                                         std::to_string(W) + ")");
    // 2^31 - 1 is the largest width or height a PNG header may hold. It also means the later casts
    // of H and W to 32 bits lose nothing.
    if (H > 0x7fffffffu || W > 0x7fffffffu) fail(path, "image is too large to encode");
}

// ---------------------------------------------------------------- PNG

// The PNG is assembled here: signature, IHDR, the optional tRNS and pHYs, the
// filtered rows deflated in one piece into a zlib stream cut into IDAT chunks,
// and IEND. Level 1 deflates with ISA-L's igzip (its level 2), the others with
// libdeflate. Chunk CRCs are libdeflate's CRC-32.

constexpr std::size_t kIdatChunk = std::size_t(1) << 20;

// Most significant byte first, as PNG stores its integers: 1000 (0x3E8) is appended as 0, 0, 3,
// 232.
void put_u32(Bytes& out, std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                               std::uint8_t(v)};
    out.insert(out.end(), b, b + 4);
}

// Appends length, type, data and CRC. The length counts the data alone, while the CRC covers the
// type as well, hence n + 4. The start is kept as an index because the inserts may move the
// buffer. data may be null when n is 0, as for IEND.
void put_chunk(Bytes& out, const char type[4], const std::uint8_t* data, std::size_t n) {
    put_u32(out, std::uint32_t(n));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (n > 0) out.insert(out.end(), data, data + n);
    put_u32(out, libdeflate_crc32(0, out.data() + start, n + 4));
}

// Predicts from left (a), above (b) and upper left (c) by taking whichever is nearest to a + b -
// c. Ties must go to a, then b, then c, because the decoder repeats the same choice. For a = 10, b
// = 20, c = 12, p is 18 and the differences are 8, 2 and 6, so the result is 20.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    return std::uint8_t(pb <= pc ? b : c);
}

// One row filtered with `type` (0 None .. 4 Paeth) into out; prev is the row above
// (nullptr for the first row), bpp the bytes per pixel.
void filter_row(int type, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                std::size_t bpp, std::uint8_t* out) {
    // Neighbours outside the image count as 0. The three helpers read the unfiltered rows, so out
    // must not overlap row or prev.
    auto up = [&](std::size_t i) -> int { return prev ? prev[i] : 0; };
    auto left = [&](std::size_t i) -> int { return i >= bpp ? row[i - bpp] : 0; };
    auto upleft = [&](std::size_t i) -> int { return prev && i >= bpp ? prev[i - bpp] : 0; };
    switch (type) {
        case 0: std::memcpy(out, row, n); break;
        case 1:
            // Differences wrap modulo 256, and the decoder undoes them with the same wrap: 3 - 5
            // is stored as 254.
            for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(row[i] - left(i));
            break;
        case 2:
            if (!prev) {
                std::memcpy(out, row, n);
            } else {
                for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(row[i] - prev[i]);
            }
            break;
        case 3:
            // The helpers return int so that the sum keeps its ninth bit: 200 + 101 halves to 150,
            // where an 8-bit sum would already have wrapped to 45.
            for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(row[i] - ((left(i) + up(i)) >> 1));
            break;
        default:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = std::uint8_t(row[i] - paeth(left(i), up(i), upleft(i)));
            }
            break;
    }
}

// Sum of the filtered bytes taken as signed values: the usual per-row choice.
std::uint64_t filter_cost(const std::uint8_t* f, std::size_t n) {
    std::uint64_t s = 0;
    // A byte of 128 or more stands for a negative difference: 255 costs 1 and 128 costs 128. Small
    // differences of either sign are therefore cheap.
    for (std::size_t i = 0; i < n; ++i) s += std::uint64_t(f[i] < 128 ? f[i] : 256 - f[i]);
    return s;
}

// Filter byte and filtered bytes of every row, in the layout the zlib stream
// holds. Every byte is written below, so the buffer starts uninitialised.
struct FilteredRows {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// Each row takes one filter byte and then stride bytes. A 2 x 3 RGB image has a stride of 9, so
// the buffer is 20 bytes and row 1 starts at offset 10. Filters read neighbours from pixels and
// not from the output, so no row depends on the filter chosen for another.
FilteredRows filter_rows(const std::uint8_t* pixels, std::size_t H, std::size_t W, int channels,
                         int level, PngFilter filter) {
    const std::size_t stride = W * std::size_t(channels);
    FilteredRows filtered{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[H * (stride + 1)]),
                          H * (stride + 1)};
    std::uint8_t* const out = filtered.bytes.get();
    // At level 0 this stays 0 (None) whatever filter was asked for, since filtering gains nothing
    // when the bytes are only stored. The value -1 means choosing per row.
    int fixed = 0;
    if (level > 0) {
        switch (filter) {
            case PngFilter::None: fixed = 0; break;
            case PngFilter::Sub: fixed = 1; break;
            case PngFilter::Up: fixed = 2; break;
            case PngFilter::Paeth: fixed = 4; break;
            case PngFilter::Adaptive: fixed = -1; break;
        }
    }
    std::vector<std::uint8_t> trial(fixed < 0 ? stride : 0);
    for (std::size_t r = 0; r < H; ++r) {
        const std::uint8_t* row = pixels + r * stride;
        const std::uint8_t* prev = r > 0 ? row - stride : nullptr;
        std::uint8_t* dst = out + r * (stride + 1);
        if (fixed >= 0) {
            dst[0] = std::uint8_t(fixed);
            filter_row(fixed, row, prev, stride, std::size_t(channels), dst + 1);
            continue;
        }
        // Starting at the largest value makes type 0 always accepted, so dst is filled in every
        // case. The strict comparison below gives a tie to the lower type.
        std::uint64_t best = ~std::uint64_t(0);
        for (int type = 0; type <= 4; ++type) {
            filter_row(type, row, prev, stride, std::size_t(channels), trial.data());
            const std::uint64_t cost = filter_cost(trial.data(), stride);
            if (cost < best) {
                best = cost;
                dst[0] = std::uint8_t(type);
                std::memcpy(dst + 1, trial.data(), stride);
            }
        }
    }
    return filtered;
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The rows as one zlib stream by igzip at its level 2. On the thirteen
// compressed images of a 1M-vertex scan (122 MB of filtered rows) it took
// 0.34 s for 53.1 MB, libdeflate's level 1 0.72 s for 51.3 MB. Returns no
// bytes when igzip cannot finish within its buffer; the caller then uses
// libdeflate.
std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t> deflate_fast(const FilteredRows& rows) {
    // The empty result makes encode_png_pixels fall back to libdeflate, which takes a size_t
    // length.
    if (rows.size > 0xFFFFFFFFu - 65536) return {nullptr, 0};  // igzip counts in 32 bits
    // Stored blocks need 5 bytes a 64 KiB block; the rest is headroom.
    const std::size_t room = rows.size + rows.size / 4096 + 2 * ISAL_DEF_MAX_HDR_SIZE + 4096;
    // Allocated with new[] and not make_unique, which would first zero a buffer as large as the
    // whole image.
    std::unique_ptr<std::uint8_t[]> z(new std::uint8_t[room]);
    const std::unique_ptr<std::uint8_t[]> level_buf(new std::uint8_t[ISAL_DEF_LVL2_DEFAULT]);
    // Every field zero first: the initialiser leaves some (the window size
    // among them) as they are, and stray values there change the bytes written.
    isal_zstream stream{};
    isal_deflate_stateless_init(&stream);
    stream.level = 2;
    // The stream only borrows this buffer, so level_buf has to live until the deflate call has
    // returned.
    stream.level_buf = level_buf.get();
    stream.level_buf_size = ISAL_DEF_LVL2_DEFAULT;
    // Makes igzip write the zlib header and checksum around the deflate data, which is the form
    // IDAT needs and the one libdeflate_zlib_compress gives on the other path.
    stream.gzip_flag = IGZIP_ZLIB;
    stream.flush = NO_FLUSH;
    stream.end_of_stream = 1;
    stream.next_in = rows.bytes.get();
    stream.avail_in = static_cast<std::uint32_t>(rows.size);
    stream.next_out = z.get();
    // room can pass 32 bits even though rows.size cannot: near 4 GiB the term rows.size / 4096
    // alone is about a million, more than the 65536 kept free by the check above. A plain cast
    // would wrap to a tiny buffer size.
    stream.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room, 0xFFFFFFFFu));
    // Unread input would mean a truncated image, so it counts as failure just like an error code.
    if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) return {nullptr, 0};
    return {std::move(z), stream.total_out};
}

// `owner`, when given, holds the pixels and is emptied once they are filtered.
Bytes encode_png_pixels(const std::string& path, const std::uint8_t* pixels, std::size_t H,
                        std::size_t W, int channels, const PngOptions& options,
                        std::vector<std::uint8_t>* owner = nullptr) {
    check_not_empty(path, H, W);
    const int level = std::clamp(options.level, 0, 9);
    const FilteredRows rows = filter_rows(pixels, H, W, channels, level, options.filter);
    // Swapping with an empty vector releases the memory, where clear() would keep the capacity.
    // The caller's image is thus gone before the compressor's buffers are allocated. From here on
    // pixels may dangle and must not be read.
    if (owner != nullptr) std::vector<std::uint8_t>().swap(*owner);

    std::unique_ptr<std::uint8_t[]> z;  // left uninitialised
    std::size_t zn = 0;
    if (level == 1) {
        std::tie(z, zn) = deflate_fast(rows);
    }
    // Reached with zn at 0 for each level other than 1, and for level 1 when deflate_fast gave up.
    // A finished zlib stream is never empty, so 0 can serve as the mark.
    if (zn == 0) {
        std::unique_ptr<libdeflate_compressor, CompressorFree> comp(
            libdeflate_alloc_compressor(level));
        if (!comp) fail(path, "PNG encoding failed: cannot start the compressor");
        const std::size_t bound = libdeflate_zlib_compress_bound(comp.get(), rows.size);
        z.reset(new std::uint8_t[bound]);
        zn = libdeflate_zlib_compress(comp.get(), rows.bytes.get(), rows.size, z.get(), bound);
        if (zn == 0) fail(path, "PNG encoding failed: the compressed rows do not fit their bound");
    }

    static const std::uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    Bytes out(kSignature, kSignature + 8);
    // Each chunk adds 12 bytes of length, type and CRC, counted here for the IDAT chunks. The 128
    // covers the rest, at most 84 bytes: signature 8, IHDR 25, tRNS 18, pHYs 21 and IEND 12.
    out.reserve(zn + 128 + 12 * (zn / kIdatChunk + 1));

    Bytes ihdr;
    put_u32(ihdr, std::uint32_t(W));
    put_u32(ihdr, std::uint32_t(H));
    ihdr.push_back(8);                          // bit depth
    ihdr.push_back(channels == 3 ? 2 : 0);      // colour type: RGB or grey
    ihdr.insert(ihdr.end(), {0, 0, 0});         // deflate, adaptive filtering, no interlace
    put_chunk(out, "IHDR", ihdr.data(), ihdr.size());

    if (options.key) {
        Bytes trns;
        const int samples = channels == 3 ? 3 : 1;
        // tRNS holds 16-bit samples even for 8-bit images, so a zero high byte precedes each one:
        // the key (255, 0, 128) becomes 0, 255, 0, 0, 0, 128. The chunk has to come before the
        // first IDAT, as does pHYs.
        for (int i = 0; i < samples; ++i) trns.insert(trns.end(), {0, options.key_rgb[i]});
        put_chunk(out, "tRNS", trns.data(), trns.size());
    }
    if (options.dpi > 0) {
        // PNG counts pixels per metre, and an inch is 0.0254 m. Adding 0.5 rounds to nearest: 300
        // dpi gives 11811.02 and is stored as 11811.
        const auto per_metre = static_cast<std::uint32_t>(options.dpi / 0.0254 + 0.5);
        Bytes phys;
        put_u32(phys, per_metre);
        put_u32(phys, per_metre);
        phys.push_back(1);  // unit: metre
        put_chunk(out, "pHYs", phys.data(), phys.size());
    }
    // Decoders join the IDAT chunks back into one stream, so the cuts may fall anywhere, but no
    // other chunk may come between them. A stream of 2.5 MiB gives chunks of 1, 1 and 0.5 MiB.
    for (std::size_t at = 0; at < zn; at += kIdatChunk) {
        put_chunk(out, "IDAT", z.get() + at, std::min(kIdatChunk, zn - at));
    }
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
    // Must stay the first member: libjpeg knows only the address of mgr, and jpeg_on_error casts
    // it back to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    ErrorText error;
};

// libjpeg requires that error_exit does not return. The message is formatted while cinfo is still
// intact, and the jump then lands in jpeg_encode_raw, which destroys cinfo.
void jpeg_on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    err->error.set(buffer);
    std::longjmp(err->jump, 1);
}

// These two replace the default handlers, which print to stderr.
void jpeg_on_message(j_common_ptr, int) {}
void jpeg_on_output(j_common_ptr) {}

// Keeps to plain C data because longjmp runs no destructors: an object with a destructor living
// here across a libjpeg call would break that. The error text and the output pointer belong to the
// caller and so outlast the jump.
bool jpeg_encode_raw(JpegError* err, const std::uint8_t* pixels, std::uint32_t width,
                     std::uint32_t height, int channels, int quality, int dpi,
                     unsigned char** buffer, unsigned long* size) {
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = jpeg_on_error;
    err->mgr.emit_message = jpeg_on_message;
    err->mgr.output_message = jpeg_on_output;
    // Set before the first libjpeg call that may fail, as jpeg_on_error needs a valid target. It
    // returns 0 on the first pass and 1 after a jump.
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
    // Needs in_color_space to be set already. Quality, sampling factors and density must follow
    // it, since it resets them, and must precede jpeg_start_compress.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    for (int c = 0; c < cinfo.num_components; ++c) {  // 4:4:4, no chroma subsampling
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (dpi > 0) {
        cinfo.write_JFIF_header = TRUE;
        cinfo.density_unit = 1;  // dots per inch
        // The density field has 16 bits; without the cap 70000 would be stored as 4464.
        cinfo.X_density = static_cast<UINT16>(std::min(dpi, 65535));
        cinfo.Y_density = cinfo.X_density;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t(width) * std::size_t(channels);
    // jpeg_write_scanlines advances next_scanline itself, which is what moves this loop on.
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
    // The buffer comes from the C allocator and has no owner object, so it must also be freed when
    // the copy runs out of memory.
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

// pos can lie past the end after a seek, so that is tested first; the subtraction below would
// otherwise wrap. A read across the end returns just the bytes there are.
tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    if (m->pos >= m->data.size()) return 0;
    const auto n = std::min<std::uint64_t>(std::uint64_t(size), m->data.size() - m->pos);
    std::memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return tmsize_t(n);
}

// Overwrites in place or extends the file. A write after a seek past the end first grows data over
// the gap: with 100 bytes held and pos at 120, 10 more bytes give a size of 130. Capacity at least
// doubles when it runs out, so many small writes cause few copies.
tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    const std::uint64_t end = m->pos + std::uint64_t(size);
    try {
        if (end > m->data.size()) {
            if (end > m->data.capacity()) m->data.reserve(std::max<std::uint64_t>(end, 2 * m->data.capacity()));
            m->data.resize(end);
        }
    } catch (...) {
        // An exception must not pass through libtiff's C frames, so lack of memory is reported as
        // a failed write.
        return -1;
    }
    std::memcpy(m->data.data() + m->pos, buf, std::size_t(size));
    m->pos = end;
    return size;
}

// SEEK_SET leaves base at 0. The offset is unsigned, so a backward move arrives as a huge value
// and works by wrapping. Moving past the end is allowed and allocates nothing until tiff_write.
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = m->pos;
    if (whence == SEEK_END) base = m->data.size();
    m->pos = base + offset;
    return m->pos;
}

// Nothing to close, as the TiffMemory belongs to encode_tiff_rows, which still needs its data
// afterwards.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
// Returning 0 says that mapping is not available, so libtiff goes through the read callback.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMemory*>(user);
    char msg[200];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    char full[256];
    std::snprintf(full, sizeof full, "%s%s%s", module ? module : "", module ? ": " : "", msg);
    // Keeps the first message, since later ones are often mere consequences of it. The flag stays
    // set until encode_tiff_rows checks it after closing.
    if (!m->failed) m->error.set(full);
    m->failed = true;
    return 1;  // handled: nothing reaches libtiff's global handler
}

int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Asks row_at for rows 0 to H - 1 in order, stopping at the first failure. Each pointer has to
// stay valid only until the next call, which lets a caller convert rows into one reused buffer.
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
    // The default strip size is worked out from the width, bits and samples, so those fields must
    // be set first.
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
    // Closing may still write, and it returns no status. Errors raised there show up only in
    // mem.failed, so both the check and the move of mem.data have to come after it.
    TIFFClose(tif);
    if (!ok || mem.failed) {
        fail(path, std::string("TIFF encoding failed: ") +
                       (mem.error.text[0] ? mem.error.text : "cannot write the image"));
    }
    // A member is not moved implicitly on return; without std::move the whole file would be
    // copied.
    return std::move(mem.data);
}

Bytes encode_tiff_pixels(const std::string& path, const std::uint8_t* pixels, std::size_t H,
                         std::size_t W, int channels, int dpi) {
    const std::size_t stride = W * std::size_t(channels);
    return encode_tiff_rows(path, H, W, channels, 8, false, dpi,
                            [&](std::size_t r) -> const void* { return pixels + r * stride; });
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the cast to unsigned char.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Looks for the dot in the file name alone, so "run.2/scan" has no extension. "MAP.PNG" gives
// "png", and both "scan" and "scan." give an empty string.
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
    // Quotes the extension as the user typed it, not lowered. A non-empty ext proves the name has
    // a dot, so rfind finds one.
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
    // One row buffer serves the whole grid: the lambda overwrites it for each row, narrowing the
    // doubles to 32-bit floats, so memory grows by a single row and not by a second grid.
    std::vector<float> row(grid.W);
    return encode_tiff_rows(path, grid.H, grid.W, 1, 32, true, dpi,
                            [&](std::size_t r) -> const void* {
                                const double* src = grid.data.data() + r * grid.W;
                                for (std::size_t c = 0; c < grid.W; ++c) row[c] = float(src[c]);
                                return row.data();
                            });
}

namespace {

PngOptions general_png_options(const RgbKey& key) {
    PngOptions opt;
    if (key) {
        opt.key = true;
        std::copy(key->begin(), key->end(), opt.key_rgb);
    }
    return opt;
}

PngOptions general_png_options(const GreyKey& key) {
    PngOptions opt;
    if (key) {
        opt.key = true;
        // Only the first entry is set, as encode_png_pixels reads a single key sample for a grey
        // image.
        opt.key_rgb[0] = *key;
    }
    return opt;
}

// The general writer for an image the caller may (owned) or may not give up.
template <class Image, class Key>
Bytes encode_general_image(const std::string& path, const Image& image, const Key& key,
                           Image* owned) {
    // Only the PNG branch uses key and owned. JPEG and TIFF drop the colour key and leave the
    // image intact even when the caller gave it up; their dpi of 0 means no resolution is written.
    switch (format_for_path(path)) {
        case ImageFormat::Png:
            return encode_png_pixels(path, image.data.data(), image.H, image.W,
                                     std::is_same_v<Image, RgbImage> ? 3 : 1,
                                     general_png_options(key), owned ? &owned->data : nullptr);
        case ImageFormat::Jpeg: return encode_jpeg(path, image, kGeneralJpegQuality, 0);
        case ImageFormat::Tiff: return encode_tiff(path, image, 0);
    }
    // Not reached, as format_for_path returns one of the three formats or throws.
    return {};
}

}  // namespace

Bytes encode_general(const std::string& path, const RgbImage& image, const RgbKey& key) {
    // The image type is spelled out because nullptr gives the compiler nothing to deduce Image*
    // from.
    return encode_general_image<RgbImage>(path, image, key, nullptr);
}

Bytes encode_general(const std::string& path, const GreyImage& image, const GreyKey& key) {
    return encode_general_image<GreyImage>(path, image, key, nullptr);
}

// For a PNG path the pixels are released halfway through encoding, which lowers the peak memory.
// The caller's image then has no data, though its H and W are unchanged.
Bytes encode_general(const std::string& path, RgbImage&& image, const RgbKey& key) {
    return encode_general_image<RgbImage>(path, image, key, &image);
}

Bytes encode_general(const std::string& path, GreyImage&& image, const GreyKey& key) {
    return encode_general_image<GreyImage>(path, image, key, &image);
}

Bytes encode_direct(const std::string& path, const GreyImage& image, int dpi) {
    switch (format_for_path(path)) {
        case ImageFormat::Png: {
            PngOptions opt;
            // Level 0 stores the pixels without compressing them, trading file size for speed.
            // JPEG, by contrast, stays lossy on this path too.
            opt.level = 0;
            opt.filter = PngFilter::None;
            opt.dpi = dpi;
            return encode_png(path, image, opt);
        }
        case ImageFormat::Jpeg: return encode_jpeg(path, image, kDirectJpegQuality, dpi);
        case ImageFormat::Tiff: return encode_tiff(path, image, dpi);
    }
    return {};
}

void save_file(const std::string& path, const Bytes& bytes) {
    base::save_parts(path, {{bytes.data(), bytes.size()}}, kStage);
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
