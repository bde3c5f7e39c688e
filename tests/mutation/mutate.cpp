// lithoscribe-mutate: seeded corruptions of scan files, for runs that show a
// batch survives bad input.
//
//   lithoscribe-mutate --seed S --count N --out DIR SOURCE...
//
// SOURCE: scan files or folders of them (.las .laz .pcd .xyz .ply .obj .stl;
// folders are read without descending). Mutant i is made from source
// i mod (number of sources), in name order, by one of six mutations chosen by
// the seed: flipped bits, a truncation, inserted random bytes, a duplicated
// span, a zeroed span, or an extreme value written into a header field (a
// count, size, offset or scale) or into a number of the data. The same seed
// and sources always give the same mutants, byte for byte, whatever N is.
//
// Each mutant is named <source stem>-s<seed>-<index>-<mutation>.<extension>
// (dots of the stem become underscores, so the runner's scan id is the whole
// stem) and is listed in DIR/mutants.tsv with its source and mutation.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// SplitMix64: small, fast and the same on every platform and library (the
// standard distributions are not).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, n); 0 when n is 0.
    std::size_t below(std::size_t n) {
        if (n == 0) return 0;
        return static_cast<std::size_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }
    /// Uniform in [lo, hi].
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

using Bytes = std::string;

struct Mutant {
    Bytes bytes;
    std::string name;  // the mutation, for the file name: letters, digits and '-'
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts_with(const Bytes& b, std::string_view prefix) {
    return b.size() >= prefix.size() && std::string_view(b).substr(0, prefix.size()) == prefix;
}

// An offset where a span starts: half the time inside the first 2 KiB (the
// headers, where most of a reader's decisions are made), else anywhere.
std::size_t pick_offset(Random& rng, std::size_t size) {
    if (size == 0) return 0;
    if (rng.chance(50)) return rng.below(std::min<std::size_t>(size, 2048));
    return rng.below(size);
}

Mutant flip(Random& rng, Bytes b) {
    const std::size_t bits = rng.between(1, 16);
    if (b.empty()) return {b, "flip0"};
    for (std::size_t i = 0; i < bits; ++i) {
        b[pick_offset(rng, b.size())] ^= static_cast<char>(1u << rng.below(8));
    }
    return {b, "flip" + std::to_string(bits)};
}

Mutant truncate(Random& rng, Bytes b) {
    const std::size_t at = pick_offset(rng, b.size());
    b.resize(at);
    return {b, "truncate" + std::to_string(at)};
}

Mutant insert(Random& rng, Bytes b) {
    const std::size_t n = rng.between(1, 512), at = pick_offset(rng, b.size() + 1);
    Bytes extra(n, '\0');
    for (char& c : extra) c = static_cast<char>(rng.below(256));
    b.insert(std::min(at, b.size()), extra);
    return {b, "insert" + std::to_string(n) + "at" + std::to_string(at)};
}

Mutant duplicate(Random& rng, Bytes b) {
    if (b.empty()) return {b, "dup0"};
    const std::size_t from = pick_offset(rng, b.size());
    const std::size_t n = std::min(rng.between(1, 4096), b.size() - from);
    const std::size_t at = pick_offset(rng, b.size() + 1);
    const Bytes span = b.substr(from, n);
    b.insert(std::min(at, b.size()), span);
    return {b, "dup" + std::to_string(n) + "from" + std::to_string(from) + "at" +
                   std::to_string(at)};
}

Mutant zero(Random& rng, Bytes b) {
    if (b.empty()) return {b, "zero0"};
    const std::size_t at = pick_offset(rng, b.size());
    const std::size_t n = std::min(rng.between(1, 4096), b.size() - at);
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), n, '\0');
    return {b, "zero" + std::to_string(n) + "at" + std::to_string(at)};
}

// ---- extreme values -------------------------------------------------------

enum class Kind { Unsigned, Signed, Real };

struct Field {
    std::string name;
    std::size_t offset;
    int width;  // bytes
    Kind kind;
};

