// Damaged and inconsistent LAZ files: each fails with a FormatError that
// says what is wrong and, where it can, in which chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "las/las_error.h"
#include "las/laz.h"
#include "las/laz_arith.h"
#include "laz_fixtures.h"
#include "laz_writer.h"

namespace lsc::las {
namespace {

using testing::fixture;
using testing::read_file;

/// A fixture file with its source, which can be altered before decoding.
struct File {
    // The source holds pointers into bytes, so bytes must be declared, and thereby filled, first.
    // For the same reason a copied File would still refer to the buffer of the one it was copied
    // from.
    explicit File(const std::string& name) : bytes(read_file(fixture(name))), source(testing::source_of(bytes)) {}
    std::vector<std::uint8_t> bytes;
    LazSource source;

    void refresh() {  // after resizing bytes
        // The VLR's place is kept as an offset and must be worked out before source.file changes.
        // 0 can stand for "no VLR" because the file header occupies the start. The other positions
        // in the source are offsets already and need no update.
        const std::size_t vlr = source.laszip_vlr ? source.laszip_vlr - source.file : 0;
        source.file = bytes.data();
        source.file_size = bytes.size();
        if (vlr) source.laszip_vlr = bytes.data() + vlr;
    }
    // Gives write access to the VLR inside bytes; null when there is none. The cases below use
    // these places in it: the compressor at 0, the chunk size at 12, and from 34 the items, 6
    // bytes each, with type, size and version of 2 bytes apiece. So 34 + 4 is the first item's
    // version and 34 + 6 the second item's type.
    std::uint8_t* vlr() { return const_cast<std::uint8_t*>(source.laszip_vlr); }
    // The first 8 bytes of the point data hold the chunk table's position, so this has a meaning
    // only for files with chunks. memcpy is used because that position need not be aligned.
    std::uint64_t table_offset() const {
        std::uint64_t t;
        std::memcpy(&t, bytes.data() + source.point_data_offset, 8);
        return t;
    }

