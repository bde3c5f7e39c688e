/*
 * Turns the bytes of a LAS or LAZ file into coordinates, either as raw integers or as doubles.
 * Control always passes through parse_header first: it tests offsets and counts against the file
 * size, and the readers below index the bytes on the strength of those tests. Uncompressed records
 * are then walked by their stride, while compressed ones go to the LAZ decoder through laz_source.
 * The path-based functions keep the file in memory in a FileBytes for just the length of the call,
 * so what they return holds file offsets but no pointers into the file.
 */
#include "las/las.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "base/parallel.h"
#include "base/regular_file.h"
#include "las/byte_order.h"
#include "las/las_error.h"

namespace lsc::las {

namespace {

constexpr std::size_t kLegacyHeaderSize = 227;  // LAS 1.0 to 1.2
constexpr std::size_t kHeaderSize14 = 375;  // LAS 1.4: + EVLRs and 64-bit counts
// Two reserved bytes, a 16-byte user id, a 2-byte record id, the payload length and a 32-byte
// description. The length takes 2 bytes here and 8 in an extended record, hence 54 and 60.
constexpr std::size_t kVlrHeaderSize = 54;
constexpr std::size_t kEvlrHeaderSize = 60;

// The text ends at the first NUL or, when the field is filled to its last byte, after n bytes;
// such a field has no terminator, so it can't be read as a C string.
std::string fixed_text(const std::uint8_t* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// Used for the values in error messages. %g keeps the text short whatever the magnitude, so 32
// bytes are enough, and it also prints infinities and NaN.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

constexpr const char* kAxis[3] = {"X", "Y", "Z"};

}  // namespace

// The index is the format number: format 3 gives 34 bytes, and 11 lies past the table and gives 0,
// which parse_header takes as an unknown format. These are minimum lengths, since a record may
// carry extra bytes after them.
std::size_t point_format_size(unsigned format) noexcept {
    constexpr std::size_t sizes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    return format < std::size(sizes) ? sizes[format] : 0;
}

// Finds the first ordinary record with both the id and the name; extended records are passed over.
// The pointer leads into vlrs, so it lasts only as long as that vector is neither changed nor
// destroyed.
const Vlr* Header::laszip_vlr() const noexcept {
    for (const Vlr& v : vlrs) {
        if (!v.extended && v.record_id == 22204 && v.user_id == "laszip encoded") return &v;
    }
    return nullptr;
}

// The checks run in the order in which later reads depend on them: four bytes for the signature,
// then 227 for the fixed fields, then the header's own size, and only after that the records it
// points to. Moving a read above its check could take it past the end of the data.
Header parse_header(const std::uint8_t* data, std::size_t size) {
    if (size == 0) throw FormatError("the file is empty");
    if (size < 4 || std::memcmp(data, "LASF", 4) != 0) {
        throw FormatError("not a LAS file: it does not start with \"LASF\"");
    }
    if (size < kLegacyHeaderSize) {
        throw FormatError("the file (" + std::to_string(size) +
                          " bytes) is too short for a LAS header (227 bytes)");
    }

    Header h;
    h.version_major = data[24];
    h.version_minor = data[25];
    if (h.version_major != 1 || h.version_minor > 4) {
        throw FormatError("unsupported LAS version " + std::to_string(h.version_major) + "." +
                          std::to_string(h.version_minor));
    }
    h.header_size = load<std::uint16_t>(data + 94);
    h.point_data_offset = load<std::uint32_t>(data + 96);
    h.vlr_count = load<std::uint32_t>(data + 100);
    h.point_format_byte = data[104];
    h.record_length = load<std::uint16_t>(data + 105);
    h.legacy_point_count = load<std::uint32_t>(data + 107);
    // Scales and offsets are stored as X, Y, Z triples, but the bounds come in pairs with the
    // maximum first: X max at 179, X min at 187, Y max at 195. The last one, Z min at 219, ends at
    // byte 227, the length already checked.
    for (int a = 0; a < 3; ++a) {
        h.scale[a] = load<double>(data + 131 + 8 * a);
        h.offset[a] = load<double>(data + 155 + 8 * a);
        h.max[a] = load<double>(data + 179 + 16 * a);
        h.min[a] = load<double>(data + 187 + 16 * a);
    }

    if (h.header_size < kLegacyHeaderSize) {
        throw FormatError("header size " + std::to_string(h.header_size) +
                          " is smaller than the 227 bytes of a LAS header");
    }
    if (h.header_size > size) {
        throw FormatError("header size " + std::to_string(h.header_size) +
                          " is beyond the end of the file (" + std::to_string(size) + " bytes)");
    }
    // Fields of later versions count only when the header is long enough to
    // hold them; a short 1.4 header falls back on the legacy count.
    if (h.version_minor >= 4 && h.header_size >= kHeaderSize14) {
        h.evlr_offset = load<std::uint64_t>(data + 235);
        h.evlr_count = load<std::uint32_t>(data + 243);
        const auto count64 = load<std::uint64_t>(data + 247);
        // A zero 64-bit count gives way to the 32-bit one, so a file that fills in only the legacy
        // field keeps its points.
        h.point_count = count64 != 0 ? count64 : h.legacy_point_count;
    } else {
        h.point_count = h.legacy_point_count;
    }

    // Besides rejecting overlap, this keeps the unsigned subtraction point_data_offset - pos below
    // from wrapping round.
    if (h.point_data_offset < h.header_size) {
        throw FormatError("point data offset " + std::to_string(h.point_data_offset) +
                          " lies inside the header (" + std::to_string(h.header_size) + " bytes)");
    }
    if (h.point_data_offset > size) {
        throw FormatError("point data offset " + std::to_string(h.point_data_offset) +
                          " is beyond the end of the file (" + std::to_string(size) + " bytes)");
    }

    // The top two bits mark compression and the low six hold the format: byte 131 (0x83) means
    // compressed format 3.
    h.compressed = (h.point_format_byte & 0xC0) != 0;
    h.point_format = h.point_format_byte & 0x3F;
    const std::size_t format_size = point_format_size(h.point_format);
    if (format_size == 0) {
        throw FormatError("unknown point format " + std::to_string(h.point_format));
    }
    // Longer records are accepted, and the readers step over the extra bytes. As the smallest
    // format has 20 bytes, this also rules out a zero record length, by which the point count
    // check divides.
    if (h.record_length < format_size) {
        throw FormatError("point record length " + std::to_string(h.record_length) +
                          " is shorter than the " + std::to_string(format_size) +
                          " bytes of point format " + std::to_string(h.point_format));
    }

    // Negative scales pass. The bounds in max and min are not examined, so they may hold any
    // value, NaN included.
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(h.scale[a])) {
            throw FormatError(std::string(kAxis[a]) + " scale factor is not finite (" +
                              number(h.scale[a]) + ")");
        }
        if (h.scale[a] == 0.0) throw FormatError(std::string(kAxis[a]) + " scale factor is zero");
        if (!std::isfinite(h.offset[a])) {
            throw FormatError(std::string(kAxis[a]) + " offset is not finite (" +
                              number(h.offset[a]) + ")");
        }
    }

