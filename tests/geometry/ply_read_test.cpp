// The one-pass PLY reader against the library's own PLY reader: the same mesh,
// bit for bit, in every layout it reads, the library's result where it hands a
// file over, and the file check's refusals word for word.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <open3d/io/TriangleMeshIO.h>
#include <open3d/utility/Logging.h>

#include "base/error.h"
#include "geometry/mesh_check.h"
#include "geometry/pc_mesh.h"
#include "geometry/ply_read.h"
#include "imaging/synthetic.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using open3d::geometry::TriangleMesh;
namespace pm = lsc::pc_mesh;

namespace {

// ---------------------------------------------------------------------------
// A small PLY writer for every layout

struct Type {
    // The spelling a PLY header uses, both the short names and the sized ones; the same string is
    // put in the header and passed to Writer::value().
    const char* name;
    // Bytes of one value in the binary forms. Ascii output looks at it just to tell float from
    // double.
    int size;
    bool is_float;
    bool is_signed;
};

// Looks a type name up by plain comparison. An unknown name marks the test as failed but does not
// stop it: the caller goes on with the first entry, a one-byte char, so a typo in a layout table
// shows up here first.
Type type_of(const std::string& name) {
    static const Type types[] = {
        {"char", 1, false, true},    {"uchar", 1, false, false}, {"short", 2, false, true},
        {"ushort", 2, false, false}, {"int", 4, false, true},    {"uint", 4, false, false},
        {"float", 4, true, true},    {"double", 8, true, true},  {"int8", 1, false, true},
        {"uint8", 1, false, false},  {"int16", 2, false, true},  {"uint16", 2, false, false},
        {"int32", 4, false, true},   {"uint32", 4, false, false}, {"float32", 4, true, true},
        {"float64", 8, true, true},
    };
    for (const Type& t : types) {
        if (name == t.name) return t;
    }
    ADD_FAILURE() << "unknown type " << name;
    return types[0];
}

// Collects the data part of a file while make_ply builds the header as a separate string, so the
// two can be written side by side and joined at the end. Values go in one at a time, in file
// order, and end_row() must close each row, or two ascii rows run together on one line.
class Writer {
public:
    Writer(std::string format) : format_(std::move(format)) {}

    // A double can carry any value of the types in the table: the widest integers there have 32
    // bits, which it holds exactly.
    void value(const std::string& type_name, double v) {
        const Type t = type_of(type_name);
        if (format_ == "ascii") {
            char buf[64];
            if (t.is_float && t.size == 4) {
                // Narrowed to float first, so the text stands for the same float that the binary
                // forms store; nine significant digits are enough to read it back unchanged.
                std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(static_cast<float>(v)));
            } else if (t.is_float) {
                // Seventeen significant digits bring a double back exactly.
                std::snprintf(buf, sizeof buf, "%.17g", v);
            } else {
                // The cast cuts the fraction, as the binary branch does too: a normal component of
                // 0.98 written as short becomes 0. make_ply rounds integer coordinates before they
                // get here.
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
            }
            if (!line_start_) body_ += ' ';
            body_ += buf;
            line_start_ = false;
            return;
        }
        unsigned char bytes[8];
        if (t.is_float && t.size == 4) {
            const auto f = static_cast<float>(v);
            std::memcpy(bytes, &f, 4);
        } else if (t.is_float) {
            std::memcpy(bytes, &v, 8);
        } else {
            // Going through 64 bits lets one path serve signed and unsigned types: -1 sets each
            // byte to 0xff, and 4000000000 still fits for a uint. The low t.size bytes are then
            // the value in its own type.
            const auto i = static_cast<std::int64_t>(v);
            std::memcpy(bytes, &i, 8);  // little-endian host: the low bytes first
        }
        const bool big = format_ == "binary_big_endian";
        for (int k = 0; k < t.size; ++k) {
            // For example, a ushort of 258 is held as the bytes 02 01. Little-endian writes them
            // in that order; big-endian takes index 1, then index 0, and writes 01 02.
            body_ += static_cast<char>(bytes[big ? t.size - 1 - k : k]);
        }
    }
    void end_row() {
        // Binary rows follow one another without a separator, so just the ascii form gets a byte
        // here.
        if (format_ == "ascii") body_ += '\n';
        line_start_ = true;
    }
    const std::string& body() const { return body_; }

private:
    std::string format_;
    std::string body_;
    // True until the first value of a row is written, so that blanks stand between values and not
    // in front of the row.
    bool line_start_ = true;
};

