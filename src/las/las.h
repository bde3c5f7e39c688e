// LAS point files (versions 1.0 to 1.4, point formats 0 to 10), read whole:
// the header, the variable-length records and the X/Y/Z of every point record.
//
// Only the coordinates go on; the rest of the header is parsed as far as it
// is needed to check that the file is sound. Compressed (LAZ) point data is
// handed to the LAZ decoder (las/laz.h). Every problem with the file is a
// FormatError saying what is wrong (without the path: callers add it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "las/laz.h"

namespace lsc::las {

/// Size in bytes of the fixed part of a record of point format 0..10, or 0
/// for an unknown format.
std::size_t point_format_size(unsigned format) noexcept;

/// One variable-length record (or, for LAS 1.4, extended one) of a file.
struct Vlr {
    std::string user_id;            ///< up to 16 characters, trailing NULs cut
    std::uint16_t record_id = 0;
    std::uint64_t payload_offset = 0;  ///< from the start of the file
    std::uint64_t payload_size = 0;
    bool extended = false;  ///< an EVLR (after the point data)
};

/// The public header block, checked against the size of the file it came from.
struct Header {
    std::uint8_t version_major = 1;
    std::uint8_t version_minor = 0;
    std::uint16_t header_size = 0;
    std::uint64_t point_data_offset = 0;
    std::uint32_t vlr_count = 0;
    std::uint8_t point_format = 0;   ///< 0..10, compression bits cleared
    std::uint8_t point_format_byte = 0;  ///< as stored, compression bits kept
    bool compressed = false;          ///< bit 0x80 or 0x40 of the format byte
    std::uint16_t record_length = 0;  ///< may exceed the format's size (extra bytes)
    std::uint64_t point_count = 0;    ///< the 64-bit count, or the legacy one when that is 0
    std::uint32_t legacy_point_count = 0;
    std::array<double, 3> scale{};
    std::array<double, 3> offset{};
    std::array<double, 3> min{};  ///< the header's bounds (as stored, unchecked)
    std::array<double, 3> max{};
    std::uint64_t evlr_offset = 0;  ///< LAS 1.4: start of the first EVLR
    std::uint32_t evlr_count = 0;
    std::vector<Vlr> vlrs;  ///< VLRs then EVLRs, in file order

    /// The VLR "laszip encoded"/22204, or nullptr.
    const Vlr* laszip_vlr() const noexcept;
};

/// Parses and checks the header and VLRs of a whole file held in memory.
/// Throws FormatError for: a wrong signature or version, a header size or
/// point-data offset beyond the file, a record length shorter than the point
/// format needs, an unknown point format, a zero or non-finite scale (or a
/// non-finite offset), VLRs that do not fit, and, for uncompressed data, more
/// points declared than the file holds. (Compressed data is checked by the
/// LAZ decoder, against its chunk table, before the points are allocated.)
Header parse_header(const std::uint8_t* data, std::size_t size);

/// The header and the stored X/Y/Z integers of every point, x y z per point
/// in record order.
struct LasPoints {
    Header header;
    std::vector<std::int32_t> xyz_int;

    std::size_t size() const noexcept { return xyz_int.size() / 3; }
};

/// Real coordinate of a stored integer: one multiply then one add in double.
inline double real_coordinate(std::int32_t stored, double scale, double offset) noexcept {
    const double scaled = static_cast<double>(stored) * scale;
    return scaled + offset;
}

/// Stored integers of a whole file held in memory (uncompressed or LAZ).
LasPoints read_las_ints(const std::uint8_t* data, std::size_t size);

/// Real coordinates of a whole file held in memory, N × 3 doubles (x y z per
/// point, record order). `header`, when given, receives the parsed header.
std::vector<double> read_las(const std::uint8_t* data, std::size_t size, Header* header = nullptr);

/// Where real coordinates go: called once with the point count, returns room
/// for 3 × that many doubles (x y z per point), e.g. a point cloud's own array.
using CoordinateSink = std::function<double*(std::size_t n_points)>;

/// Called with the point count a file's header declares, before any point is
/// decoded; it may throw to refuse the file. (A damaged file's count may lie:
/// the decoding finds that out later.)
using CountCheck = std::function<void(std::size_t n_points)>;

/// Real coordinates of a whole file held in memory, written where `sink` says.
Header read_las_into(const std::uint8_t* data, std::size_t size, const CoordinateSink& sink,
                     const CountCheck& before = {});

/// Reads the file at `path` whole and returns its stored integers. Throws
/// FormatError for bad content and for a file that cannot be read.
LasPoints read_las_ints_file(const std::filesystem::path& path);

/// Reads the file at `path` whole and returns the real coordinates of every
/// point, N × 3 doubles contiguous (x y z per point, record order).
std::vector<double> read_las_file(const std::filesystem::path& path, Header* header = nullptr);

/// Reads the file at `path` whole and writes the real coordinates of every
/// point where `sink` says; returns the header. The points are read only once
/// `before` has returned: a file it refuses is left unread.
Header read_las_file_into(const std::filesystem::path& path, const CoordinateSink& sink,
                          const CountCheck& before = {});

/// Turns stored integers (x y z per point) into real coordinates.
void to_real(const Header& header, const std::int32_t* xyz_int, std::size_t n_points, double* out);

/// The LAZ decoder's view of a compressed file described by `header`.
LazSource laz_source(const Header& header, const std::uint8_t* data, std::size_t size);

}  // namespace lsc::las
