/*
 * Checks the npz writer and reader against each other and against outside readers: libzip for the
 * archive structure, zlib for the checksums and numpy for the result. Most tests write into a
 * folder made new for each test, then read the archive back and compare values bit by bit or whole
 * files byte by byte. Hand-made members test what the reader must refuse, and failing writes test
 * that no partial file remains. Tests that compare whole archives set SOURCE_DATE_EPOCH around the
 * writes, because member times are part of the bytes. The rasters of several megabytes are sized
 * to make the writer split them into pieces.
 */
#include "imaging/npz.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <zip.h>
#include <zlib.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "base/error.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using lsc::LscError;
using lsc::pc_image::NpyArray;
using lsc::pc_image::NpyView;
using lsc::pc_image::read_npz;
using lsc::pc_image::write_npz;
using lsc::pc_image::write_npz_views;

namespace {

// Gives each test an empty folder and removes it afterwards, so a test may check which files exist
// without seeing another's.
class NpzTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = lsc::testing_support::fresh_test_dir("lsc_npz");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

std::vector<double> iota_values(std::size_t n, double start) {
    std::vector<double> v(n);
    // Steps of 0.25 are exact in binary, so the values have no rounding of their own: a start of
    // 0.5 gives 0.5, 0.75, 1.0 and so on.
    for (std::size_t i = 0; i < n; ++i) v[i] = start + 0.25 * static_cast<double>(i);
    return v;
}

// The archive written by the pipeline for the alignment, plus rasters with
// non-finite values, in one go.
std::vector<NpyArray> sample_members() {
    std::vector<double> raster = iota_values(2 * 3 * 4, -3.0);
    // NaN, both infinities and negative zero are the values that a conversion or a plain
    // comparison could lose. They are why doubles are compared with same_bits.
    raster[5] = std::numeric_limits<double>::quiet_NaN();
    raster[6] = std::numeric_limits<double>::infinity();
    raster[7] = -std::numeric_limits<double>::infinity();
    raster[8] = -0.0;
    return {
        {"components", {3, 3}, iota_values(9, 0.5)},
        {"mean", {3}, std::vector<double>{1e300, -2.5, 1e-300}},
        {"rotation", {}, std::vector<std::int64_t>{179}},
        {"data", {2, 3, 4}, raster},
        {"empty", {0, 5}, std::vector<double>{}},
    };
}

// Compares the stored bits, because == would call NaN different from itself and -0.0 the same as
// 0.0. Empty vectors skip memcmp, since their data pointer may be null.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 8) == 0);
}

// Raw bytes of one member, read through libzip, which also checks that the
// local and central records agree.
std::string member_bytes(const std::string& archive, const std::string& name,
                         zip_int32_t* method = nullptr, std::uint32_t* crc = nullptr) {
    // A missing archive or member gives an empty string. The two output pointers are optional and
    // are left unchanged on failure, so callers preset them.
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (za == nullptr) return {};
    zip_stat_t st;
    std::string out;
    if (zip_stat(za, name.c_str(), 0, &st) == 0) {
        if (method != nullptr) *method = st.comp_method;
        if (crc != nullptr) *crc = st.crc;
        out.resize(st.size);
        zip_file_t* f = zip_fopen(za, name.c_str(), 0);
        zip_fread(f, out.data(), st.size);
        zip_fclose(f);
    }
    // Closes the archive without writing, which suits a file that was opened just for reading.
    zip_discard(za);
    return out;
}

// Stores one hand-made member (uncompressed) in a new archive.
void write_raw_member(const std::string& archive, const std::string& name,
                      const std::string& bytes) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr);
    // The final 0 leaves ownership of the buffer with the caller. libzip reads it during
    // zip_close, so bytes has to live until then.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, 0), 0);
    ASSERT_EQ(zip_close(za), 0);
}

