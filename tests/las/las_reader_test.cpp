// The LAS reader against published files and their expected values, and
// against broken headers built in memory.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "las/las.h"
#include "las/las_error.h"
#include "las/mini_json.h"
#include "las/las_writer.h"
#include "las/laz_fixtures.h"

namespace fs = std::filesystem;
using lsc::las::FormatError;
using lsc::test::LasSpec;
using lsc::test::make_las;

namespace {

// LSC_SHARED_FIXTURES_DIR has to reach the compiler as a string literal; the names in
// EXPECTED.json are paths relative to this directory.
const fs::path kLasDir = fs::path(LSC_SHARED_FIXTURES_DIR) / "las";

std::vector<std::uint8_t> slurp(const fs::path& p) { return lsc::las::testing::read_file(p.string()); }

// The published files' expected values (definitions at the top of the file).
lsc::test::Json load_expected() {
    // A file that cannot be opened gives no error here: the stream just yields no text, so the
    // empty check below catches a missing file and an empty one alike.
    std::ifstream in(kLasDir / "EXPECTED.json");
    std::stringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    if (json.empty()) throw std::runtime_error("missing " + (kLasDir / "EXPECTED.json").string());
    return lsc::test::JsonParser(json).parse();
}


// Zero-padded lower-case hex, so that it compares as text with the hashes in EXPECTED.json: 255
// gives "00000000000000ff". The buffer holds 16 digits and the terminating zero.
std::string hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The error text of reading `bytes`, or "" when it reads.
std::string read_error(const std::vector<std::uint8_t>& bytes) {
    // Only FormatError is turned into text. Any other exception, such as a failed allocation,
    // escapes and fails the calling test, so a refusal counts only when the reader made it on
    // purpose.
    try {
        (void)lsc::las::read_las(bytes.data(), bytes.size());
    } catch (const FormatError& e) {
        return e.what();
    }
    return "";
}

// Three points whose values include both ends of the 32-bit range, with a different scale and
// offset on each axis so that swapped axes show up. A caller that changes the format must pass a
// record length that fits it, because make_las stores both as given. The smallest integer is
// written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
LasSpec three_points(int minor = 2, std::uint8_t format = 1, std::uint16_t record_length = 28) {
    LasSpec s;
    s.minor = minor;
    s.format_byte = format;
    s.record_length = record_length;
    s.points = {{250, -3, 7}, {-2147483647 - 1, 2147483647, 0}, {1, 2, 3}};
    s.scale = {0.01, 0.5, 1e-7};
    s.offset = {100, -20, 3.25};
    return s;
}

}  // namespace

