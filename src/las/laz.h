// LAZ decoding: the compressed point records of a LAZ file, back to the
// records (or just the stored X/Y/Z integers) of its uncompressed twin.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lsc::las {

/// What the decoder needs of a LAZ file; the LAS header reader fills it.
struct LazSource {
    const std::uint8_t* file = nullptr;  ///< the whole file, read into memory
    std::size_t file_size = 0;
    std::uint64_t point_data_offset = 0;  ///< header: offset to the point data
    std::uint64_t point_count = 0;        ///< header: number of point records
    std::uint8_t point_format = 0;        ///< 0..10, compression bits cleared
    std::uint16_t record_length = 0;      ///< header: bytes per point record
    /// Payload of the VLR with user id "laszip encoded" and record id 22204;
    /// nullptr when the file has none (then decoding fails).
    const std::uint8_t* laszip_vlr = nullptr;
    std::size_t laszip_vlr_size = 0;
};

/// Decodes every point record in full, in LAS layout, into `out`
/// (point_count × record_length bytes). Throws FormatError on bad input.
void decode_laz_records(const LazSource& source, std::uint8_t* out);

/// Decodes the stored X, Y, Z integers of every record into `out`
/// (3 × point_count values, x y z per point, in record order), skipping what
/// the coordinates do not depend on where the format allows. Throws
/// FormatError on bad input.
void decode_laz_xyz(const LazSource& source, std::int32_t* out);

}  // namespace lsc::las