/// A gently curved grid of quads, with polygons of several shapes.
struct Polygons {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3d> normals;
    std::vector<Eigen::Vector3d> colours;  // 0..255
    // Corners of each face as zero-based indices into vertices; make_polygons gives a face three
    // to five of them.
    std::vector<std::vector<int>> faces;
};

enum class Shape { Triangles, Quads, Mixed };

// Lays out n by n vertices and covers the cells between them with faces: n = 4 gives 16 vertices
// and 9 cells. The scale stretches the coordinates but not the normals or colours, so that integer
// coordinate types get enough distinct steps.
Polygons make_polygons(int n, Shape shape, double scale) {
    Polygons p;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // The product of sine and cosine stays within -1 and 1, so z lies between 0 and 0.8
            // before scaling, and unsigned coordinate types can hold it.
            const double z = 0.4 * (1.0 + std::sin(0.7 * i) * std::cos(0.45 * j));
            p.vertices.emplace_back(scale * (i * 0.5 + 0.01 * j), scale * (j * 0.5), scale * z);
            p.normals.emplace_back(Eigen::Vector3d(-0.1 * z, 0.05 * i, 1.0).normalized());
            // The remainders keep each channel at 127 or below, so the signed one-byte types can
            // hold a colour as well: i = 4 gives 148 % 128 = 20 for red.
            p.colours.emplace_back((i * 37) % 128, (j * 91) % 128, ((i + j) * 13) % 128);
        }
    }
    // Must match the order in which the vertices were added, i outside and j inside: with n = 23,
    // at(1, 2) is 25.
    const auto at = [n](int i, int j) { return i * n + j; };
    for (int i = 0; i + 1 < n; ++i) {
        for (int j = 0; j + 1 < n; ++j) {
            const int a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
            // In the mixed shape, i + 2 * j is even where i is even and odd where i is odd. Even
            // rows therefore draw 0 or 2, triangles or pentagons, and odd rows draw 1 or 3, the
            // two quad forms.
            const int pick = shape == Shape::Triangles ? 0 : shape == Shape::Quads ? 1 : (i + 2 * j) % 4;
            if (pick == 0) {
                p.faces.push_back({a, b, c});
                p.faces.push_back({a, c, d});
            } else if (pick == 1 || j + 2 >= n) {
                // A pentagon needs column j + 2. The last cell of a row has none, and at(i, n)
                // would name the first vertex of the next row, so such a cell becomes a plain
                // quad.
                p.faces.push_back({a, b, c, d});
            } else if (pick == 2) {
                // A pentagon over two cells, and the triangle left of them.
                const int e = at(i + 1, j + 2), f = at(i, j + 2);
                // Seen from above, c lies on the straight line from b to e, so the polygon has a
                // corner at which its outline does not turn.
                p.faces.push_back({a, b, c, e, f});
                p.faces.push_back({c, d, f});
                // The pentagon has already covered the next cell, so the loop steps past it.
                ++j;
            } else {
                p.faces.push_back({d, a, b, c});  // a quad starting elsewhere
            }
        }
    }
    return p;
}

// One way of writing the same polygons down. The type strings go into the header as they stand and
// through type_of() for the bytes, so header and data agree on each type.
struct Layout {
    const char* name;
    // Goes into the header and also picks the encoding: Writer compares it with "ascii" and
    // "binary_big_endian", and takes any other string as little-endian.
    const char* format;
    const char* coord;       // type of x, y, z
    const char* normal;      // "" for no normals
    const char* colour;      // "" for no colours
    const char* count_type;  // face list length
    const char* index_type;
    const char* list_name;
    Shape shape;
    bool extras;  // other properties and elements around the ones read
};

