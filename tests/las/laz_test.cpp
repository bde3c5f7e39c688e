// LAZ decoding of the shared fixture files: expected values, LAS twins, the
// decoding paths agreeing with each other, and files without a chunk table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "las/las.h"
#include "las/las_error.h"
#include "las/laz.h"
#include "las/mini_json.h"
#include "laz_fixtures.h"
#include "laz_writer.h"

namespace lsc::las {
namespace {

using testing::fixture;
using testing::read_file;
using testing::source_of;
using testing::xyz_fnv1a64;


/// The expected values of one file, from EXPECTED.json.
struct Expected {
    std::uint64_t count = 0;
    std::int64_t sum[3] = {0, 0, 0};
    std::uint64_t fnv = 0;
    std::vector<std::int64_t> first, last;  // X Y Z of the first / last 5 points
};

const lsc::test::Json& expected_json() {
    static const lsc::test::Json json = [] {
        const std::vector<std::uint8_t> bytes = read_file(fixture("EXPECTED.json"));
        return lsc::test::JsonParser(std::string(bytes.begin(), bytes.end())).parse();
    }();
    return json;
}

Expected expected_of(const std::string& name) {
    const lsc::test::Json& f = expected_json()["files"][name];
    Expected e;
    e.count = static_cast<std::uint64_t>(f["count"].int64());
    for (int k = 0; k < 3; ++k) e.sum[k] = f["int_sum"][static_cast<std::size_t>(k)].int64();
    e.fnv = std::stoull(f["xyz_fnv1a64"].text, nullptr, 16);
    for (const auto* list : {&f["first"], &f["last"]}) {
        std::vector<std::int64_t>& out = list == &f["first"] ? e.first : e.last;
        for (const lsc::test::Json& p : list->items)
            for (const char* axis : {"X", "Y", "Z"}) out.push_back(p[axis].int64());
    }
    return e;
}

/// Every LAZ file listed in EXPECTED.json.
std::vector<std::string> laz_fixtures() {
    std::vector<std::string> names;
    for (const auto& [name, f] : expected_json()["files"].members)
        if (f["kind"].text == "laz") names.push_back(name);
    return names;
}

std::vector<std::int32_t> decode_xyz(const std::vector<std::uint8_t>& file, LazDecodeOptions options = {}) {
    const LazSource s = source_of(file);
    check_laz(s);
    std::vector<std::int32_t> xyz(3 * s.point_count);
    decode_laz_xyz(s, xyz.data(), options);
    return xyz;
}

std::vector<std::int32_t> xyz_of_records(const std::uint8_t* records, std::uint64_t count, std::size_t stride) {
    std::vector<std::int32_t> xyz(3 * count);
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(&xyz[3 * i], records + i * stride, 12);
    return xyz;
}

void expect_matches(const std::vector<std::int32_t>& xyz, const Expected& e) {
    ASSERT_EQ(xyz.size(), 3 * e.count);
    std::int64_t sum[3] = {0, 0, 0};
    for (std::size_t i = 0; i < xyz.size(); ++i) sum[i % 3] += xyz[i];
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sum[k], e.sum[k]) << "axis " << k;
    EXPECT_EQ(xyz_fnv1a64(xyz), e.fnv);
    const std::size_t n = std::min<std::size_t>(e.first.size(), xyz.size());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(xyz[i], e.first[i]) << "first points, value " << i;
    for (std::size_t i = 0; i < std::min(e.last.size(), xyz.size()); ++i)
        EXPECT_EQ(xyz[xyz.size() - e.last.size() + i], e.last[i]) << "last points, value " << i;
}

class LazFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(LazFixture, DecodesToTheExpectedCoordinates) {
    const std::vector<std::uint8_t> file = read_file(fixture(GetParam()));
    const Expected e = expected_of(GetParam());
    ASSERT_EQ(source_of(file).point_count, e.count);
    expect_matches(decode_xyz(file), e);
}

TEST_P(LazFixture, EveryDecodingPathAgrees) {
    // Coordinates only on all cores, everything on one thread, and whole
    // records: the same X/Y/Z every way.
    const std::vector<std::uint8_t> file = read_file(fixture(GetParam()));
    const LazSource s = source_of(file);
    const std::vector<std::int32_t> fast = decode_xyz(file);
    EXPECT_EQ(decode_xyz(file, {1, false}), fast);
    EXPECT_EQ(decode_xyz(file, {1, true}), fast);
    std::vector<std::uint8_t> records(s.point_count * s.record_length);
    decode_laz_records(s, records.data(), 1);
    EXPECT_EQ(xyz_of_records(records.data(), s.point_count, s.record_length), fast);
    std::vector<std::uint8_t> parallel_records = decode_laz_records(s);
    EXPECT_EQ(parallel_records, records);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LazFixture, ::testing::ValuesIn(laz_fixtures()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(LazTwins, RecordsEqualTheirLasTwins) {
    const std::vector<std::uint8_t> bytes = read_file(fixture("TWINS.json"));
    const lsc::test::Json twins = lsc::test::JsonParser(std::string(bytes.begin(), bytes.end())).parse();
    int pairs = 0;
    for (const auto& [laz, twin] : twins.members) {
        const std::string& las = twin.text;
        SCOPED_TRACE(laz + " vs " + las);
        ++pairs;
        const std::vector<std::uint8_t> zfile = read_file(fixture(laz));
        const std::vector<std::uint8_t> lfile = read_file(fixture(las));
        const LazSource z = source_of(zfile);
        const testing::Header l = testing::scan_header(lfile);
        ASSERT_EQ(z.point_count, l.point_count);
        const std::vector<std::uint8_t> records = decode_laz_records(z);
        const std::uint8_t* twin = lfile.data() + l.point_data_offset;
        ASSERT_LE(l.point_data_offset + l.point_count * l.record_length, lfile.size());
        if (z.point_format == l.point_format && z.record_length == l.record_length) {
            EXPECT_TRUE(records.empty() || std::memcmp(records.data(), twin, records.size()) == 0)
                << "records differ";
        } else {
            EXPECT_EQ(xyz_of_records(records.data(), z.point_count, z.record_length),
                      xyz_of_records(twin, l.point_count, l.record_length));
        }
    }
    EXPECT_EQ(pairs, 15);
}

// Files whose chunk table offset was never filled in (-1): with the offset
// at the end of the file the table is found there; with no offset at all
// the chunks are read one after the other. Fixed chunks of the point-wise
// and layered coders, and variable layered chunks.
TEST(LazChunkTable, FoundAtTheEndOrDoneWithout) {
    for (const char* name : {"laz-perf/autzen_trim.laz", "pdal/las_with_several_extra_byte_bloc.laz",
                             "pdal/lone-star.copc.laz"}) {
        SCOPED_TRACE(name);
        std::vector<std::uint8_t> file = read_file(fixture(name));
        const Expected e = expected_of(name);
        const LazSource s = source_of(file);
        std::int64_t table;
        std::memcpy(&table, file.data() + s.point_data_offset, 8);
        const std::int64_t unset = -1;
        std::memcpy(file.data() + s.point_data_offset, &unset, 8);

        std::vector<std::uint8_t> with_tail = file;
        const std::uint8_t* t = reinterpret_cast<const std::uint8_t*>(&table);
        with_tail.insert(with_tail.end(), t, t + 8);
        expect_matches(decode_xyz(with_tail), e);

        expect_matches(decode_xyz(file), e);
        expect_matches(decode_xyz(file, {1, false}), e);
    }
}

// Point formats with wave packets, written here: point-wise files of formats
// 4 and 5 encoded from known records, and layered files of formats 9 and 10
// made from real format 6 and 8 files by adding a wave packet layer, so their
// points come from streams another decoder has read. Every record must come
// back byte for byte, through the header reader, on one thread and on all
// cores; the coordinates alone too.
struct WaveFile {
    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> records;  ///< what decoding must give
};

void expect_decodes_to(const WaveFile& m, std::uint8_t format, const char* original) {
    const Header h = parse_header(m.file.data(), m.file.size());
    ASSERT_EQ(h.point_format, format);
    const LazSource s = laz_source(h, m.file.data(), m.file.size());
    ASSERT_EQ(s.point_count * s.record_length, m.records.size());
    std::vector<std::uint8_t> records(m.records.size());
    decode_laz_records(s, records.data(), 1);
    EXPECT_TRUE(records == m.records) << "records differ (one thread)";
    EXPECT_TRUE(decode_laz_records(s) == m.records) << "records differ (all cores)";
    const std::vector<std::int32_t> xyz = xyz_of_records(m.records.data(), s.point_count, s.record_length);
    EXPECT_EQ(decode_laz_xyz(s), xyz);
    std::vector<std::int32_t> all(xyz.size());
    decode_laz_xyz(s, all.data(), {1, false});
    EXPECT_EQ(all, xyz);
    if (original) expect_matches(xyz, expected_of(original));
}

TEST(LazWavePackets, EveryFormatDecodesExactly) {
    namespace lt = laz::testing;
    const auto pointwise = [](bool rgb, std::vector<std::uint32_t> chunks, bool variable) {
        const std::vector<std::uint8_t> records =
            lt::pointwise_wave_records(rgb, lt::make_wave_packets(250, rgb ? 2 : 1));
        return WaveFile{lt::pointwise_wave_laz(rgb, records, chunks, variable), records};
    };
    const auto layered = [](const char* name, bool constant, bool chunk_size_zero, std::size_t keep_chunks = 0) {
        const std::vector<std::uint8_t> file = read_file(fixture(name));
        const LazSource s = source_of(file);
        const auto packets = lt::make_wave_packets(s.point_count, 3, constant);
        WaveFile made{lt::add_wave_packets(file, packets, chunk_size_zero, keep_chunks),
                      lt::with_wave_packets(decode_laz_records(s), s.record_length,
                                            s.point_format == 6 ? 30 : 38, packets)};
        made.records.resize(source_of(made.file).point_count * (s.record_length + 29));
        return made;
    };
    struct Case {
        const char* what;
        std::uint8_t format;
        std::function<WaveFile()> make;
        const char* original = nullptr;  ///< the fixture whose points it holds
    };
    const std::vector<Case> cases = {
        {"format 4, chunks of 100", 4, [&] { return pointwise(false, {100}, false); }},
        {"format 5, chunk size 0 and a table of 100, 37, 113", 5, [&] { return pointwise(true, {100, 37, 113}, true); }},
        {"format 9, one chunk", 9, [&] { return layered("laspy/1_4_w_evlr.laz", false, false); }, "laspy/1_4_w_evlr.laz"},
        {"format 9, packets that never change (empty layers)", 9,
         [&] { return layered("laspy/1_4_w_evlr.laz", true, false); }, "laspy/1_4_w_evlr.laz"},
        {"format 9, variable chunks (the first 4 of a COPC file), chunk size 0", 9,
         [&] { return layered("pdal/lone-star.copc.laz", false, true, 4); }},
        {"format 10 with extra bytes", 10, [&] { return layered("laspy/append-bug.laz", false, false); },
         "laspy/append-bug.laz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            expect_decodes_to(c.make(), c.format, c.original);
        } catch (const FormatError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A chunk size of 0 in the LASzip VLR (as some COPC writers leave it) reads
// like variable-size chunks: every chunk's count from the chunk table.
TEST(LazChunkTable, ChunkSizeZeroReadsAsVariableChunks) {
    for (const char* name : {"pdal/lone-star.copc.laz", "laspy/simple.copc.laz"}) {
        SCOPED_TRACE(name);
        std::vector<std::uint8_t> file = read_file(fixture(name));
        const LazSource s = source_of(file);
        std::memset(const_cast<std::uint8_t*>(s.laszip_vlr) + 12, 0, 4);
        expect_matches(decode_xyz(file), expected_of(name));
        expect_matches(decode_xyz(file, {1, false}), expected_of(name));
    }
}

}  // namespace
}  // namespace lsc::las
