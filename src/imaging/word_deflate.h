// Deflate (RFC 1951) encoder for arrays of 8-byte numbers, as stored in array
// archives.
//
// Floating-point rasters hardly compress by string matching: what repeats is a
// whole value (no-data runs, flat areas), a whole row (the x grid of the
// coordinate map), and the skewed distribution of the sign and exponent bytes.
// This encoder looks only for those: a value equal to the one before it or to
// the one a row above, extended value by value; everything else is Huffman-coded
// literals, or stored when that is smaller. It runs several times faster than
// general deflate at its fastest level and compresses such data about as well.
//
// A stream can be cut into pieces at any multiple of 8 bytes and the pieces
// encoded independently (on different cores): each piece ends on a byte
// boundary with a non-final empty stored block, only the last one ends the
// stream, and matches may reach back into the data before the piece.
#pragma once

#include <cstddef>

namespace lsc::pc_image {

/// Largest number of bytes deflate_words writes for `size` input bytes.
std::size_t deflate_words_bound(std::size_t size);

/// Deflates bytes [begin, end) of `data` into `out` (deflate_words_bound(end -
/// begin) bytes at least) as one piece of a raw deflate stream over data, and
/// returns the number of bytes written. `begin` must be a multiple of 8.
/// `row_bytes` is the length in bytes of one raster row (a multiple of 8), whose
/// repeats a row below are found; 0 when the data has no rows. When `last` is
/// set the piece ends the stream; otherwise it ends with an empty stored block.
std::size_t deflate_words(const unsigned char* data, std::size_t begin, std::size_t end,
                          std::size_t row_bytes, bool last, unsigned char* out);

}  // namespace lsc::pc_image