// Builds the header and the rows in step, element by element. A PLY row carries no names, so
// values must be written in the order of the property lines: a property added to the header needs
// its w.value() at the same place in the row loop below.
std::string make_ply(const Layout& l, const Polygons& p) {
    std::string header = "ply\nformat " + std::string(l.format) + " 1.0\ncomment layout " + l.name + "\n";
    Writer w(l.format);
    if (l.extras) {
        header += "element camera 2\nproperty float view_px\nproperty list uchar short tag\n";
        // The two rows differ in length, one tag in the first and two in the second, so a reader
        // has to walk them to find where the vertices begin; a row count times a fixed size would
        // land in the wrong place.
        for (int r = 0; r < 2; ++r) {
            w.value("float", 0.5 * r);
            w.value("uchar", r + 1);
            for (int k = 0; k <= r; ++k) w.value("short", -k);
            w.end_row();
        }
    }
    header += "element vertex " + std::to_string(p.vertices.size()) + "\n";
    if (l.extras) header += "property uchar quality\n";
    header += std::string("property ") + l.coord + " x\nproperty " + l.coord + " y\n";
    // A list between y and z moves z to a different offset from row to row, so x, y and z cannot
    // be read as one block.
    if (l.extras) header += "property list uchar float weights\n";
    header += std::string("property ") + l.coord + " z\n";
    if (*l.normal) {
        header += std::string("property ") + l.normal + " nx\nproperty " + l.normal +
                  " ny\nproperty " + l.normal + " nz\n";
    }
    if (*l.colour) {
        header += std::string("property ") + l.colour + " red\nproperty " + l.colour +
                  " green\nproperty " + l.colour + " blue\n";
        if (l.extras) header += std::string("property ") + l.colour + " alpha\n";
    }
    const Type coord = type_of(l.coord);
    // Without colours this is a filler: the branch that reads it tests l.colour in the same way.
    const Type colour = *l.colour ? type_of(l.colour) : Type{};
    for (std::size_t i = 0; i < p.vertices.size(); ++i) {
        const Eigen::Vector3d& v = p.vertices[i];
        if (l.extras) w.value("uchar", static_cast<double>(i % 7));
        // Integer coordinates are rounded here because Writer would cut the fraction instead:
        // 112.7 becomes 113, not 112.
        const auto c = [&](double x) { return coord.is_float ? x : std::round(x); };
        w.value(l.coord, c(v.x()));
        w.value(l.coord, c(v.y()));
        if (l.extras) {
            // The lengths run 0, 1, 2 in turn, so binary vertex rows are 0, 4 or 8 bytes longer
            // than the shortest.
            const int n = static_cast<int>(i % 3);
            w.value("uchar", n);
            for (int k = 0; k < n; ++k) w.value("float", 0.25 * k);
        }
        w.value(l.coord, c(v.z()));
        if (*l.normal) {
            for (int k = 0; k < 3; ++k) w.value(l.normal, p.normals[i](k));
        }
        if (*l.colour) {
            // Floats go in as they are (the library divides every colour by 255).
            for (int k = 0; k < 3; ++k) {
                // Dividing by 256 is exact in binary, so float and double files hold the same
                // colour, at most 127 / 256.
                w.value(l.colour, colour.is_float ? p.colours[i](k) / 256.0 : p.colours[i](k));
            }
            if (l.extras) w.value(l.colour, colour.is_float ? 1.0 : 255.0);
        }
        w.end_row();
    }
    header += "element face " + std::to_string(p.faces.size()) + "\n";
    if (l.extras) header += "property uchar flags\n";
    header += std::string("property list ") + l.count_type + " " + l.index_type + " " + l.list_name + "\n";
    if (l.extras) header += "property list uchar float texcoord\n";
    for (std::size_t f = 0; f < p.faces.size(); ++f) {
        if (l.extras) w.value("uchar", static_cast<double>(f % 5));
        w.value(l.count_type, static_cast<double>(p.faces[f].size()));
        for (int index : p.faces[f]) w.value(l.index_type, index);
        if (l.extras) {
            // A list of fixed length after the index list: it starts at a different offset
            // whenever the face before it has another number of corners.
            w.value("uchar", 2);
            w.value("float", 0.125);
            w.value("float", 0.75);
        }
        w.end_row();
    }
    if (l.extras) {
        // An element after the faces, so that the data does not end with the last face row.
        header += "element material 1\nproperty list int uchar name\n";
        w.value("int", 3);
        for (int k = 0; k < 3; ++k) w.value("uchar", 65 + k);
        w.end_row();
    }
    header += "end_header\n";
    return header + w.body();
}