// Every fixture, LAS and LAZ: header fields, exact integer sums and hash,
// measured bounds and the first and last points, by every entry point.
TEST(LasFixtures, MatchTheirExpectedValues) {
    const lsc::test::Json expected = load_expected();

    // Counted so that a short or empty list of files cannot pass by checking nothing; see the
    // minimum after the loop.
    int checked = 0;
    for (const auto& [name, e] : expected["files"].members) {
        SCOPED_TRACE(name);
        const fs::path path = kLasDir / name;
        lsc::las::Header h;
        const std::vector<double> xyz = lsc::las::read_las_file(path, &h);
        const lsc::las::LasPoints ints = lsc::las::read_las_ints_file(path);
        std::vector<std::array<double, 3>> cloud;  // a caller's own point array
        int sink_calls = 0;
        // The reader asks for memory once, with the number of points, and writes 3 × n doubles
        // through the returned pointer. The resize therefore has to happen inside the callback,
        // before data() is taken, or the pointer would lead to too little room.
        const lsc::las::Header h2 = lsc::las::read_las_file_into(path, [&](std::size_t n) {
            ++sink_calls;
            cloud.resize(n);
            return reinterpret_cast<double*>(cloud.data());
        });
        EXPECT_EQ(sink_calls, 1);
        EXPECT_EQ(h2.point_count, h.point_count);
        // Has to stop the test on a mismatch, because the memcmp below reads xyz.size() doubles
        // from both arrays.
        ASSERT_EQ(cloud.size() * 3, xyz.size());
        // Compares bits, not values, so even 0.0 against -0.0 would count as a difference between
        // the two entry points. An empty cloud skips the call, as its data pointer may be null.
        EXPECT_TRUE(cloud.empty() || std::memcmp(cloud.data(), xyz.data(), xyz.size() * 8) == 0);

        EXPECT_EQ(std::to_string(h.version_major) + "." + std::to_string(h.version_minor),
                  e["version"].text);
        EXPECT_EQ(h.point_format, e["point_format"].int64());
        EXPECT_EQ(h.compressed, e["kind"].text == "laz");
        EXPECT_EQ(h.record_length, e["record_length"].int64());
        EXPECT_EQ(h.point_count, static_cast<std::uint64_t>(e["count"].int64()));
        EXPECT_EQ(h.legacy_point_count, static_cast<std::uint64_t>(e["legacy_count"].int64()));
        // Doubles are compared exactly here and below: the reader must hand over the header's bits
        // unchanged, and the JSON numbers must parse to the same doubles.
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(h.scale[a], e["scale"][a].num());
            EXPECT_EQ(h.offset[a], e["offset"][a].num());
            EXPECT_EQ(h.min[a], e["header_min"][a].num());
            EXPECT_EQ(h.max[a], e["header_max"][a].num());
        }

        const std::size_t n = static_cast<std::size_t>(e["count"].int64());
        ASSERT_EQ(xyz.size(), 3 * n);
        ASSERT_EQ(ints.size(), n);
        // The hash depends on the order of the values, so it catches points that were swapped or
        // reordered, which the sums and bounds below cannot see.
        EXPECT_EQ(hex16(lsc::las::testing::xyz_fnv1a64(ints.xyz_int)), e["xyz_fnv1a64"].text);
        for (int a = 0; a < 3; ++a) {
            // 64 bits are needed: two points at 2147483647 already overflow a 32-bit sum, while an
            // int64 has room for about 2^32 points of that size.
            std::int64_t sum = 0;
            // Starting from +infinity and -infinity lets the first point set both bounds. With no
            // points they stay infinite, which is why the empty case below expects a null in the
            // JSON instead of a number.
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (std::size_t i = 0; i < n; ++i) {
                sum += ints.xyz_int[3 * i + a];
                lo = std::min(lo, xyz[3 * i + a]);
                hi = std::max(hi, xyz[3 * i + a]);
            }
            EXPECT_EQ(sum, e["int_sum"][a].int64()) << "axis " << a;
            if (n > 0) {
                EXPECT_EQ(lo, e["min"][a].num()) << "axis " << a;
                EXPECT_EQ(hi, e["max"][a].num()) << "axis " << a;
            } else {
                EXPECT_TRUE(e["min"].is_null());
            }
        }
        for (const char* end : {"first", "last"}) {
            // Each entry names its own point index i. Capital X/Y/Z are the stored integers and
            // lower-case x/y/z the scaled coordinates of that same point, so a wrong scale can be
            // told from a wrong record.
            for (const lsc::test::Json& p : e[end].items) {
                const auto i = static_cast<std::size_t>(p["i"].int64());
                // Checked before i is used as an index into both arrays; an expected file that
                // disagrees with the count must stop the test here.
                ASSERT_LT(i, n);
                const char* stored[3] = {"X", "Y", "Z"};
                const char* real[3] = {"x", "y", "z"};
                for (int a = 0; a < 3; ++a) {
                    EXPECT_EQ(ints.xyz_int[3 * i + a], p[stored[a]].int64()) << "point " << i;
                    EXPECT_EQ(xyz[3 * i + a], p[real[a]].num()) << "point " << i;
                }
            }
        }
        ++checked;
    }
    EXPECT_GE(checked, 45);
}