// Builds an npy version 1.0 member with a body of zeros: 8 bytes of magic and version, a two-byte
// header length, then the dictionary padded with spaces and a newline to a multiple of 64. A
// dictionary of 57 characters gets 60 spaces and the newline, so the length is 118 and the data
// starts at 10 + 118 = 128.
std::string npy_bytes(const std::string& dict, std::size_t data_bytes) {
    // The explicit length of 8 is needed because the version ends in a zero byte, which would end
    // a plain C string.
    std::string s("\x93NUMPY\x01\x00", 8);
    std::string padded = dict;
    while ((10 + padded.size() + 1) % 64 != 0) padded += ' ';
    padded += '\n';
    // Header length, low byte first: 118 is stored as 118 and 0.
    s += static_cast<char>(padded.size() & 0xFF);
    s += static_cast<char>(padded.size() >> 8);
    return s + padded + std::string(data_bytes, '\0');
}

}  // namespace

TEST_F(NpzTest, RoundTripKeepsOrderShapesTypesAndEveryBit) {
    const auto members = sample_members();
    write_npz(path("a.npz"), members);
    const auto back = read_npz(path("a.npz"));
    ASSERT_EQ(back.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(members[i].key);
        EXPECT_EQ(back[i].key, members[i].key);
        EXPECT_EQ(back[i].shape, members[i].shape);
        // Asserted because std::get below would throw if the stored type had changed.
        ASSERT_EQ(back[i].values.index(), members[i].values.index());
        if (const auto* d = std::get_if<std::vector<double>>(&members[i].values)) {
            EXPECT_TRUE(same_bits(std::get<std::vector<double>>(back[i].values), *d));
        } else {
            // Reached for the int64 member, where == compares exactly.
            EXPECT_EQ(back[i].values, members[i].values);
        }
    }
}

// Checks the bytes of each member and not just what the reader makes of them, so a mistake shared
// by writer and reader still shows. The data sizes are the product of the shape times 8: (2, 3, 4)
// gives 192, the empty shape of a scalar gives 8 and (0, 5) gives 0.
TEST_F(NpzTest, MembersAreDeflatedNpyV1WithAlignedHeaders) {
    write_npz(path("a.npz"), sample_members());
    struct Case {
        std::string member;
        std::string dict;
        std::size_t data_bytes;
    };
    const std::vector<Case> cases = {
        {"components.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 3), }", 72},
        {"mean.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", 24},
        {"rotation.npy", "{'descr': '<i8', 'fortran_order': False, 'shape': (), }", 8},
        {"data.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3, 4), }", 192},
        {"empty.npy", "{'descr': '<f8', 'fortran_order': False, 'shape': (0, 5), }", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        zip_int32_t method = -1;
        std::uint32_t crc = 0;
        const std::string bytes = member_bytes(path("a.npz"), c.member, &method, &crc);
        EXPECT_EQ(method, ZIP_CM_DEFLATE);
        // A zip entry's sum covers the uncompressed bytes, so it can be recomputed from the member
        // as read.
        EXPECT_EQ(crc, ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                               static_cast<uInt>(bytes.size())));
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
        // The casts to unsigned char stop a length byte of 0x80 or more from being extended as a
        // negative number.
        const std::size_t header_len =
            static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
        // Makes the data start at a multiple of 64 bytes.
        EXPECT_EQ((10 + header_len) % 64, 0u);
        ASSERT_EQ(bytes.size(), 10 + header_len + c.data_bytes);
        const std::string header = bytes.substr(10, header_len);
        EXPECT_EQ(header.substr(0, c.dict.size()), c.dict);
        EXPECT_EQ(header.back(), '\n');
        // The first character after the dictionary that is not a space must be the closing
        // newline, so the padding holds nothing else.
        EXPECT_EQ(header.find_first_not_of(' ', c.dict.size()), header_len - 1);
    }
    // The scalar is stored as one little-endian int64.
    const std::string rot = member_bytes(path("a.npz"), "rotation.npy");
    // 179 is 0xB3, so the low byte comes first and seven zero bytes follow.
    EXPECT_EQ(rot.substr(rot.size() - 8), std::string("\xB3\0\0\0\0\0\0\0", 8));
}