// The assertion leaves just this function, so after a failed write the caller still goes on to
// read, with the failure already recorded. Binary mode keeps data bytes that happen to equal a
// newline from being translated.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// ---------------------------------------------------------------------------
// Comparison

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while a NaN matches
    // the same NaN. The empty case is kept apart because data() may be null there, which memcmp
    // does not allow.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// These are expectations and not assertions, so one run reports each part that differs. The vertex
// and triangle counts are compared on their own because that message shows both numbers, where the
// byte comparison says just true or false.
void expect_same_mesh(const lsc::TriangleMesh& ours, const TriangleMesh& library, const std::string& what) {
    EXPECT_EQ(ours.vertices_.size(), library.vertices_.size()) << what;
    EXPECT_TRUE(same_bits(ours.vertices_, library.vertices_)) << what << ": vertices";
    EXPECT_TRUE(same_bits(ours.vertex_normals_, library.vertex_normals_)) << what << ": normals";
    EXPECT_TRUE(same_bits(ours.vertex_colors_, library.vertex_colors_)) << what << ": colours";
    EXPECT_EQ(ours.triangles_.size(), library.triangles_.size()) << what;
    EXPECT_TRUE(same_bits(ours.triangles_, library.triangles_)) << what << ": triangles";
    EXPECT_TRUE(same_bits(ours.triangle_normals_, library.triangle_normals_)) << what;
    // What our meshes do not carry, the library's reader leaves empty too.
    EXPECT_TRUE(library.triangle_uvs_.empty()) << what;
    EXPECT_TRUE(library.triangle_material_ids_.empty()) << what;
    EXPECT_TRUE(library.adjacency_list_.empty()) << what;
    EXPECT_TRUE(library.materials_.empty()) << what;
    EXPECT_TRUE(library.textures_.empty()) << what;
}

/// Reads `path` both ways; `ours_reads` says whether the one-pass reader should
/// keep the file rather than hand it to the library.
void compare_with_library(const fs::path& path, bool ours_reads) {
    lsc::TriangleMesh ours;
    // There are three outcomes: true when the mesh was read here, false when the file is left to
    // the library, and an LscError when it is refused. The last is not caught here, so it fails
    // the calling test.
    const bool read = pm::read_ply_mesh(path.string(), ours);
    EXPECT_EQ(read, ours_reads) << path;
    TriangleMesh library;
    const bool library_ok = open3d::io::ReadTriangleMesh(path.string(), library);
    // After a hand-over there is no mesh of ours to compare, whatever the library made of the
    // file.
    if (!read) return;
    EXPECT_TRUE(library_ok) << path;
    expect_same_mesh(ours, library, path.filename().string());
    // Read without colours: the same mesh, less its colours.
    lsc::TriangleMesh bare;
    EXPECT_TRUE(pm::read_ply_mesh(path.string(), bare, false)) << path;
    // Reuses the library's mesh, so the full comparison, colours included, has to come before
    // this.
    library.vertex_colors_.clear();
    expect_same_mesh(bare, library, path.filename().string() + " without colours");
}

class PlyReadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The level holds for the whole process, so it is set once, before the tests of this suite
        // run; warnings from the library stay out of the test output.
        open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
    }
    void SetUp() override { dir_ = lsc::testing_support::fresh_test_dir("lsc_ply_read"); }
    void TearDown() override {
        // The error_code form does not throw, so a directory that cannot be removed does not fail
        // a test that passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

}  // namespace