    // VLRs lie between the header and the point data.
    std::uint64_t pos = h.header_size;
    // The declared count is capped by what the gap can hold, so a false one can't force a huge
    // allocation: with 1000 bytes between header and points, at most 18 entries are reserved.
    h.vlrs.reserve(std::min<std::uint64_t>(h.vlr_count, (h.point_data_offset - pos) / kVlrHeaderSize));
    for (std::uint32_t i = 0; i < h.vlr_count; ++i) {
        if (h.point_data_offset - pos < kVlrHeaderSize) {
            throw FormatError("variable-length record " + std::to_string(i + 1) + " of " +
                              std::to_string(h.vlr_count) + " runs into the point data");
        }
        Vlr v;
        v.user_id = fixed_text(data + pos + 2, 16);
        v.record_id = load<std::uint16_t>(data + pos + 18);
        v.payload_size = load<std::uint16_t>(data + pos + 20);
        // Only the payload's position, counted from the start of the file, is kept; nothing is
        // copied.
        v.payload_offset = pos + kVlrHeaderSize;
        // Comparing with the room left, rather than adding the size to the offset, can't overflow.
        // It also keeps pos at or below point_data_offset for the next round.
        if (h.point_data_offset - v.payload_offset < v.payload_size) {
            throw FormatError("variable-length record " + std::to_string(i + 1) + " of " +
                              std::to_string(h.vlr_count) + " runs into the point data");
        }
        pos = v.payload_offset + v.payload_size;
        h.vlrs.push_back(std::move(v));
    }