TEST_F(NpzTest, SourceDateEpochFixesMemberTimesAndSoTheBytes) {
    const auto bytes = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // A time on an even second (zip stores two-second steps), in local time as zip does.
    const std::time_t when = 1700000000;
    ::setenv("SOURCE_DATE_EPOCH", std::to_string(when).c_str(), 1);
    // Both writes happen while the variable is set; without it a step of the clock between them
    // could change the bytes.
    write_npz(path("a.npz"), sample_members());
    write_npz(path("b.npz"), sample_members());
    ::unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(bytes(path("a.npz")), bytes(path("b.npz")));

    int err = 0;
    zip_t* z = zip_open(path("a.npz").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, 0, 0, &st), 0);
    EXPECT_EQ(st.mtime, when);
    zip_close(z);

    // Without it, members carry the time of writing.
    const std::time_t before = std::time(nullptr);
    write_npz(path("c.npz"), sample_members());
    z = zip_open(path("c.npz").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_stat_index(z, 0, 0, &st), 0);
    // The tolerance of 4 seconds covers the two-second steps of zip times and the time the write
    // takes.
    EXPECT_NEAR(static_cast<double>(st.mtime), static_cast<double>(before), 4.0);
    zip_close(z);
}

TEST_F(NpzTest, RasterViewsWriteWithoutCopiesAndReadBackInCOrder) {
    lsc::Grid depth(2, 3);
    for (std::size_t i = 0; i < depth.data.size(); ++i) depth.data[i] = static_cast<double>(i);
    lsc::Grid3 normals(2, 2, 0.5);
    // Row 1, column 0, component 2 of a 2 by 2 raster lands at (1 * 2 + 0) * 3 + 2 = 8, the index
    // read back below. A different axis order would put it elsewhere.
    normals.at(1, 0, 2) = -1.0;
    // One row and two columns: the x layer 10, 11 comes first, then the y layer 20, 21, which is
    // read back as shape (2, 1, 2).
    lsc::CoordMap coords{1, 2, {10, 11, 20, 21}};
    write_npz_views(path("r.npz"), {lsc::pc_image::npy_view("depth", depth),
                                    lsc::pc_image::npy_view("normals", normals),
                                    lsc::pc_image::npy_view("coords", coords)});
    const auto back = read_npz(path("r.npz"));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(std::get<std::vector<double>>(back[0].values), depth.data);
    EXPECT_EQ(back[1].shape, (std::vector<std::size_t>{2, 2, 3}));
    EXPECT_EQ(std::get<std::vector<double>>(back[1].values)[(1 * 2 + 0) * 3 + 2], -1.0);
    EXPECT_EQ(back[2].shape, (std::vector<std::size_t>{2, 1, 2}));
    EXPECT_EQ(std::get<std::vector<double>>(back[2].values), coords.data);

    lsc::Grid broken(4, 4);
    // Leaves 3 values for 16 cells. npy_view itself has to refuse this, before a writer is
    // involved.
    broken.data.resize(3);
    EXPECT_THROW(lsc::pc_image::npy_view("depth", broken), LscError);
}