TEST_F(PlyReadTest, EveryLayoutReadsAsTheLibraryReadsIt) {
    const Layout layouts[] = {
        {"le_float", "binary_little_endian", "float", "float", "uchar", "uchar", "int", "vertex_indices", Shape::Triangles, false},
        {"le_double", "binary_little_endian", "double", "double", "", "uchar", "uint", "vertex_indices", Shape::Triangles, false},
        {"be_float", "binary_big_endian", "float", "float", "uchar", "uchar", "int", "vertex_indices", Shape::Triangles, false},
        {"be_double_quads", "binary_big_endian", "double", "", "ushort", "ushort", "uint", "vertex_indices", Shape::Quads, false},
        {"ascii_float", "ascii", "float", "float", "uchar", "uchar", "int", "vertex_indices", Shape::Triangles, false},
        {"ascii_double_mixed", "ascii", "float64", "", "", "uint8", "int32", "vertex_index", Shape::Mixed, false},
        {"le_mixed_extras", "binary_little_endian", "float32", "float64", "float", "int", "uint", "vertex_indices", Shape::Mixed, true},
        {"be_quads_extras", "binary_big_endian", "double", "float", "uchar", "uchar", "int", "vertex_index", Shape::Quads, true},
        {"ascii_extras", "ascii", "double", "double", "ushort", "ushort", "uint", "vertex_indices", Shape::Mixed, true},
        {"le_triangles_extras", "binary_little_endian", "float", "", "uchar", "uchar", "int", "vertex_indices", Shape::Triangles, true},
        {"le_short", "binary_little_endian", "short", "char", "uint", "char", "ushort", "vertex_indices", Shape::Triangles, false},
        {"be_int", "binary_big_endian", "int", "", "int8", "uint16", "int16", "vertex_indices", Shape::Triangles, false},
        {"ascii_uchar", "ascii", "uchar", "short", "", "uchar", "uint16", "vertex_indices", Shape::Triangles, false},
        {"le_ushort_uint", "binary_little_endian", "ushort", "", "", "uint", "uint32", "vertex_indices", Shape::Triangles, false},
        {"ascii_int_char", "ascii", "int", "", "", "char", "int", "vertex_indices", Shape::Triangles, false},
        {"le_uint8_int8", "binary_little_endian", "uint8", "", "", "uchar", "int", "vertex_indices", Shape::Triangles, false},
        {"be_uint32", "binary_big_endian", "uint32", "", "", "uchar", "int", "vertex_indices", Shape::Triangles, false},
    };
    for (const Layout& l : layouts) {
        const Type coord = type_of(l.coord);
        // Integer coordinates are spread over a few units; small types stay in range.
        const double scale = coord.is_float ? 1.0 : coord.size == 1 ? 10.0 : 40.0;
        // The grid has 23 * 23 = 529 vertices, too many for a one-byte index type. The largest
        // coordinate before scaling is 22 * 0.5 + 22 * 0.01 = 11.22: times 10 it rounds to 112,
        // within the 127 of a char, and times 40 it rounds to 449.
        const Polygons p = make_polygons(23, l.shape, scale);
        const fs::path path = dir_ / (std::string(l.name) + ".ply");
        write_file(path, make_ply(l, p));
        // A layout that the one-pass reader handed over would fail here, even if the library then
        // read it well.
        compare_with_library(path, true);
    }
}

TEST_F(PlyReadTest, LargeFilesSplitOverTheCoresReadAsTheLibraryReadsThem) {
    // Enough rows for every core to take a share, and a polygon near the end of
    // one file so that its rows are no longer all triangles.
    const Layout layouts[] = {
        {"le_large", "binary_little_endian", "float", "float", "uchar", "uchar", "int", "vertex_indices", Shape::Triangles, false},
        {"be_large", "binary_big_endian", "double", "double", "", "uchar", "uint", "vertex_indices", Shape::Triangles, false},
        {"ascii_large", "ascii", "float", "float", "uchar", "uchar", "int", "vertex_indices", Shape::Triangles, false},
        {"le_large_quad_at_end", "binary_little_endian", "float", "", "", "uchar", "int", "vertex_indices", Shape::Triangles, false},
        {"ascii_large_mixed_extras", "ascii", "double", "", "uchar", "uchar", "int", "vertex_indices", Shape::Mixed, true},
    };
    for (const Layout& l : layouts) {
        // A side of 420 gives 176,400 vertices and, in triangles, 2 * 419 * 419 = 351,122 faces.
        Polygons p = make_polygons(420, l.shape, 1.0);
        if (std::string(l.name) == "le_large_quad_at_end") {
            // The seventh face from the end gains the last corner of the face after it. Its row
            // grows from 13 to 17 bytes, and the six rows behind it start 4 bytes later than rows
            // of equal size would, so reading them at a fixed step gives wrong indices.
            p.faces[p.faces.size() - 7].push_back(p.faces[p.faces.size() - 6][2]);
        }
        const fs::path path = dir_ / (std::string(l.name) + ".ply");
        write_file(path, make_ply(l, p));
        compare_with_library(path, true);
    }
}