    // Where the point data ends: at the first EVLR, or at the end of the file.
    std::uint64_t data_end = size;
    // An EVLR count with no start given is taken as no EVLRs.
    if (h.evlr_count > 0 && h.evlr_offset != 0) {
        // A start equal to the file size passes here, but the first record then fails the 60-byte
        // test below.
        if (h.evlr_offset < h.point_data_offset || h.evlr_offset > size) {
            throw FormatError("extended variable-length records start at " +
                              std::to_string(h.evlr_offset) + ", outside the point data end (" +
                              std::to_string(h.point_data_offset) + " to " +
                              std::to_string(size) + ")");
        }
        data_end = h.evlr_offset;
        pos = h.evlr_offset;
        // No space is reserved from evlr_count. The list grows only after a record has been found
        // to lie within the file, which bounds it by the file size.
        for (std::uint32_t i = 0; i < h.evlr_count; ++i) {
            if (size - pos < kEvlrHeaderSize) {
                throw FormatError("extended variable-length record " + std::to_string(i + 1) +
                                  " of " + std::to_string(h.evlr_count) +
                                  " runs past the end of the file");
            }
            Vlr v;
            v.extended = true;
            v.user_id = fixed_text(data + pos + 2, 16);
            v.record_id = load<std::uint16_t>(data + pos + 18);
            v.payload_size = load<std::uint64_t>(data + pos + 20);
            v.payload_offset = pos + kEvlrHeaderSize;
            // The size is a full 64-bit value from the file, so offset plus size could wrap to a
            // small number and pass; the subtraction can't.
            if (size - v.payload_offset < v.payload_size) {
                throw FormatError("extended variable-length record " + std::to_string(i + 1) +
                                  " of " + std::to_string(h.evlr_count) +
                                  " runs past the end of the file");
            }
            pos = v.payload_offset + v.payload_size;
            h.vlrs.push_back(std::move(v));
        }
    }

    // Compressed data is checked against its chunk table by the LAZ decoder
    // (check_laz) before anything is allocated for it.
    if (!h.compressed) {
        // Whole records only: 1000 bytes at 34 each hold 29, and the 14 left over are ignored.
        // Declaring fewer points than fit is accepted.
        const std::uint64_t fits = (data_end - h.point_data_offset) / h.record_length;
        if (h.point_count > fits) {
            throw FormatError("the header declares " + std::to_string(h.point_count) +
                              " points but the file holds only " + std::to_string(fits) +
                              " records of " + std::to_string(h.record_length) + " bytes");
        }
    }
    return h;
}

// Gathers pointers into data without copying, so the file bytes must outlive the result. Without a
// laszip record the two laszip fields keep their defaults, and it is left to the decoder to deal
// with that.
LazSource laz_source(const Header& header, const std::uint8_t* data, std::size_t size) {
    LazSource s;
    s.file = data;
    s.file_size = size;
    s.point_data_offset = header.point_data_offset;
    s.point_count = header.point_count;
    s.point_format = header.point_format;
    s.record_length = header.record_length;
    if (const Vlr* v = header.laszip_vlr()) {
        s.laszip_vlr = data + v->payload_offset;
        s.laszip_vlr_size = static_cast<std::size_t>(v->payload_size);
    }
    return s;
}