// The headers of the compressed fixtures: the compression bit, the format
// under it, the counts and the LAZ decoder's VLR handed over.
TEST(LasFixtures, CompressedHeadersParse) {
    const lsc::test::Json expected = load_expected();
    int checked = 0;
    for (const auto& [name, e] : expected["files"].members) {
        if (e["kind"].text != "laz") continue;
        SCOPED_TRACE(name);
        // Must outlive src below, whose VLR pointer leads into this buffer.
        const auto bytes = slurp(kLasDir / name);
        // Only the header is parsed and no point is decoded, so a failure here lies in the header
        // code and not in the LAZ decoder.
        const lsc::las::Header h = lsc::las::parse_header(bytes.data(), bytes.size());
        EXPECT_TRUE(h.compressed);
        EXPECT_EQ(h.point_format, e["point_format"].int64());
        EXPECT_EQ(h.record_length, e["record_length"].int64());
        EXPECT_EQ(h.point_count, static_cast<std::uint64_t>(e["count"].int64()));
        const lsc::las::LazSource src = lsc::las::laz_source(h, bytes.data(), bytes.size());
        ASSERT_NE(src.laszip_vlr, nullptr);
        EXPECT_GE(src.laszip_vlr_size, 34u);  // the fixed part of the LAZ description
        EXPECT_EQ(src.point_format, h.point_format);
        EXPECT_EQ(src.point_count, h.point_count);
        ++checked;
    }
    // Keeps the test from passing when the filter on "laz" matches nothing.
    EXPECT_GE(checked, 15);
}

// The expected values are computed in the same two steps as the reader's: multiply, then add. The
// comparison is exact, so a rearranged formula that rounds differently in the last bit fails. For
// the second point, Y is 2147483647 × 0.5 - 20 = 1073741803.5.
TEST(LasCoordinates, AreStoredTimesScalePlusOffset) {
    LasSpec s = three_points();
    const auto bytes = make_las(s);
    const std::vector<double> xyz = lsc::las::read_las(bytes.data(), bytes.size());
    ASSERT_EQ(xyz.size(), 9u);
    EXPECT_EQ(xyz[0], 102.5);  // 250 × 0.01 + 100
    for (std::size_t i = 0; i < 3; ++i) {
        for (int a = 0; a < 3; ++a) {
            const double product = static_cast<double>(s.points[i][a]) * s.scale[a];
            EXPECT_EQ(xyz[3 * i + a], product + s.offset[a]) << i << " " << a;
        }
    }
}

// Every version with every point format, records with and without extra
// bytes: the X/Y/Z come out unchanged and in record order.
TEST(LasCoordinates, ReadForEveryVersionAndPointFormat) {
    // Runs 5 versions × 11 formats × 2 record lengths, 110 files in all. The reader is expected to
    // take a format in versions that predate it, such as format 10 in a 1.0 file.
    for (int minor = 0; minor <= 4; ++minor) {
        for (unsigned format = 0; format <= 10; ++format) {
            const auto size = static_cast<std::uint16_t>(lsc::las::point_format_size(format));
            for (std::uint16_t extra : {0, 5}) {
                SCOPED_TRACE("1." + std::to_string(minor) + " format " + std::to_string(format) +
                             " extra " + std::to_string(extra));
                // make_las fills the bytes after X/Y/Z with a non-zero pattern, so a reader that
                // steps by the format's size instead of the record length would pick up pattern
                // bytes from the second point on when extra is 5.
                LasSpec s = three_points(minor, static_cast<std::uint8_t>(format), size + extra);
                // The two VLRs, one with an empty payload, move the point data 54 + 3 + 54 + 0 =
                // 111 bytes past the header. A reader that assumes the points follow the header
                // directly fails.
                s.vlr_payloads = {{1, 2, 3}, {}};
                const auto bytes = make_las(s);
                const lsc::las::LasPoints got = lsc::las::read_las_ints(bytes.data(), bytes.size());
                EXPECT_EQ(got.header.point_format, format);
                EXPECT_EQ(got.header.record_length, size + extra);
                ASSERT_EQ(got.header.vlrs.size(), 2u);
                EXPECT_EQ(got.header.vlrs[0].user_id, "test");
                EXPECT_EQ(got.header.vlrs[0].payload_size, 3u);
                ASSERT_EQ(got.size(), 3u);
                for (std::size_t i = 0; i < 3; ++i) {
                    for (int a = 0; a < 3; ++a) EXPECT_EQ(got.xyz_int[3 * i + a], s.points[i][a]);
                }
            }
        }
    }
}