TEST_F(PlyReadTest, FilesOfTheLibraryAndTheSurfaceGeneratorReadAsTheLibraryReadsThem) {
    // The library's own writer (the surface generator writes through it), both forms.
    const lsc::SyntheticSurface s = lsc::make_carved_surface(60, 45, 0.5, 5);
    TriangleMesh mesh;
    mesh.vertices_ = s.vertices;
    mesh.vertex_normals_ = s.normals;
    mesh.triangles_ = s.triangles;
    // One colour per vertex: the library counts a mesh as coloured when the two numbers agree.
    mesh.vertex_colors_.assign(s.vertices.size(), Eigen::Vector3d(0.2, 0.5, 0.9));
    for (bool ascii : {false, true}) {
        const fs::path path = dir_ / (ascii ? "written_ascii.ply" : "written_binary.ply");
        ASSERT_TRUE(open3d::io::WriteTriangleMesh(path.string(), mesh, ascii));
        compare_with_library(path, true);
    }
    // Every PLY among the shared fixtures.
    const fs::path shared = LSC_SHARED_FIXTURES_DIR;
    int seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(shared)) {
        if (entry.path().extension() != ".ply") continue;
        // Passing true demands that the one-pass reader keeps each fixture itself. A new fixture
        // in a form it leaves to the library fails here.
        compare_with_library(entry.path(), true);
        ++seen;
    }
    // Without this, a directory holding no PLY file would pass.
    EXPECT_GT(seen, 0);
}

// Each file departs from a plain little mesh. In value_out_of_type_range a uchar is given as 300,
// in collinear_quad four points on the x axis leave the quad without area, and in both_index_lists
// the face row holds two lists, one behind the other.
TEST_F(PlyReadTest, UnusualFormsAreLeftToTheLibrary) {
    // The pieces end in a newline, so that they can be joined in a different order from case to
    // case.
    const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
    const std::string face = "element face 1\nproperty list uchar int vertex_indices\n";
    const std::string rows = "0 0 0\n1 0 0\n0 1 0\n";
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        // The library moves on to the next vertex after z: with z first, the rows shift.
        {"z_first", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float z\nproperty float x\n"
                    "property float y\n" + face + "end_header\n" + rows + "3 0 1 2\n"},
        {"normals_incomplete", "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz +
                                   "property float nx\nproperty float ny\n" + face +
                                   "end_header\n0 0 0 0 0\n1 0 0 0 0\n0 1 0 0 0\n3 0 1 2\n"},
        {"nan_coordinate", "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz + face +
                               "end_header\nnan 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
        {"value_out_of_type_range", "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz +
                                        "property uchar quality\n" + face +
                                        "end_header\n0 0 0 300\n1 0 0 1\n0 1 0 1\n3 0 1 2\n"},
        {"faces_before_vertices", "ply\nformat ascii 1.0\n" + face + "element vertex 3\n" + xyz +
                                      "end_header\n3 0 1 2\n" + rows},
        {"both_index_lists", "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz + face +
                                 "property list uchar int vertex_index\nend_header\n" + rows +
                                 "3 0 1 2 3 0 1 2\n"},
        {"version_2", "ply\nformat ascii 2.0\nelement vertex 3\n" + xyz + face + "end_header\n" +
                          rows + "3 0 1 2\n"},
        {"comment_before_format", "ply\ncomment first\nformat ascii 1.0\nelement vertex 3\n" + xyz +
                                      face + "end_header\n" + rows + "3 0 1 2\n"},
        {"no_vertices", "ply\nformat ascii 1.0\nelement vertex 0\n" + xyz +
                            "element face 0\nproperty list uchar int vertex_indices\nend_header\n"},
        {"collinear_quad", "ply\nformat ascii 1.0\nelement vertex 4\n" + xyz + face +
                               "end_header\n0 0 0\n1 0 0\n2 0 0\n3 0 0\n4 0 1 2 3\n"},
    };
    for (const Case& c : cases) {
        const fs::path path = dir_ / (std::string(c.name) + ".ply");
        write_file(path, c.content);
        // Passing false asks for a quiet hand-over: the reader returns false and does not throw.
        compare_with_library(path, false);
    }
    // Handed over, a file the library reads is read as before.
    const auto [mesh, resolution] =
        pm::read_mesh((dir_ / "both_index_lists.ply").string(), false, 1.0, false, 6);
    // The row names the same three corners in both lists, yet one triangle comes out.
    EXPECT_EQ(mesh->triangles_.size(), 1u);
    EXPECT_DOUBLE_EQ(resolution, 1.0);
}