// Large rasters are deflated in pieces on several cores; the pieces must join
// into one stream with the right sum, in member order, whatever their content.
TEST_F(NpzTest, RastersOfSeveralPiecesReadBackWithTheirSums) {
    lsc::Grid depth(1100, 1000);  // 8.8 MB: three pieces
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < depth.data.size(); ++i) {
        // A fixed random sequence that wraps at 64 bits, so the data hardly compress yet are the
        // same in each run. The shift by 11 leaves 53 bits, which a double holds exactly.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t r = i / depth.W;
        // Rows 0 to 99 and 1001 to 1099 are NaN, so the raster mixes long runs of one value with
        // noise.
        depth.data[i] = (r < 100 || r > 1000) ? std::numeric_limits<double>::quiet_NaN()
                                              : static_cast<double>(state >> 11) * 1e-9;
    }
    lsc::Grid3 normals(700, 900, 0.5);  // 15 MB of one repeated value
    lsc::CoordMap coords{1100, 1000, std::vector<double>(2 * 1100 * 1000)};
    for (std::size_t r = 0; r < coords.H; ++r) {
        for (std::size_t c = 0; c < coords.W; ++c) {
            coords.data[r * coords.W + c] = 0.5 * static_cast<double>(c);
            // The y layer starts after H full rows, hence the offset of coords.H in the row.
            coords.data[(coords.H + r) * coords.W + c] = -0.5 * static_cast<double>(r);
        }
    }
    // The three rasters hold about 41.5 MB, and the archive must stay below the 8.8 MB that depth
    // takes alone.
    write_npz_views(path("big.npz"), {lsc::pc_image::npy_view("depth", depth),
                                      lsc::pc_image::npy_view("normals", normals),
                                      lsc::pc_image::npy_view("coords", coords)});
    const auto back = read_npz(path("big.npz"));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_TRUE(same_bits(std::get<std::vector<double>>(back[0].values), depth.data));
    EXPECT_TRUE(same_bits(std::get<std::vector<double>>(back[1].values), normals.data));
    EXPECT_TRUE(same_bits(std::get<std::vector<double>>(back[2].values), coords.data));
    for (const char* member : {"depth.npy", "normals.npy", "coords.npy"}) {
        SCOPED_TRACE(member);
        std::uint32_t crc = 0;
        const std::string bytes = member_bytes(path("big.npz"), member, nullptr, &crc);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(crc, ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                               static_cast<uInt>(bytes.size())));
    }
    // Repeated values and rows cost next to nothing.
    EXPECT_LT(fs::file_size(path("big.npz")), 8 * 1100 * 1000);
}

// A coordinate map made piece by piece while it is written is the archive of
// the same map held whole, byte for byte, with pieces cut inside rows and
// across the two layers.
TEST_F(NpzTest, GeneratedCoordinateMapWritesTheHeldMapsArchive) {
    const auto bytes = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // The odd sizes matter: a row of 1003 doubles is 8024 bytes and a layer has 1101 rows, so cuts
    // at round sizes fall inside rows.
    lsc::SampleGrid grid;
    grid.x_min = -3.25;
    grid.y_min = 7.5;
    grid.s = 0.125;
    grid.H = 1101;
    grid.W = 1003;  // 17.7 MB: five pieces
    lsc::CoordMap held{grid.H, grid.W, std::vector<double>(2 * grid.H * grid.W)};
    for (std::size_t r = 0; r < grid.H; ++r) {
        for (std::size_t c = 0; c < grid.W; ++c) {
            // x depends on the column alone and y on the row alone, which is what lets the map be
            // made without being held.
            held.x(r, c) = grid.x(c);
            held.y(r, c) = grid.y(r);
        }
    }
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    // Both archives use the member name data and the same fixed time, so the two ways of supplying
    // the values are all that could set them apart.
    write_npz_views(path("held.npz"), {lsc::pc_image::npy_view("data", held)});
    write_npz_views(path("made.npz"), {lsc::pc_image::coordinate_map_view("data", grid)});
    ::unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(bytes(path("made.npz")), bytes(path("held.npz")));
    const auto back = read_npz(path("made.npz"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].shape, (std::vector<std::size_t>{2, grid.H, grid.W}));
    EXPECT_TRUE(same_bits(std::get<std::vector<double>>(back[0].values), held.data));
}

TEST_F(NpzTest, ReplacesAnExistingFileEvenWhenItIsNotAnArchive) {
    {
        std::ofstream junk(path("a.npz"));
        junk << "not a zip file";
    }
    write_npz(path("a.npz"), {{"data", {2}, std::vector<double>{1, 2}}});
    // A second write must replace the archive, not add to it: afterwards the member data is gone
    // and other is the sole one.
    write_npz(path("a.npz"), {{"other", {1}, std::vector<double>{3}}});
    const auto back = read_npz(path("a.npz"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].key, "other");
    EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "a.npz");  // no temporaries left
}

TEST_F(NpzTest, EmptyArchiveIsWrittenAndReadsBackEmpty) {
    write_npz(path("e.npz"), {});
    // libzip leaves no file when it closes an archive without entries, so existence is checked
    // apart from the read.
    ASSERT_TRUE(fs::exists(path("e.npz")));
    EXPECT_TRUE(read_npz(path("e.npz")).empty());
}