// The three steps build on each other: the legacy count set to 0 in the second is still 0 in the
// third, so the refusal there can only come from the 64-bit count.
TEST(LasHeader, LasFourteenCountFallsBackOnTheLegacyCountWhenZero) {
    // The writer sets both counts to 3, the number of records present. The lambdas overwrite one
    // of them in place: the 64-bit count at byte 247, the legacy count at byte 107.
    auto bytes = make_las(three_points(4, 6, 30));
    auto set64 = [&](std::uint64_t v) { lsc::test::put<std::uint64_t>(bytes, 247, v); };
    auto set32 = [&](std::uint32_t v) { lsc::test::put<std::uint32_t>(bytes, 107, v); };

    set64(0);
    EXPECT_EQ(lsc::las::parse_header(bytes.data(), bytes.size()).point_count, 3u);
    // 2 is fewer than the 3 records in the file, so the result shows that the 64-bit count was
    // used and not a number worked out from the file size.
    set64(2);
    set32(0);  // formats 6..10 leave the legacy count 0
    EXPECT_EQ(lsc::las::parse_header(bytes.data(), bytes.size()).point_count, 2u);
    set64(std::uint64_t{1} << 40);  // beyond what the 32-bit count can say, and the file
    EXPECT_NE(read_error(bytes).find("1099511627776 points"), std::string::npos);
}

// The two compression bits mark LAZ data; the format is what remains. The
// points then come from the LAZ decoder, which rejects this junk data.
TEST(LasHeader, CompressionBitsMarkLazData) {
    // With format 3 the stored bytes are 0x83, 0x43 and 0xC3; clearing the top two bits leaves 3
    // in each case.
    for (std::uint8_t bits : {0x80, 0x40, 0xC0}) {
        LasSpec s = three_points(2, static_cast<std::uint8_t>(3 | bits), 34);
        const auto bytes = make_las(s);
        const lsc::las::Header h = lsc::las::parse_header(bytes.data(), bytes.size());
        EXPECT_TRUE(h.compressed);
        EXPECT_EQ(h.point_format, 3);
        // The spec has no VLRs. Neither parse_header nor laz_source objects to that; the refusal
        // comes only when the points are read.
        EXPECT_EQ(h.laszip_vlr(), nullptr);
        EXPECT_THROW((void)lsc::las::read_las(bytes.data(), bytes.size()), FormatError);

        const lsc::las::LazSource src = lsc::las::laz_source(h, bytes.data(), bytes.size());
        EXPECT_EQ(src.point_format, 3);
        EXPECT_EQ(src.point_count, 3u);
        EXPECT_EQ(src.record_length, 34);
        EXPECT_EQ(src.laszip_vlr, nullptr);
    }
}

// The writer names its VLRs "test", so the second one is turned into a LASzip VLR by patching its
// header. The first stays as a decoy that the lookup has to pass over.
TEST(LasHeader, LaszipVlrIsHandedToTheDecoder) {
    LasSpec s = three_points(2, 0x81, 28);
    s.vlr_payloads = {{9, 9}, {1, 2, 3, 4, 5}};
    auto bytes = make_las(s);
    // Second VLR: user id "laszip encoded", record id 22204.
    const std::size_t at = 227 + 54 + 2;
    // The VLR starts at 227 (1.2 header) + 54 (first VLR header) + 2 (its payload) = 283. Its user
    // id lies 2 bytes in, its record id 18 bytes in and its payload 54 bytes in. The rest of the
    // id field is already zero, which ends the longer name.
    std::memcpy(bytes.data() + at + 2, "laszip encoded", 14);
    lsc::test::put<std::uint16_t>(bytes, at + 18, 22204);
    const lsc::las::Header h = lsc::las::parse_header(bytes.data(), bytes.size());
    const lsc::las::LazSource src = lsc::las::laz_source(h, bytes.data(), bytes.size());
    ASSERT_NE(src.laszip_vlr, nullptr);
    // The pointer leads into the caller's buffer and is not a copy, so the buffer has to live as
    // long as the source. Here it is byte 283 + 54 = 337.
    EXPECT_EQ(src.laszip_vlr, bytes.data() + at + 54);
    // Five bytes are too few for a real LAZ description, yet they are handed on as they are:
    // judging the content is left to the decoder.
    EXPECT_EQ(src.laszip_vlr_size, 5u);
    EXPECT_EQ(src.point_data_offset, h.point_data_offset);
    EXPECT_EQ(src.file_size, bytes.size());
}

