// LAZ decoding: the compressed point records of a LAZ file, back to the
// records (or just the stored X/Y/Z integers) of its uncompressed twin.
//
// Supported: the LASzip VLR's compressors 1 (point-wise, one stream),
// 2 (point-wise in chunks) and 3 (layered chunks); fixed-size and variable-
// size chunks (a chunk size of 0 counts as variable); the chunk table found
// through the offset at the start of the point data, or, when that offset was
// never filled in (-1), through the last eight bytes of the file; files whose
// chunk table is missing altogether are read chunk after chunk. Items: those
// of the item table in laz_items.cpp, which covers point formats 0-5 with the
// point-wise compressors, 6-10 with the layered one, and extra bytes.
//
// Memory: the caller allocates the output from the header's point count.
// Call check_laz first: it validates the VLR, the chunk table and the point
// count against the compressed data (every chunk's points must fit in its
// bytes at the densest rate the coder can reach), so an absurd point count
// is refused before anything is allocated. The decode functions call it too.
//
// Work: files with more than one chunk are decoded on all cores, chunk by
// chunk. Errors are FormatErrors naming the chunk where that is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

/// Checks that `source` describes a LAZ file this decoder can read and that
/// its point count is consistent with its compressed data; throws
/// FormatError otherwise. Cheap: reads the VLR and the chunk table only.
void check_laz(const LazSource& source);

/// Decodes every point record in full, in LAS layout, into `out`
/// (point_count × record_length bytes). Throws FormatError on bad input.
void decode_laz_records(const LazSource& source, std::uint8_t* out);

/// Decodes the stored X, Y, Z integers of every record into `out`
/// (3 × point_count values, x y z per point, in record order), skipping what
/// the coordinates do not depend on where the format allows (layered files).
/// Throws FormatError on bad input.
void decode_laz_xyz(const LazSource& source, std::int32_t* out);

/// The same two, allocating the result after check_laz has passed.
std::vector<std::uint8_t> decode_laz_records(const LazSource& source);
std::vector<std::int32_t> decode_laz_xyz(const LazSource& source);

/// Options for tests and benchmarks.
struct LazDecodeOptions {
    unsigned threads = 0;       ///< 0: one per core; 1: decode on the calling thread
    bool coords_only = true;    ///< xyz decoding only: skip layers coordinates do not need
};

/// decode_laz_xyz with explicit options.
void decode_laz_xyz(const LazSource& source, std::int32_t* out, const LazDecodeOptions& options);
/// decode_laz_records with an explicit thread count (0: one per core).
void decode_laz_records(const LazSource& source, std::uint8_t* out, unsigned threads);

}  // namespace lsc::las