TEST_F(NpzTest, InvalidMembersAreRejectedWithoutWritingAFile) {
    // Each case breaks one rule: 3 values for a 2 by 2 shape, a key used twice, a key without
    // characters, and a scalar, which needs one value, with none.
    const std::vector<std::pair<std::string, std::vector<NpyArray>>> cases = {
        {"shape mismatch", {{"data", {2, 2}, std::vector<double>{1, 2, 3}}}},
        {"duplicate key", {{"a", {1}, std::vector<double>{1}}, {"a", {1}, std::vector<double>{2}}}},
        {"empty key", {{"", {1}, std::vector<double>{1}}}},
        {"scalar without value", {{"rotation", {}, std::vector<std::int64_t>{}}}},
    };
    for (const auto& [what, members] : cases) {
        SCOPED_TRACE(what);
        try {
            write_npz(path("bad.npz"), members);
            ADD_FAILURE() << "no error";
        } catch (const LscError& e) {
            EXPECT_EQ(e.file(), path("bad.npz"));
            EXPECT_FALSE(e.reason().empty());
        }
        EXPECT_FALSE(fs::exists(path("bad.npz")));
    }
}

TEST_F(NpzTest, UnwritableTargetFailsAndNamesTheFile) {
    // The scan folder reused without its "arrays" sub-folder.
    const std::string target = path("arrays/depth_map.npz");
    try {
        write_npz(target, {{"data", {1}, std::vector<double>{1}}});
        FAIL() << "no error";
    } catch (const LscError& e) {
        EXPECT_EQ(e.file(), target);
        EXPECT_NE(std::string(e.what()).find("depth_map.npz"), std::string::npos);
    }
    // The writer must report the missing folder and not create it.
    EXPECT_FALSE(fs::exists(path("arrays")));
}

