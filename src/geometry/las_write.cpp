/*
 * Builds a complete LAS file in memory and then writes it out in one go. las_bytes sizes a
 * zero-filled string for header and records, puts the header fields at their fixed offsets and
 * then fills one record per point, so whatever is not set stays zero. write_las calls it before
 * opening the file, so input that is rejected with an exception leaves an existing file untouched.
 */
#include "geometry/las_write.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace lsc::pc_point {

namespace {

// Overwrites bytes in place and never grows the string, so at + sizeof(T) must lie within it.
// Callers name T because it sets the field's width: header_size goes in as 16 bits at 94 and as 32
// bits at 96.
template <class T>
void put(std::string& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

}  // namespace

std::string las_bytes(const std::vector<Eigen::Vector3d>& points, const LasWriteOptions& o) {
    if (o.minor_version > 4) throw std::invalid_argument("LAS minor version must be 0..4");
    if (o.point_format > 1) throw std::invalid_argument("only point formats 0 and 1 are written");
    // With no variable-length records, the header size is also the offset of the first record,
    // hence its second use at 96.
    const std::uint16_t header_size = o.minor_version <= 2 ? 227 : o.minor_version == 3 ? 235 : 375;
    const std::uint16_t record_length = o.point_format == 0 ? 20 : 28;
    const std::uint64_t n = points.size();

    std::string b(header_size + n * record_length, '\0');
    std::memcpy(b.data(), "LASF", 4);
    b[24] = 1;
    b[25] = static_cast<char>(o.minor_version);
    const char software[] = "lithoscribe";
    std::memcpy(b.data() + 58, software, sizeof software - 1);
    put<std::uint16_t>(b, 90, 1);
    put<std::uint16_t>(b, 92, 2026);
    put<std::uint16_t>(b, 94, header_size);
    put<std::uint32_t>(b, 96, header_size);
    put<std::uint32_t>(b, 100, 0);
    b[104] = static_cast<char>(o.point_format);
    put<std::uint16_t>(b, 105, record_length);
    const auto legacy = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xffffffffu));
    put<std::uint32_t>(b, 107, legacy);
    put<std::uint32_t>(b, 111, legacy);  // all points are first returns
    for (int k = 0; k < 3; ++k) {
        put<double>(b, 131 + 8 * k, o.scale[k]);
        put<double>(b, 155 + 8 * k, o.offset[k]);
    }
    // Starting from the first point rather than zero keeps the origin out of the bounds of a cloud
    // that lies away from it.
    Eigen::Vector3d lo = Eigen::Vector3d::Zero(), hi = Eigen::Vector3d::Zero();
    if (n > 0) {
        lo = hi = points[0];
        for (const auto& p : points) {
            lo = lo.cwiseMin(p);
            hi = hi.cwiseMax(p);
        }
    }
    // Greatest and least alternate by axis: x at 179 and 187, y at 195 and 203, z at 211 and 219.
    for (int k = 0; k < 3; ++k) {
        put<double>(b, 179 + 16 * k, hi[k]);
        put<double>(b, 187 + 16 * k, lo[k]);
    }
    // Only the 375-byte header reaches these offsets; in a shorter one they would fall among the
    // records.
    if (o.minor_version == 4) {
        put<std::uint64_t>(b, 247, n);
        put<std::uint64_t>(b, 255, n);
    }

    char* rec = b.data() + header_size;
    for (const auto& p : points) {
        for (int k = 0; k < 3; ++k) {
            // With scale 0.001 and offset 0, 1.2346 becomes 1234.6, is stored as 1235 and reads
            // back as 1.235.
            const double s = std::round((p[k] - o.offset[k]) / o.scale[k]);
            // The negated test also catches NaN, for which both comparisons are false. It must
            // precede the cast, which is undefined for values out of range.
            if (!(s >= std::numeric_limits<std::int32_t>::min() &&
                  s <= std::numeric_limits<std::int32_t>::max())) {
                throw std::invalid_argument("a coordinate does not fit the LAS integers");
            }
            const auto v = static_cast<std::int32_t>(s);
            std::memcpy(rec + 4 * k, &v, 4);
        }
        // The return number is in the low three bits and the number of returns in the next three:
        // 1 + (1 << 3) = 9.
        rec[14] = 0x09;  // return 1 of 1
        rec[15] = 1;     // classification
        const std::uint16_t source = 1;
        std::memcpy(rec + 18, &source, 2);
        rec += record_length;
    }
    return b;
}

bool write_las(const std::string& path, const std::vector<Eigen::Vector3d>& points,
               const LasWriteOptions& options) {
    const std::string bytes = las_bytes(points, options);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If the open failed, the stream is already in a failed state, this writes nothing and the
    // result is false.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace lsc::pc_point
