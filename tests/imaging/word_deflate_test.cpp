#include "imaging/word_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using lsc::pc_image::deflate_words;
using lsc::pc_image::deflate_words_bound;

namespace {

using Bytes = std::vector<unsigned char>;

// Inflates a raw deflate stream with zlib, the decoder numpy's archives go
// through; "" when the stream is invalid or does not end where it should.
std::string inflate_raw(const Bytes& stream, std::size_t expected) {
    std::string out(expected + 64, '\0');
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return "";
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    const bool whole = r == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    return whole ? out : "";
}

// Deflates data cut at the given offsets (multiples of 8), each piece on its
// own, and joins the pieces. Every piece must stay within its bound.
Bytes deflate_in_pieces(const Bytes& data, std::vector<std::size_t> cuts, std::size_t row_bytes) {
    cuts.push_back(data.size());
    Bytes stream;
    std::size_t begin = 0;
    for (std::size_t end : cuts) {
        Bytes piece(deflate_words_bound(end - begin));
        const std::size_t n =
            deflate_words(data.data(), begin, end, row_bytes, end == data.size(), piece.data());
        EXPECT_LE(n, piece.size());
        stream.insert(stream.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        begin = end;
    }
    return stream;
}

Bytes as_bytes(const std::vector<double>& v) {
    Bytes b(v.size() * 8);
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Sample {
    std::string name;
    Bytes data;
    std::size_t row_bytes;
};

// Data shaped like the rasters archives hold, and data that is not.
std::vector<Sample> samples() {
    std::mt19937_64 rng(7);
    std::vector<Sample> out;
    out.push_back({"empty", {}, 0});
    for (std::size_t n : {1, 7, 8, 9, 17}) {
        Bytes b(n);
        for (auto& c : b) c = static_cast<unsigned char>(rng());
        out.push_back({"tiny " + std::to_string(n), b, 0});
    }
    {  // incompressible: written as stored blocks
        Bytes b(300001);
        for (auto& c : b) c = static_cast<unsigned char>(rng());
        out.push_back({"random bytes", b, 0});
    }
    {  // a depth raster: smooth values inside a no-data frame, with a flat plateau
        const std::size_t H = 160, W = 700;
        std::vector<double> v(H * W, kNaN);
        for (std::size_t r = 20; r < 140; ++r) {
            for (std::size_t c = 30; c < 650; ++c) {
                v[r * W + c] = (r > 60 && r < 80) ? 0.25 : std::sin(0.01 * double(r * c)) * 3.7;
            }
        }
        out.push_back({"depth raster", as_bytes(v), W * 8});
    }
    {  // the coordinate map: x rows repeat the row above, y rows are constant
        const std::size_t H = 90, W = 500;
        std::vector<double> v(2 * H * W);
        for (std::size_t r = 0; r < H; ++r) {
            for (std::size_t c = 0; c < W; ++c) {
                v[r * W + c] = 0.125 * double(c) - 7.1;
                v[H * W + r * W + c] = 3.3 - 0.125 * double(r);
            }
        }
        out.push_back({"coordinate map", as_bytes(v), W * 8});
    }
    {  // an equalised map: a few hundred distinct values in no order
        std::vector<double> levels(300);
        for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = double(i) / 299.0;
        std::vector<double> v(120000);
        for (auto& x : v) x = rng() % 9 == 0 ? kNaN : levels[rng() % levels.size()];
        Bytes b = as_bytes(v);
        b.resize(b.size() - 3);  // and a tail that is not a whole value
        out.push_back({"equalised map", b, 0});
    }
    {  // byte counts in a Fibonacci sequence: Huffman codes longer than 15 bits
        Bytes b;
        std::uint64_t f0 = 1, f1 = 1;
        for (int s = 0; s < 26; ++s) {
            b.insert(b.end(), f0, static_cast<unsigned char>(s * 9));
            const std::uint64_t f2 = f0 + f1;
            f0 = f1;
            f1 = f2;
        }
        std::shuffle(b.begin(), b.end(), rng);
        out.push_back({"fibonacci counts", b, 0});
    }
    {  // rare bytes side by side among bytes of halving counts: runs of the
       // longest codes (15 bits), which must not overfill the bit writer
        Bytes b(200000);
        for (auto& c : b) c = static_cast<unsigned char>(std::min(std::countr_one(rng()), 13));
        for (std::size_t at : {std::size_t{40000}, std::size_t{150000}}) {
            for (std::size_t i = 0; i < 32; ++i) b[at + i] = static_cast<unsigned char>(200 + i % 16);
        }
        out.push_back({"rare bytes in a row", b, 0});
    }
    {  // a row longer than the window is not used
        std::vector<double> v(5000 * 4);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i % 5000);
        out.push_back({"row beyond the window", as_bytes(v), 5000 * 8});
    }
    return out;
}

TEST(WordDeflateTest, EveryShapeInflatesBackExactlyHoweverItIsCut) {
    for (const Sample& s : samples()) {
        const std::size_t n = s.data.size();
        const std::size_t words = n / 8;
        std::vector<std::vector<std::size_t>> cuttings = {{}};
        if (words >= 2) cuttings.push_back({8});  // a one-value first piece
        if (words >= 4) cuttings.push_back({words / 2 * 8, (words - 1) * 8});
        if (n > (std::size_t{1} << 17) + 8) {
            cuttings.push_back({(std::size_t{1} << 17) + 8});  // just past a block
        }
        if (words > 64) {
            std::vector<std::size_t> many;
            for (std::size_t at = 4096; at < n; at += 4096 + 8 * (at % 7)) many.push_back(at / 8 * 8);
            cuttings.push_back(many);
        }
        for (const auto& cuts : cuttings) {
            SCOPED_TRACE(s.name + ", " + std::to_string(cuts.size() + 1) + " pieces");
            const Bytes stream = deflate_in_pieces(s.data, cuts, s.row_bytes);
            const std::string back = inflate_raw(stream, n);
            ASSERT_EQ(back.size(), n);
            EXPECT_TRUE(n == 0 || std::memcmp(back.data(), s.data.data(), n) == 0);
        }
    }
}

TEST(WordDeflateTest, RepeatsCompressAndNoiseDoesNotGrow) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const std::size_t size = deflate_in_pieces(s.data, {}, s.row_bytes).size();
        const double ratio = double(size) / double(std::max<std::size_t>(1, s.data.size()));
        if (s.name == "coordinate map") {
            EXPECT_LT(ratio, 0.02);
        } else if (s.name == "depth raster") {
            EXPECT_LT(ratio, 0.6);  // a third is no-data, a tenth flat
        } else if (s.name == "equalised map") {
            EXPECT_LT(ratio, 0.75);
        } else if (s.name == "random bytes") {
            EXPECT_LT(ratio, 1.001);
        }
    }
}

}  // namespace