// Gives the stored integers with no scale or offset applied, three per point in X, Y, Z order.
LasPoints read_las_ints(const std::uint8_t* data, std::size_t size) {
    LasPoints out;
    out.header = parse_header(data, size);
    const Header& h = out.header;
    if (h.compressed) {
        out.xyz_int = decode_laz_xyz(laz_source(h, data, size));  // checked, then allocated
        return out;
    }
    const std::size_t n = static_cast<std::size_t>(h.point_count);
    out.xyz_int.resize(3 * n);
    const std::uint8_t* p = data + h.point_data_offset;
    std::int32_t* q = out.xyz_int.data();
    // X, Y and Z are the first three 32-bit integers of a record in every format, so 12 bytes are
    // copied and the rest is stepped over. With 34-byte records, point 2 starts at byte 68.
    for (std::size_t i = 0; i < n; ++i, p += h.record_length, q += 3) std::memcpy(q, p, 12);
    return out;
}

// Each axis has its own scale and offset. The caller provides room for 3 * n_points doubles in
// out.
void to_real(const Header& h, const std::int32_t* xyz, std::size_t n_points, double* out) {
    const double sx = h.scale[0], sy = h.scale[1], sz = h.scale[2];
    const double ox = h.offset[0], oy = h.offset[1], oz = h.offset[2];
    for (std::size_t i = 0; i < n_points; ++i, xyz += 3, out += 3) {
        out[0] = real_coordinate(xyz[0], sx, ox);
        out[1] = real_coordinate(xyz[1], sy, oy);
        out[2] = real_coordinate(xyz[2], sz, oz);
    }
}

// `before` gets the point count once the header has passed and before any room is requested, so
// throwing from it stops the read early. `sink` is called once, with the number of points rather
// than of doubles, and must return room for three doubles per point.
Header read_las_into(const std::uint8_t* data, std::size_t size, const CoordinateSink& sink,
                     const CountCheck& before) {
    Header h = parse_header(data, size);
    const std::size_t n = static_cast<std::size_t>(h.point_count);
    if (before) before(n);
    if (h.compressed) {
        // Decoding finishes before the sink is called, so a decoding failure leaves the caller's
        // storage unrequested. The integers stay alive during the conversion, adding 12 bytes a
        // point to the 24 of the result.
        const std::vector<std::int32_t> ints = decode_laz_xyz(laz_source(h, data, size));
        to_real(h, ints.data(), n, sink(n));
        return h;
    }
    double* q = sink(n);
    // A caller's fresh array is first touched here (on huge pages when those
    // are wanted: see base::huge_pages_wanted).
    base::advise_huge_pages(q, 3 * n * sizeof(double));
    const double sx = h.scale[0], sy = h.scale[1], sz = h.scale[2];
    const double ox = h.offset[0], oy = h.offset[1], oz = h.offset[2];
    const std::size_t stride = h.record_length;
    const std::uint8_t* p = data + h.point_data_offset;
    // Converts straight from the file bytes, with no integer array in between. Records may start
    // at any byte offset, hence load instead of a pointer cast.
    for (std::size_t i = 0; i < n; ++i, p += stride, q += 3) {
        q[0] = real_coordinate(load<std::int32_t>(p), sx, ox);
        q[1] = real_coordinate(load<std::int32_t>(p + 4), sy, oy);
        q[2] = real_coordinate(load<std::int32_t>(p + 8), sz, oz);
    }
    return h;
}

namespace {

// Room in `out` (on huge pages when those are wanted).
CoordinateSink vector_sink(std::vector<double>& out) {
    // The lambda holds a reference, so `out` must outlive the sink. The pointer is taken after the
    // resize, which may move the storage.
    return [&out](std::size_t n) {
        base::assign_large(out, 3 * n, 0.0);
        return out.data();
    };
}

}  // namespace

std::vector<double> read_las(const std::uint8_t* data, std::size_t size, Header* header) {
    std::vector<double> out;
    Header h = read_las_into(data, size, vector_sink(out));
    // Reached only on success: after an exception the caller's header is unchanged. A null pointer
    // means the header isn't wanted.
    if (header) *header = std::move(h);
    return out;
}