// A compressed file whose header claims more points than it holds is refused;
// an absurd count before the points are allocated.
TEST(LasHeader, LyingCountOfCompressedFileIsRefused) {
    const auto good = slurp(kLasDir / "laz-rs/point10.laz");
    // The untouched file must read first, or the errors below could have a cause other than the
    // count.
    ASSERT_EQ(read_error(good), "");
    struct Case {
        std::uint32_t count;
        const char* says;
    };
    // 1066 is small enough to start decoding, and the error comes when the data runs out.
    // 4294967295 points would take about 103 GB as doubles, so that count has to be refused by its
    // size alone.
    for (const Case& c : {Case{1066, "ends early"}, Case{0xFFFFFFFFu, "4294967295 points"}}) {
        auto bytes = good;
        lsc::test::put<std::uint32_t>(bytes, 107, c.count);
        const std::string error = read_error(bytes);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.count << ": \"" << error << "\"";
    }
}

// Each kind of broken header is refused with a message that says what is wrong.
TEST(LasHeader, BrokenHeadersAreRefusedWithTheCause) {
    using Bytes = std::vector<std::uint8_t>;
    // 311 bytes: a 227-byte header, then 3 records of 28 bytes with no VLR between. That is why a
    // VLR count of 1 already runs into the point data, 4 points (112 bytes) exceed the 84 present,
    // and dropping the last byte leaves only 2 whole records.
    const Bytes good = make_las(three_points());
    // The 1.4 cases need this file: the 64-bit count at byte 247 and the EVLR fields at 235 and
    // 243 would fall into the point data of the 1.2 file.
    const Bytes good14 = make_las(three_points(4, 1, 28));
    // Takes the file by value, so each change works on a copy and the cases cannot affect one
    // another.
    auto with = [](Bytes b, auto change) {
        change(b);
        return b;
    };
    using lsc::test::put;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        Bytes bytes;
        const char* says;
    };
    // Most cases break one field and expect its name or value in the message. The case without a
    // LAZ description also sets the largest count, so the missing VLR has to be noticed before the
    // count. The last case starts an EVLR 10 bytes before the end, which is inside the file but
    // leaves no room for the 60-byte EVLR header.
    const Case cases[] = {
        {"empty", {}, "empty"},
        {"not LAS", with(good, [](Bytes& b) { b[0] = 'P'; }), "LASF"},
        {"shorter than a header", Bytes(good.begin(), good.begin() + 200), "too short"},
        {"version 2.0", with(good, [](Bytes& b) { b[24] = 2; b[25] = 0; }), "version 2.0"},
        {"version 1.9", with(good, [](Bytes& b) { b[25] = 9; }), "version 1.9"},
        {"header size too small", with(good, [&](Bytes& b) { put<std::uint16_t>(b, 94, 100); }),
         "header size 100"},
        {"header size beyond the file",
         with(good, [&](Bytes& b) { put<std::uint16_t>(b, 94, 60000); }), "header size 60000"},
        {"offset beyond the file",
         with(good, [&](Bytes& b) { put<std::uint32_t>(b, 96, 1u << 30); }), "beyond the end"},
        {"offset inside the header",
         with(good, [&](Bytes& b) { put<std::uint32_t>(b, 96, 100); }), "inside the header"},
        {"record shorter than format 1",
         with(good, [&](Bytes& b) { put<std::uint16_t>(b, 105, 20); }), "record length 20"},
        {"record length 0", with(good, [&](Bytes& b) { put<std::uint16_t>(b, 105, 0); }),
         "record length 0"},
        {"format 11", with(good, [](Bytes& b) { b[104] = 11; }), "unknown point format 11"},
        {"format 63 compressed", with(good, [](Bytes& b) { b[104] = 0xBF; }),
         "unknown point format 63"},
        {"more points than the file holds",
         with(good, [&](Bytes& b) { put<std::uint32_t>(b, 107, 4); }), "declares 4 points"},
        {"count of 2^32-1", with(good, [&](Bytes& b) { put<std::uint32_t>(b, 107, 0xFFFFFFFFu); }),
         "declares 4294967295 points"},
        {"1.4 64-bit count too large",
         with(good14, [&](Bytes& b) { put<std::uint64_t>(b, 247, ~std::uint64_t{0}); }),
         "declares 18446744073709551615 points"},
        {"truncated point data", Bytes(good.begin(), good.end() - 1), "holds only 2 records"},
        {"zero scale", with(good, [&](Bytes& b) { put<double>(b, 139, 0.0); }),
         "Y scale factor is zero"},
        {"NaN scale", with(good, [&](Bytes& b) { put<double>(b, 131, nan); }),
         "X scale factor is not finite"},
        {"infinite scale", with(good, [&](Bytes& b) { put<double>(b, 147, -inf); }),
         "Z scale factor is not finite"},
        {"NaN offset", with(good, [&](Bytes& b) { put<double>(b, 155, nan); }),
         "X offset is not finite"},
        {"VLR count beyond the point data",
         with(good, [&](Bytes& b) { put<std::uint32_t>(b, 100, 1); }), "runs into the point data"},
        {"huge VLR count", with(good, [&](Bytes& b) { put<std::uint32_t>(b, 100, 0xFFFFFFFFu); }),
         "runs into the point data"},
        {"compressed without its LAZ description",
         with(good, [&](Bytes& b) { b[104] |= 0x80; put<std::uint32_t>(b, 107, 0xFFFFFFFFu); }),
         "LASzip VLR"},
        {"EVLR start beyond the file",
         with(good14, [&](Bytes& b) { put<std::uint64_t>(b, 235, 1u << 20); put<std::uint32_t>(b, 243, 1); }),
         "extended variable-length records start"},
        {"EVLR past the end",
         with(good14, [&](Bytes& b) { put<std::uint64_t>(b, 235, b.size() - 10); put<std::uint32_t>(b, 243, 1); }),
         "runs past the end of the file"},
    };
    for (const Case& c : cases) {
        // An accepted file gives "", which contains none of the expected texts, so it fails the
        // check below just as a wrong message does.
        const std::string error = read_error(c.bytes);
        EXPECT_NE(error.find(c.says), std::string::npos)
            << c.what << ": got \"" << error << "\", expected it to mention \"" << c.says << "\"";
    }
}

