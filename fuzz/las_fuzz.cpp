// Fuzz target: the LAS header parser and reader on arbitrary bytes held in
// memory. Bad input must end in a FormatError, never a crash, a read outside
// the buffer, a hang or an allocation the input does not justify; what reads
// must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "las/las.h"
#include "las/las_error.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that a read past the end is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    lsc::las::Header header;
    try {
        header = lsc::las::parse_header(bytes.data(), bytes.size());
    } catch (const lsc::las::FormatError&) {
        return 0;
    }
    check(header.point_format <= 10);
    check(header.record_length >= lsc::las::point_format_size(header.point_format));
    check(header.point_data_offset >= header.header_size && header.point_data_offset <= size);
    if (!header.compressed) {
        check(header.point_count <= (size - header.point_data_offset) / header.record_length);
    }
    for (const lsc::las::Vlr& v : header.vlrs) {
        check(v.payload_offset <= size && v.payload_size <= size - v.payload_offset);
    }

    try {
        const lsc::las::LasPoints ints = lsc::las::read_las_ints(bytes.data(), bytes.size());
        check(ints.size() == header.point_count);
        const std::vector<double> xyz = lsc::las::read_las(bytes.data(), bytes.size());
        check(xyz.size() == ints.xyz_int.size());
        for (std::size_t i = 0; i < xyz.size(); ++i) {
            const int a = static_cast<int>(i % 3);
            const double want =
                lsc::las::real_coordinate(ints.xyz_int[i], header.scale[a], header.offset[a]);
            check(std::memcmp(&want, &xyz[i], sizeof want) == 0);
        }
    } catch (const lsc::las::FormatError&) {
        // Only compressed data can fail after the header has been accepted.
        check(header.compressed);
    }
    return 0;
}