namespace {

// The whole file in memory: mapped (no copy out of the page cache) and paged
// in at once, or on page_in(); read into a buffer where it cannot be mapped.
class FileBytes {
public:
    explicit FileBytes(const std::filesystem::path& path, bool page_in_now = true) {
        const base::RegularFile file(path.string());  // never waits on a pipe or device
        if (!file.ok()) throw FormatError(file.error());
        const int fd = file.fd();
        size_ = static_cast<std::size_t>(file.size());
        // mmap refuses a length of zero. An empty file keeps a null pointer and size 0, which
        // parse_header reports as empty.
        if (size_ == 0) return;
        // A mapping stays valid after its descriptor is closed, so `file` need not live beyond the
        // constructor.
        void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | (page_in_now ? MAP_POPULATE : 0), fd, 0);
        if (m != MAP_FAILED) {
            mapped_ = static_cast<const std::uint8_t*>(m);
            return;
        }
        buffer_.reset(new std::uint8_t[size_]);
        std::size_t done = 0;
        // A single read may return fewer bytes than asked for, so it is repeated from where the
        // last one stopped; one interrupted by a signal is simply retried.
        while (done < size_) {
            const ssize_t got = ::read(fd, buffer_.get() + done, size_ - done);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw FormatError(std::string("cannot read the file: ") + std::strerror(errno));
            }
            if (got == 0) break;  // shorter than it said: parse what is there
            done += static_cast<std::size_t>(got);
        }
        // Drops the unfilled tail from the size, so the parser's bounds checks work with the bytes
        // really read.
        size_ = done;
    }
    ~FileBytes() {
        // Needs the length that was mapped, so size_ must not change once mapped_ is set.
        if (mapped_) ::munmap(const_cast<std::uint8_t*>(mapped_), size_);
    }
    // A copy would unmap the same range a second time.
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    const std::uint8_t* data() const noexcept { return mapped_ ? mapped_ : buffer_.get(); }
    std::size_t size() const noexcept { return size_; }

    // Pages the mapped file in at once, as MAP_POPULATE does: a page fault a
    // page costs far more. Kernels before 5.14 only start reading it ahead.
    void page_in() const noexcept {
        // Nothing to do for an empty file or one already read into the buffer.
        if (!mapped_) return;
        void* m = const_cast<std::uint8_t*>(mapped_);
#ifdef MADV_POPULATE_READ
        // The macro may be missing when compiling, and the running kernel may refuse the request
        // even when it is there; both cases fall through to the read-ahead hint. That is only
        // advice, so its result is ignored and pages still arrive on first access.
        if (::madvise(m, size_, MADV_POPULATE_READ) == 0) return;
#endif
        ::madvise(m, size_, MADV_WILLNEED);
    }

private:
    // At most one of mapped_ and buffer_ is set; both are null for an empty file.
    const std::uint8_t* mapped_ = nullptr;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t size_ = 0;
};

}  // namespace

LasPoints read_las_ints_file(const std::filesystem::path& path) {
    const FileBytes f(path);
    return read_las_ints(f.data(), f.size());
}

std::vector<double> read_las_file(const std::filesystem::path& path, Header* header) {
    const FileBytes f(path);
    return read_las(f.data(), f.size(), header);
}

Header read_las_file_into(const std::filesystem::path& path, const CoordinateSink& sink,
                          const CountCheck& before) {
    // The points are paged in once `before` has taken their count: a file
    // refused there (too large for memory, say) is not read.
    const FileBytes f(path, false);
    // This wrapper is passed even when the caller gave no `before`, so the paging always happens.
    // Until then only the pages touched by parsing the header and its records are needed. If
    // `before` throws, page_in is skipped and the destructor of f unmaps the file.
    return read_las_into(f.data(), f.size(), sink, [&](std::size_t n_points) {
        if (before) before(n_points);
        f.page_in();
    });
}

}  // namespace lsc::las