    using Entry = laz::testing::ChunkEntry;
    /// The chunk table's entries (points only for variable chunks).
    std::vector<Entry> chunk_table(bool variable) const {
        return laz::testing::read_chunk_table(bytes, table_offset(), variable);
    }
    /// Appends a new chunk table and points the point data's offset at it.
    void write_chunk_table(const std::vector<Entry>& entries, bool variable) {
        // Taken before the insert, as the old end of the file is where the new table begins. The
        // old table stays in place but nothing refers to it any more.
        const std::uint64_t at = bytes.size();
        const std::vector<std::uint8_t> table = laz::testing::encode_chunk_table(entries, variable);
        bytes.insert(bytes.end(), table.begin(), table.end());
        // Comes after the insert, which may move the buffer; refresh then repairs the source's
        // pointers for the same reason.
        std::memcpy(bytes.data() + source.point_data_offset, &at, 8);
        refresh();
    }
};

// Gives the first error met on the way through the check, the coordinate decoder and the full
// record decoder. The final text contains none of the expected messages, so a file that decodes
// fails its case.
std::string decode_error(const LazSource& s) {
    try {
        // Must run before the buffers are sized: for the case of a trillion points the coordinates
        // alone would take 12 TB.
        check_laz(s);
        std::vector<std::int32_t> xyz(3 * s.point_count);
        decode_laz_xyz(s, xyz.data());
        std::vector<std::uint8_t> records(s.point_count * s.record_length);
        decode_laz_records(s, records.data());
    } catch (const FormatError& e) {
        return e.what();
    }
    return "(no error)";
}

// One way to break a fixture. The damage may alter the file's bytes or only the source, where a
// changed point count or record length acts like a header that lies.
struct Case {
    const char* what;
    const char* file;
    std::function<void(File&)> damage;
    const char* message;  ///< part of the expected error
};

// Messages number the chunks from 1 while the table entries count from 0, so damage to t[1] is
// expected as an error in chunk 2.
TEST(LazBadInput, FailsWithAClearError) {
    const std::vector<Case> cases = {
        // Truncated files: the chunk table is gone, so the chunks are read in
        // turn until the data runs out.
        {"cut in the first chunk", "laz-perf/autzen_trim.laz",
         [](File& f) { f.bytes.resize(f.source.point_data_offset + 5000), f.refresh(); }, "chunk 1 (no chunk table)"},
        {"cut in the last chunk", "laz-perf/autzen_trim.laz",
         [](File& f) { f.bytes.resize(f.bytes.size() - 3000), f.refresh(); }, "chunk 3 (no chunk table)"},
        {"layered file cut short", "laspy/1_4_w_evlr.laz",
         [](File& f) { f.bytes.resize(f.bytes.size() - 2000), f.refresh(); }, "chunk 1 (no chunk table)"},
        {"single stream cut short", "laz-rs/point-version-1-point-wise.laz",
         [](File& f) { f.bytes.resize(f.bytes.size() / 2), f.refresh(); }, "point data: compressed data ends early"},
        {"cut before the point data", "laspy/simple.laz",
         [](File& f) { f.bytes.resize(f.source.point_data_offset + 4), f.refresh(); }, "too short"},

        // Corrupt chunk tables.
        {"chunk table count", "laz-perf/autzen_trim.laz",
         [](File& f) {
             const std::uint32_t count = 40000;
             // The table starts with a 4-byte version, then this 4-byte count, and the entries
             // follow from byte 8.
             std::memcpy(f.bytes.data() + f.table_offset() + 4, &count, 4);
         },
         "the chunk table lists 40000 chunks"},
        {"chunk table version", "laz-perf/autzen_trim.laz",
         [](File& f) { f.bytes[f.table_offset()] = 7; }, "unknown chunk table version 7"},
        {"chunk table entries", "laz-perf/autzen_trim.laz",
         [](File& f) { std::memset(f.bytes.data() + f.table_offset() + 8, 0xA5, 8); }, "chunk"},
        {"variable chunk points", "pdal/lone-star.copc.laz",
         [](File& f) {
             auto t = f.chunk_table(true);
             // The added points push the total over the header's count, which can be seen from the
             // table without decoding.
             t[3].points += 100;
             f.write_chunk_table(t, true);
         },
         "the chunk table gives it more points than the header holds"},

        // Chunks whose byte count lies.
        {"point-wise chunk shorter than its data", "laz-perf/autzen_trim.laz",
         [](File& f) {
             auto t = f.chunk_table(false);
             // The 5000 bytes move from the second chunk to the third, so the total stays right
             // and the table looks consistent. Only decoding the second chunk can bring the error
             // to light.
             t[1].bytes -= 5000;
             t[2].bytes += 5000;
             f.write_chunk_table(t, false);
         },
         "chunk 2 of 3: "},
        {"layered chunk shorter than its layers", "laspy/1_4_w_evlr.laz",
         [](File& f) {
             auto t = f.chunk_table(false);
             // The file has a single chunk. Its layers state their own sizes, and these no longer
             // fit in the smaller byte count.
             t[0].bytes -= 100;
             f.write_chunk_table(t, false);
         },
         "chunk 1 of 1: its layers"},
        {"chunk running into the table", "laz-perf/autzen_trim.laz",
         [](File& f) {
             auto t = f.chunk_table(false);
             // Large enough to carry the first chunk beyond the data that can belong to it, so the
             // byte count alone is grounds for refusal.
             t[0].bytes += 1000000;
             f.write_chunk_table(t, false);
         },
         "chunk 1 of 3: its byte count"},

        // Item lists that do not describe the records.
        {"item of another format", "laspy/simple.laz", [](File& f) { f.vlr()[34 + 6] = 8; },
         "does not match point format 3"},
        {"item version", "laspy/simple.laz", [](File& f) { f.vlr()[34 + 4] = 9; }, "unsupported LAZ item POINT10 v9"},
        {"item size", "laspy/simple.laz", [](File& f) { f.vlr()[34 + 2] = 21; }, "wrong size"},
        {"record length", "laspy/simple.laz", [](File& f) { f.source.record_length += 1; },
         "the LASzip items make 34-byte records, the header says 35"},
        {"layered items with the point-wise compressor", "laspy/1_4_w_evlr.laz",
         [](File& f) { f.vlr()[0] = 2; }, "unsupported LAZ item POINT14 v3 for compressor 2"},
        {"no LASzip VLR", "laspy/simple.laz", [](File& f) { f.source.laszip_vlr = nullptr; }, "no LASzip VLR"},
        {"format 4 without its wave packet item", "laspy/simple.laz", [](File& f) { f.source.point_format = 4; },
         "(POINT10 v2, GPSTIME11 v2, RGB12 v2) does not match point format 4"},
        {"unknown compressor", "laspy/simple.laz", [](File& f) { f.vlr()[0] = 9; }, "unknown LAZ compressor 9"},
        // A chunk size of 0 reads the table as one of variable-size chunks.
        {"chunk size 0 over a table of fixed-size chunks", "laspy/simple.laz",
         [](File& f) { std::memset(f.vlr() + 12, 0, 4); },
         "chunk 1 of 1: the chunk table gives it more points than the header holds"},
        {"chunk size 0, a chunk with too many points", "pdal/lone-star.copc.laz",
         [](File& f) {
             // Zeroes the chunk size, then damages the table as in the earlier variable-chunk
             // case: 0 has to lead to the same check of the point total.
             std::memset(f.vlr() + 12, 0, 4);
             auto t = f.chunk_table(true);
             t[3].points += 100;
             f.write_chunk_table(t, true);
         },
         "of 15: the chunk table gives it more points than the header holds"},
        {"chunk size 0, table cut short", "pdal/lone-star.copc.laz",
         [](File& f) {
             std::memset(f.vlr() + 12, 0, 4);
             // Keeps the version, the count and only 4 bytes of the entries, so the table is found
             // but cannot be read to its end.
             f.bytes.resize(f.table_offset() + 12);
             f.refresh();
         },
         "the chunk table"},
        {"chunk size 0, point-wise chunks without a table", "laz-perf/autzen_trim.laz",
         [](File& f) {
             std::memset(f.vlr() + 12, 0, 4);
             // An offset of all ones leads to no table. Chunks with a fixed number of points could
             // still be read in turn, as in the truncated files above, but here nothing else tells
             // where a chunk ends.
             std::memset(f.bytes.data() + f.source.point_data_offset, 0xFF, 8);
         },
         "variable-size chunks cannot be found without it"},
        {"variable point-wise chunks without a table", "laz-perf/autzen_trim.laz",
         [](File& f) {
             // A chunk size of all ones is the regular mark for variable-size chunks; it must end
             // in the same refusal as 0 does above.
             std::memset(f.vlr() + 12, 0xFF, 4);
             std::memset(f.bytes.data() + f.source.point_data_offset, 0xFF, 8);
         },
         "variable-size chunks cannot be found without it"},

        // Point counts the data cannot hold.
        {"one point more, fixed chunks", "laz-perf/autzen_trim.laz",
         [](File& f) { f.source.point_count += 1; }, "chunk 3 of 3: "},
        {"one point more, layered", "laspy/1_4_w_evlr.laz", [](File& f) { f.source.point_count += 1; },
         "chunk 1 of 1: it says it holds 1000 points, the chunk table says 1001"},
        {"one point more, single stream", "laz-rs/point-version-1-point-wise.laz",
         [](File& f) { f.source.point_count += 1; }, "point data: "},
        {"a trillion points", "laz-perf/autzen_trim.laz", [](File& f) { f.source.point_count = 1000000000000; },
         "the chunk table lists 3 chunks, but 1000000000000 points"},
        {"a trillion points, no table", "laz-rs/point-version-1-point-wise.laz",
         [](File& f) { f.source.point_count = 1000000000000; }, "far more than"},

        // Garbage after a valid header.
        {"garbage chunk data", "laz-perf/autzen_trim.laz",
         [](File& f) {
             // A fixed seed gives the same garbage on every run and platform, since the standard
             // defines the sequence of mt19937.
             std::mt19937 rng(1);
             // Leaves the table's offset (8 bytes), the next 20 bytes and the table itself intact.
             // The table still reads, so the error has to come from decoding the first chunk.
             for (std::size_t i = f.source.point_data_offset + 8 + 20; i < f.table_offset(); ++i)
                 f.bytes[i] = static_cast<std::uint8_t>(rng());
         },
         "chunk 1 of 3: "},
        {"garbage point data", "laz-rs/point10.laz",
         [](File& f) {
             std::mt19937 rng(2);
             // Starts at the point data itself and so overwrites the table's offset too, which is
             // why the message expects no chunk table.
             for (std::size_t i = f.source.point_data_offset; i < f.bytes.size(); ++i)
                 f.bytes[i] = static_cast<std::uint8_t>(rng());
         },
         "chunk 1 (no chunk table)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each case, so damage does not carry over. It also has to stay alive
        // during the decoding, as the source points into it.
        File f(c.file);
        c.damage(f);
        const std::string error = decode_error(f.source);
        EXPECT_NE(error.find(c.message), std::string::npos) << "error was: " << error;
    }
}

// These overloads allocate their own result and are called here without check_laz, so they have to
// refuse the count themselves. At 2^40 points the coordinates would need 12 TiB, and a failed
// allocation would throw something other than FormatError.
TEST(LazBadInput, OwningDecodersRefuseBeforeAllocating) {
    File f("laz-rs/point-version-1-point-wise.laz");
    f.source.point_count = 1ull << 40;
    EXPECT_THROW(decode_laz_xyz(f.source), FormatError);
    EXPECT_THROW(decode_laz_records(f.source), FormatError);
}

}  // namespace
}  // namespace lsc::las
