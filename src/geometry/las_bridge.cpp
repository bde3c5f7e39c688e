/*
 * Loads a whole LAS or LAZ file into one buffer, checks its header and turns the stored 32-bit
 * integers into real coordinates. Bit 0x80 of the format byte picks the path: compressed records
 * go through las::decode_laz_xyz, plain ones are read straight from the buffer. Both paths finish
 * with integer * scale + offset per axis. The checks run in a fixed order, because the later reads
 * and allocations rely on the sizes proved by the earlier ones.
 */
#include "geometry/las_bridge.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "las/las_error.h"
#include "las/laz.h"

namespace lsc::pc_point::detail {

namespace {

// Copies through memcpy because header fields sit at unaligned offsets, such as the 16-bit record
// length at 105. There is no bounds check, so the caller must have proved that at + sizeof(T) lies
// within the buffer. Bytes are taken in host order, which matches LAS on a little-endian machine.
template <class T>
T get(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

}  // namespace

// Reads the header fields the coordinates need and checks them against the
// file before touching a record.
std::vector<double> las_coordinates(const std::string& path) {
    using las::FormatError;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open the file");
    const std::streamoff length = in.tellg();
    // A failed tellg gives -1, which becomes an empty buffer and is refused by the length check
    // below.
    std::vector<std::uint8_t> b(length > 0 ? static_cast<std::size_t>(length) : 0);
    in.seekg(0);
    if (!b.empty() && !in.read(reinterpret_cast<char*>(b.data()), length)) {
        throw std::runtime_error("cannot read the file");
    }
    // Covers every fixed offset read below except the 64-bit count at 247, which has its own
    // condition.
    if (b.size() < 227) throw FormatError("the file is shorter than a LAS header");
    if (std::memcmp(b.data(), "LASF", 4) != 0) throw FormatError("no LASF signature");
    const std::uint8_t minor = b[25];
    const std::uint16_t header_size = get<std::uint16_t>(b, 94);
    const std::uint64_t data_offset = get<std::uint32_t>(b, 96);
    const std::uint8_t format_byte = b[104];
    const std::uint16_t record_length = get<std::uint16_t>(b, 105);
    std::uint64_t count = get<std::uint32_t>(b, 107);
    if (header_size < 227 || header_size > b.size()) throw FormatError("bad header size");
    // header_size is already known to fit the file, so 375 bytes of header put the count at 247
    // within the buffer. A zero there keeps the 32-bit count.
    if (minor >= 4 && header_size >= 375) {
        const std::uint64_t count64 = get<std::uint64_t>(b, 247);
        if (count64 != 0) count = count64;
    }
    if (data_offset < header_size || data_offset > b.size()) {
        throw FormatError("the point data offset lies outside the file");
    }
    // For example, 0x83 gives format 3 with the compression bit set.
    const unsigned format = format_byte & 0x3f;
    // Indexed by point format. The least entry, 20, also keeps record_length from being zero in
    // the division below.
    static const std::uint16_t kMinLength[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    if (format > 10) throw FormatError("unknown point data format " + std::to_string(format));
    if (record_length < kMinLength[format]) {
        throw FormatError("record length " + std::to_string(record_length) +
                          " is shorter than point format " + std::to_string(format) + " needs");
    }
    double scale[3], offset[3];
    for (int k = 0; k < 3; ++k) {
        scale[k] = get<double>(b, 131 + 8 * k);
        offset[k] = get<double>(b, 155 + 8 * k);
        if (!(std::isfinite(scale[k]) && scale[k] != 0.0) || !std::isfinite(offset[k])) {
            throw FormatError("zero or non-finite scale or offset");
        }
    }
    if (format_byte & 0x80) {
        las::LazSource src;
        src.file = b.data();
        src.file_size = b.size();
        src.point_data_offset = data_offset;
        src.point_count = count;
        src.point_format = static_cast<std::uint8_t>(format);
        src.record_length = record_length;
        // Bounds the count by the file size before 3 * count is allocated.
        if (count > b.size()) throw FormatError("more points declared than the file can hold");
        std::vector<std::int32_t> xyz(3 * count);
        las::decode_laz_xyz(src, xyz.data());
        std::vector<double> out(3 * count);
        for (std::size_t i = 0; i < 3 * count; ++i) out[i] = xyz[i] * scale[i % 3] + offset[i % 3];
        return out;
    }
    // Dividing avoids the overflow that count * record_length could have. With 1000 bytes of point
    // data and 28-byte records, up to 35 points pass; leftover bytes are accepted.
    if (count > (b.size() - data_offset) / record_length) {
        throw FormatError("the header declares " + std::to_string(count) +
                          " points, more than the file holds");
    }
    std::vector<double> out(3 * count);
    const std::uint8_t* rec = b.data() + data_offset;
    for (std::uint64_t i = 0; i < count; ++i, rec += record_length) {
        for (int k = 0; k < 3; ++k) {
            std::int32_t v;
            std::memcpy(&v, rec + 4 * k, 4);
            out[3 * i + k] = v * scale[k] + offset[k];
        }
    }
    return out;
}

}  // namespace lsc::pc_point::detail