// A write that fails part way (here the file size limit, as a full disk
// would) fails the archive while both cores are compressing and writing it:
// the error names the file, nothing is left under its name or beside it, and
// an earlier archive of that name stays whole.
TEST_F(NpzTest, WriteFailingPartWayLeavesNoFileAndTheOldOneWhole) {
    write_npz(path("depth.npz"), {{"data", {2}, std::vector<double>{1, 2}}});
    // Takes a copy of the old archive's bytes before the limit is lowered, to compare with at the
    // end.
    const std::string before = [&] {
        std::ifstream f(path("depth.npz"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    lsc::Grid depth(1500, 1000);  // 12 MB of values that hardly compress: three pieces
    std::uint64_t state = 99;
    for (double& v : depth.data) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<double>(state >> 11) * 1e-9;
    }
    // Lowers the file size limit while it is in scope. The destructor also runs when the write
    // throws, before the catch body, so the checks and later tests have the old limit and signal
    // handler back.
    struct Limit {
        rlimit old{};
        void (*old_handler)(int) = nullptr;
        Limit() {
            old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
            getrlimit(RLIMIT_FSIZE, &old);
            rlimit lower = old;
            // 5 << 20 is 5242880 bytes, less than the 12 MB of noise needs, so the write starts
            // and then fails. Just the soft limit changes, as a lowered hard limit could not be
            // raised again without privileges.
            lower.rlim_cur = 5 << 20;
            setrlimit(RLIMIT_FSIZE, &lower);
        }
        ~Limit() {
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, old_handler);
        }
    };
    try {
        const Limit limit;
        write_npz_views(path("depth.npz"), {lsc::pc_image::npy_view("data", depth)});
        FAIL() << "no error";
    } catch (const LscError& e) {
        EXPECT_EQ(e.file(), path("depth.npz"));
        EXPECT_NE(std::string(e.what()).find("cannot write the file"), std::string::npos) << e.what();
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
    // The old archive must be the sole entry, so a temporary file left behind would fail here.
    EXPECT_EQ(left, std::vector<std::string>{"depth.npz"});
    std::ifstream f(path("depth.npz"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), before);
}

TEST_F(NpzTest, ReaderRejectsWhatItCannotRepresent) {
    struct Case {
        std::string what;
        std::string member;
        std::string bytes;
    };
    // Apart from the truncated case, which has 16 of the 24 bytes its shape needs, the npy bodies
    // match their shapes. Each member is thus refused for the reason named and not for a wrong
    // size.
    const std::vector<Case> cases = {
        {"float32", "a.npy", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", 8)},
        {"big-endian", "a.npy", npy_bytes("{'descr': '>f8', 'fortran_order': False, 'shape': (1,), }", 8)},
        {"fortran order", "a.npy", npy_bytes("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 2), }", 32)},
        {"truncated data", "a.npy", npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", 16)},
        {"not npy", "a.npy", "PK garbage that is long enough"},
        {"not .npy member", "a.txt", npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Truncates the archive of the previous case, so the reader sees one member at a time.
        write_raw_member(path("x.npz"), c.member, c.bytes);
        EXPECT_THROW(read_npz(path("x.npz")), LscError);
    }
    {
        std::ofstream junk(path("junk.npz"));
        junk << "not a zip file";
    }
    EXPECT_THROW(read_npz(path("junk.npz")), LscError);
    EXPECT_THROW(read_npz(path("missing.npz")), LscError);
}

// The archives are meant for numpy users: load them with numpy itself when it
// is available.
TEST_F(NpzTest, NumpyLoadsTheArchives) {
    std::string python;
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string probe =
            std::string(candidate) + " -c 'import numpy' > /dev/null 2>&1";
        // Status 0 means that this interpreter started and could import numpy; the first candidate
        // to do so is used.
        if (std::system(probe.c_str()) == 0) {
            python = candidate;
            break;
        }
    }
    if (python.empty()) GTEST_SKIP() << "python3 with numpy not available";

    write_npz(path("a.npz"), sample_members());
    lsc::Grid3 normals(3, 2);
    for (std::size_t i = 0; i < normals.data.size(); ++i) normals.data[i] = 0.5 * static_cast<double>(i);
    write_npz_views(path("n.npz"), {lsc::pc_image::npy_view("data", normals)});

    const std::string script = std::string(LSC_SOURCE_DIR) + "/tests/imaging/npz_numpy_check.py";
    const std::string cmd = python + " " + script + " " + path("a.npz") + " " + path("n.npz");
    // The script reports a mismatch through its exit status, so its own checks decide the result.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Manual check of the ZIP64 path (needs ~10 s and disk space for a 4 GiB member
// of zeros); run with --gtest_also_run_disabled_tests.
TEST_F(NpzTest, DISABLED_MemberLargerThan4GiBUsesZip64) {
    // 2^32 / 8 + 1024 = 536871936 doubles, or 4294975488 bytes, which is 8192 more than 4 GiB and
    // too much for a 32-bit size field.
    const std::size_t count = (std::size_t{4} << 30) / 8 + 1024;
    // Untouched anonymous pages read as zeros without being committed.
    void* mem = ::mmap(nullptr, count * 8, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // The view points straight at the mapping, so the pages must stay mapped until write_npz_views
    // returns.
    NpyView view{"data", {count}, static_cast<const double*>(mem), nullptr};
    write_npz_views(path("big.npz"), {view});
    ::munmap(mem, count * 8);

    int code = 0;
    zip_t* za = zip_open(path("big.npz").c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    ASSERT_NE(za, nullptr) << code;
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    // The header takes 128 bytes: the dictionary with its nine-digit count has 65 characters, and
    // 10 + 65 + 1 = 76 is padded up to the next multiple of 64.
    EXPECT_EQ(st.size, 128 + count * 8);
    zip_file_t* f = zip_fopen_index(za, 0, 0);
    char head[128];
    ASSERT_EQ(zip_fread(f, head, sizeof head), 128);
    EXPECT_NE(std::string(head, 128).find("'shape': (" + std::to_string(count) + ",)"),
              std::string::npos);
    zip_fclose(f);
    zip_discard(za);
}