// An extreme value of a field's width and kind, little-endian, with its name.
std::pair<Bytes, std::string> extreme_value(Random& rng, int width, Kind kind) {
    Bytes out(static_cast<std::size_t>(width), '\0');
    if (kind == Kind::Real) {
        static const std::array<std::pair<double, const char*>, 9> reals{{
            {0.0, "0"},
            {-0.0, "minus0"},
            {1e308, "1e308"},
            {-1e308, "minus1e308"},
            {1e38, "1e38"},
            {4.9e-324, "denormal"},
            {1e-300, "1e-300"},
            {std::numeric_limits<double>::quiet_NaN(), "nan"},
            {std::numeric_limits<double>::infinity(), "inf"},
        }};
        const auto& [v, name] = reals[rng.below(reals.size())];
        if (width == 8) {
            std::memcpy(out.data(), &v, 8);
        } else {
            const float f = static_cast<float>(v);
            std::memcpy(out.data(), &f, 4);
        }
        return {out, name};
    }
    const int bits = 8 * width;
    const std::uint64_t all = bits == 64 ? ~0ull : (1ull << bits) - 1;
    const std::uint64_t top = 1ull << (bits - 1);
    const std::array<std::uint64_t, 7> choices{0, 1, all, all - 1, top, top - 1, top + 1};
    std::uint64_t v = choices[rng.below(choices.size())];
    if (rng.chance(10)) v = rng.next() & all;
    for (int i = 0; i < width; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    std::string name;
    if (kind == Kind::Signed && (v & top)) {
        name = "minus" + std::to_string((~v & all) + 1);
    } else {
        name = std::to_string(v);
    }
    return {out, name};
}

std::uint64_t read_le(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// The fields of a LAS/LAZ file that steer a reader: the public header, the
// variable-length record headers and, in a compressed file, the compressor's
// record and the chunk table offset.
std::vector<Field> las_fields(const Bytes& b) {
    std::vector<Field> f{
        {"header_size", 94, 2, Kind::Unsigned},   {"point_offset", 96, 4, Kind::Unsigned},
        {"vlr_count", 100, 4, Kind::Unsigned},    {"point_format", 104, 1, Kind::Unsigned},
        {"record_length", 105, 2, Kind::Unsigned}, {"legacy_count", 107, 4, Kind::Unsigned},
        {"return_count", 111, 4, Kind::Unsigned}, {"scale_x", 131, 8, Kind::Real},
        {"scale_y", 139, 8, Kind::Real},          {"scale_z", 147, 8, Kind::Real},
        {"offset_x", 155, 8, Kind::Real},         {"offset_z", 171, 8, Kind::Real},
        {"max_x", 179, 8, Kind::Real},            {"min_x", 187, 8, Kind::Real},
        {"max_y", 195, 8, Kind::Real},            {"min_z", 219, 8, Kind::Real},
    };
    if (b.size() < 227) return f;
    const unsigned minor = static_cast<unsigned char>(b[25]);
    if (minor >= 3) f.push_back({"waveform_start", 227, 8, Kind::Unsigned});
    if (minor >= 4) {
        f.push_back({"evlr_start", 235, 8, Kind::Unsigned});
        f.push_back({"evlr_count", 243, 4, Kind::Unsigned});
        f.push_back({"count", 247, 8, Kind::Unsigned});
    }
    // Variable-length records: 54-byte headers, the length at +52.
    std::size_t at = read_le(b, 94, 2);
    const std::uint64_t vlrs = read_le(b, 100, 4);
    for (std::uint64_t i = 0; i < vlrs && at + 54 <= b.size() && i < 64; ++i) {
        const std::string n = std::to_string(i);
        f.push_back({"vlr" + n + "_length", at + 52, 2, Kind::Unsigned});
        const std::size_t length = read_le(b, at + 52, 2);
        const std::string user(b.data() + at + 2, strnlen(b.data() + at + 2, 16));
        if (user == "laszip encoded" && at + 54 + 34 <= b.size()) {
            const std::size_t p = at + 54;
            f.push_back({"laszip_compressor", p, 2, Kind::Unsigned});
            f.push_back({"laszip_options", p + 8, 4, Kind::Unsigned});
            f.push_back({"laszip_chunk_size", p + 12, 4, Kind::Unsigned});
            f.push_back({"laszip_evlr_count", p + 16, 8, Kind::Signed});
            f.push_back({"laszip_item_count", p + 32, 2, Kind::Unsigned});
            const std::size_t items = read_le(b, p + 32, 2);
            for (std::size_t k = 0; k < items && p + 34 + 6 * k + 6 <= b.size() && k < 8; ++k) {
                f.push_back({"laszip_item" + std::to_string(k) + "_type", p + 34 + 6 * k, 2,
                             Kind::Unsigned});
                f.push_back({"laszip_item" + std::to_string(k) + "_size", p + 36 + 6 * k, 2,
                             Kind::Unsigned});
            }
            const std::size_t points = read_le(b, 96, 4);
            if (points + 8 <= b.size()) {
                f.push_back({"chunk_table_offset", points, 8, Kind::Signed});
            }
        }
        at += 54 + length;
    }
    std::erase_if(f, [&](const Field& x) { return x.offset + x.width > b.size(); });
    return f;
}

// Where a text file's header ends (after the line starting with `last`), or 0.
std::size_t text_header_end(const Bytes& b, std::string_view last) {
    std::size_t line = 0;
    while (line < b.size() && line < (1u << 20)) {
        const std::size_t end = b.find('\n', line);
        if (std::string_view(b).substr(line).substr(0, last.size()) == last) {
            return end == Bytes::npos ? b.size() : end + 1;
        }
        if (end == Bytes::npos) break;
        line = end + 1;
    }
    return 0;
}

const std::array<const char*, 12> kExtremeText{
    "0",          "-1",         "2147483647",          "2147483648",
    "4294967295", "4294967296", "9223372036854775807", "99999999999999999999999",
    "1e38",       "-1e308",     "nan",                 "1e-320"};

std::string token_name(std::string_view t) {
    std::string out;
    for (char c : t) {
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
        else if (c == '-') out += "minus";
    }
    return out;
}

bool is_number(std::string_view t) {
    if (t.empty()) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size();
}

// Replaces one number in the text lines of [from, to) with an extreme one. The
// line is picked at random (a random byte's line); when it holds no number,
// the following lines are tried.
std::optional<Mutant> extreme_text(Random& rng, Bytes b, std::size_t from, std::size_t to,
                                   const std::string& where) {
    if (from >= to) return std::nullopt;
    std::size_t line = b.rfind('\n', from + rng.below(to - from));
    line = line == Bytes::npos || line < from ? from : line + 1;
    for (int tries = 0; tries < 64 && line < to; ++tries) {
        std::size_t end = b.find('\n', line);
        if (end == Bytes::npos || end > to) end = to;
        // The numbers of the line, as [start, length).
        std::vector<std::pair<std::size_t, std::size_t>> numbers;
        for (std::size_t i = line; i < end;) {
            while (i < end && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
            std::size_t j = i;
            while (j < end && !std::isspace(static_cast<unsigned char>(b[j]))) ++j;
            // A number, or the vertex index in front of an OBJ face corner's "/".
            std::size_t k = i;
            while (k < j && b[k] != '/') ++k;
            if (k > i && is_number(std::string_view(b).substr(i, k - i))) numbers.push_back({i, k - i});
            i = j;
        }
        if (!numbers.empty()) {
            const auto [at, n] = numbers[rng.below(numbers.size())];
            // Named by the word before the number ("POINTS", "vertex"), else the
            // line's first word ("v", "f"), else "line".
            const std::string word = [&] {
                std::size_t s = at;
                while (s > line && std::isspace(static_cast<unsigned char>(b[s - 1]))) --s;
                std::size_t w = s;
                while (w > line && !std::isspace(static_cast<unsigned char>(b[w - 1]))) --w;
                if (w < s && std::isalpha(static_cast<unsigned char>(b[w]))) {
                    return token_name(std::string_view(b).substr(w, s - w));
                }
                const std::size_t space = b.find_first_of(" \t\r\n", line);
                const std::string first = b.substr(line, std::min(space, end) - line);
                return is_number(first) ? std::string("line") : token_name(first);
            }();
            const std::string value = kExtremeText[rng.below(kExtremeText.size())];
            b.replace(at, n, value);
            return Mutant{b, "extreme-" + where + word + "-" + token_name(value)};
        }
        line = end + 1;
    }
    return std::nullopt;
}

// An extreme 4-byte integer at a 4-byte step of a binary body [from, size).
Mutant extreme_body(Random& rng, Bytes b, std::size_t from) {
    if (from + 4 > b.size()) from = 0;
    if (b.size() < 4) return {b, "extreme-none"};
    const std::size_t at = from + 4 * rng.below((b.size() - from) / 4);
    auto [value, name] = extreme_value(rng, 4, rng.chance(50) ? Kind::Signed : Kind::Real);
    b.replace(at, 4, value);
    return {b, "extreme-data" + std::to_string(at) + "-" + name};
}

Mutant extreme(Random& rng, Bytes b, const std::string& ext) {
    if ((ext == ".las" || ext == ".laz") && starts_with(b, "LASF")) {
        const std::vector<Field> fields = las_fields(b);
        if (fields.empty() || rng.chance(15)) return extreme_body(rng, b, read_le(b, 96, 4));
        const Field& f = fields[rng.below(fields.size())];
        auto [value, name] = extreme_value(rng, f.width, f.kind);
        b.replace(f.offset, static_cast<std::size_t>(f.width), value);
        return {b, "extreme-" + f.name + "-" + name};
    }
    if (ext == ".pcd") {
        const std::size_t end = text_header_end(b, "DATA");
        const std::size_t data_line = end > 0 ? b.rfind("DATA", end - 1) : Bytes::npos;
        const bool ascii = data_line != Bytes::npos && b.compare(data_line, 10, "DATA ascii") == 0;
        if (end > 0 && (rng.chance(70) || !ascii)) {
            if (!ascii && rng.chance(30)) return extreme_body(rng, b, end);
            if (auto m = extreme_text(rng, b, 0, end, "")) return *m;
        }
        if (auto m = extreme_text(rng, b, end, b.size(), "data-")) return *m;
    }
    if (ext == ".ply") {
        const std::size_t end = text_header_end(b, "end_header");
        const bool ascii = b.find("format ascii") < end;
        if (end > 0 && rng.chance(50)) {
            // An element count.
            std::vector<std::size_t> counts;
            for (std::size_t p = b.find("element ", 0); p < end; p = b.find("element ", p + 1)) {
                counts.push_back(p);
            }
            if (!counts.empty()) {
                const std::size_t line = counts[rng.below(counts.size())];
                if (auto m = extreme_text(rng, b, line, b.find('\n', line), "")) return *m;
            }
        }
        if (!ascii && end > 0) return extreme_body(rng, b, end);
        if (auto m = extreme_text(rng, b, end, b.size(), "data-")) return *m;
    }
    if (ext == ".stl" && b.size() >= 84 &&
        84 + 50 * read_le(b, 80, 4) == b.size()) {  // binary
        if (rng.chance(40)) {
            auto [value, name] = extreme_value(rng, 4, Kind::Unsigned);
            b.replace(80, 4, value);
            return {b, "extreme-triangle_count-" + name};
        }
        return extreme_body(rng, b, 84);
    }
    // Text: OBJ, XYZ, ASCII STL, or what the checks above could not place.
    if (auto m = extreme_text(rng, b, 0, b.size(), "")) return *m;
    return extreme_body(rng, b, 0);
}

const std::vector<std::string> kExtensions{".las", ".laz", ".pcd", ".xyz", ".ply", ".obj", ".stl"};

bool scan_file(const fs::path& p) {
    const std::string ext = lower(p.extension().string());
    return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

std::string stem_of(const fs::path& p) {
    std::string name = p.filename().string();
    name.resize(name.size() - p.extension().string().size());
    for (char& c : name) {
        if (c == '.' || c == ' ') c = '_';
    }
    return name;
}

int usage(const char* why) {
    if (why) std::cerr << "lithoscribe-mutate: " << why << "\n";
    std::cerr << "usage: lithoscribe-mutate --seed S --count N --out DIR SOURCE...\n"
                 "  SOURCE: scan files (.las .laz .pcd .xyz .ply .obj .stl) or folders of them\n";
    return 2;
}

bool parse_number(const std::string& s, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 0, count = 0;
    bool have_seed = false, have_count = false;
    fs::path out;
    std::vector<fs::path> sources;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--seed" && has_value) {
            if (!parse_number(argv[++i], seed)) return usage("--seed takes a whole number");
            have_seed = true;
        } else if (a == "--count" && has_value) {
            if (!parse_number(argv[++i], count)) return usage("--count takes a whole number");
            have_count = true;
        } else if (a == "--out" && has_value) {
            out = argv[++i];
        } else if (a == "-h" || a == "--help") {
            return usage(nullptr), 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else {
            std::error_code ec;
            if (fs::is_directory(a, ec)) {
                std::vector<fs::path> in_folder;
                for (const auto& e : fs::directory_iterator(a, ec)) {
                    if (e.is_regular_file() && scan_file(e.path())) in_folder.push_back(e.path());
                }
                std::sort(in_folder.begin(), in_folder.end());
                sources.insert(sources.end(), in_folder.begin(), in_folder.end());
            } else if (fs::is_regular_file(a, ec) && scan_file(a)) {
                sources.emplace_back(a);
            } else {
                return usage(("not a scan file or folder: " + a).c_str());
            }
        }
    }
    if (!have_seed || !have_count || out.empty()) return usage("--seed, --count and --out are needed");
    if (sources.empty()) return usage("no source files");

    std::vector<Bytes> contents;
    for (const fs::path& p : sources) {
        std::ifstream in(p, std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::cerr << "lithoscribe-mutate: cannot read " << p << "\n";
            return 1;
        }
    }
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        std::cerr << "lithoscribe-mutate: cannot create " << out << ": " << ec.message() << "\n";
        return 1;
    }
    std::ofstream list(out / "mutants.tsv");
    list << "file\tsource\tmutation\n";
    const int digits = std::max<int>(4, static_cast<int>(std::to_string(count).size()));
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each mutant has its own stream, so mutant i is the same whatever N is.
        Random rng(seed * 0x9E3779B97F4A7C15ull ^ (i + 1) * 0xD1B54A32D192ED03ull);
        const std::size_t s = static_cast<std::size_t>(i % sources.size());
        const std::string ext = lower(sources[s].extension().string());
        const Bytes& b = contents[s];
        Mutant m;
        switch (rng.below(6)) {
            case 0: m = flip(rng, b); break;
            case 1: m = truncate(rng, b); break;
            case 2: m = insert(rng, b); break;
            case 3: m = duplicate(rng, b); break;
            case 4: m = zero(rng, b); break;
            default: m = extreme(rng, b, ext); break;
        }
        std::string index = std::to_string(i);
        index.insert(0, static_cast<std::size_t>(std::max(0, digits - static_cast<int>(index.size()))), '0');
        const std::string name = stem_of(sources[s]) + "-s" + std::to_string(seed) + "-" + index +
                                 "-" + m.name + ext;
        std::ofstream f(out / name, std::ios::binary | std::ios::trunc);
        f.write(m.bytes.data(), static_cast<std::streamsize>(m.bytes.size()));
        f.close();
        if (!f) {
            std::cerr << "lithoscribe-mutate: cannot write " << (out / name) << "\n";
            return 1;
        }
        list << name << '\t' << sources[s].string() << '\t' << m.name << '\n';
    }
    list.close();
    if (!list) {
        std::cerr << "lithoscribe-mutate: cannot write " << (out / "mutants.tsv") << "\n";
        return 1;
    }
    std::cout << count << " mutants of " << sources.size() << " source(s) in " << out.string()
              << "\n";
    return 0;
}