// Every prefix of real files (with VLRs, extra bytes and EVLRs) either reads
// or is refused: never a crash or a read past the end.
TEST(LasHeader, EveryTruncationIsRefusedCleanly) {
    for (const char* name : {"laszip/5points_14.las", "pnext-samples/v4d8.las",
                             "laz-perf/point10-1.0.las", "laspy/unregistered_extra_bytes.las"}) {
        SCOPED_TRACE(name);
        const auto bytes = slurp(kLasDir / name);
        ASSERT_FALSE(bytes.empty());
        // The whole file has to read, otherwise the refusals below would say nothing about the
        // truncation.
        EXPECT_EQ(read_error(bytes), "");
        // Stops one byte short of the full size, which is the length that must be accepted. Length
        // 0 is included.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            // A fresh vector of n bytes, not a shorter length over the full buffer, so that a read
            // past the end leaves the data and a memory checker can notice it.
            const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + n);
            EXPECT_NE(read_error(cut), "") << "prefix of " << n << " bytes was accepted";
        }
    }
}

// The message matters for the missing file, hence the try block instead of EXPECT_THROW. FAIL
// covers the case where nothing is thrown.
TEST(LasFile, UnreadableFileIsAFormatErrorSayingSo) {
    const fs::path missing = fs::temp_directory_path() / "lsc_las_missing_file.las";
    try {
        (void)lsc::las::read_las_file(missing);
        FAIL() << "read a missing file";
    } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
    }
    // A directory exists but has no readable content. Some platforms refuse to open it and others
    // fail only on reading, so just the exception type is checked.
    EXPECT_THROW((void)lsc::las::read_las_ints_file(fs::temp_directory_path()), FormatError);
}