TEST_F(PlyReadTest, DamagedFilesAreRefusedWithTheReasonOfTheFileCheck) {
    // Random byte damage to small files of each form: the one-pass reader refuses
    // exactly what the file check refuses, with its words, and what it reads
    // itself is what the library reads.
    std::mt19937 gen(20261216);
    const Layout layouts[] = {
        {"le", "binary_little_endian", "float", "float", "uchar", "uchar", "int", "vertex_indices", Shape::Mixed, true},
        {"be", "binary_big_endian", "double", "", "", "uchar", "uint", "vertex_indices", Shape::Triangles, false},
        {"ascii", "ascii", "float", "", "uchar", "uchar", "int", "vertex_indices", Shape::Mixed, true},
    };
    // Of the 450 trials, those that the reader leaves to the library count in neither number.
    int refused = 0, read = 0;
    for (const Layout& l : layouts) {
        // A grid of 4 by 4 keeps the rows few, so that hits fall in the header as well as in the
        // data.
        const std::string good = make_ply(l, make_polygons(4, l.shape, 1.0));
        for (int trial = 0; trial < 150; ++trial) {
            std::string bad = good;
            // The generator has a fixed seed, so each run damages the same bytes. A draw added or
            // removed anywhere in the loop changes the trials after it, and with them the two
            // counts at the end.
            const int hits = 1 + static_cast<int>(gen() % 3);
            for (int h = 0; h < hits; ++h) {
                // Drawn from the current length, because an earlier hit may have shortened the
                // file.
                const std::size_t at = gen() % bad.size();
                switch (gen() % 3) {
                    case 0: bad[at] = static_cast<char>(gen()); break;
                    // Removing one to four bytes shifts whatever follows, so binary values are
                    // then read across their old borders.
                    case 1: bad.erase(at, 1 + gen() % 4); break;
                    // Cuts the file off behind the chosen byte.
                    default: bad.resize(at + 1); break;
                }
            }
            const fs::path path = dir_ / ("damaged_" + std::to_string(trial) + ".ply");
            write_file(path, bad);
            // Stays empty when the file check accepts the file, which is how the comparisons below
            // tell the two outcomes apart.
            std::string check_reason;
            try {
                pm::check_mesh_file(path.string());
            } catch (const lsc::LscError& e) {
                check_reason = e.reason();
            }
            lsc::TriangleMesh ours;
            try {
                const bool kept = pm::read_ply_mesh(path.string(), ours);
                // Reached when nothing was thrown, whether the reader kept the file or left it to
                // the library: in both cases the file check must have accepted it.
                EXPECT_EQ(check_reason, "") << l.name << " trial " << trial;
                if (kept) {
                    TriangleMesh library;
                    EXPECT_TRUE(open3d::io::ReadTriangleMesh(path.string(), library));
                    expect_same_mesh(ours, library, std::string(l.name) + " trial " + std::to_string(trial));
                    ++read;
                }
            } catch (const lsc::LscError& e) {
                // Also catches a refusal by the reader alone: check_reason is then empty and
                // differs from the reason given.
                EXPECT_EQ(e.reason(), check_reason) << l.name << " trial " << trial;
                ++refused;
            }
        }
    }
    // Both outcomes occur, or the damage proves nothing.
    EXPECT_GT(refused, 50);
    EXPECT_GT(read, 10);
}
