// Whole Meshlight runs on small fixed meshes, every image and archive compared by
// content with the digests kept in tests/fixtures/golden/mesh_outputs.txt: images
// pixel for pixel (with their size, colour type, transparent colour and
// resolution), archives member by member and bit for bit, point files byte for
// byte. Speed work on the stages must leave these unchanged; compressed bytes may
// differ, decoded contents may not.
//
// After a deliberate change of results, regenerate the digests with
//   LSC_GOLDEN_UPDATE=1 ./build/tests/golden_output_test
// and say in the commit why the results changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "batch/meshlight.h"
#include "batch/run_request.h"
#include "imaging/image_readback.h"
#include "imaging/npz.h"

namespace fs = std::filesystem;
using namespace lsc;

namespace {

// 64-bit FNV-1a, fed field by field.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
    void number(std::uint64_t v) { bytes(&v, sizeof v); }
    void text(const std::string& s) {
        number(s.size());
        bytes(s.data(), s.size());
    }
    std::string hex() const {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        return buf;
    }
};

std::string png_digest(const fs::path& path) {
    const lsc::testing::PngFile png = lsc::testing::read_png(path.string());
    if (!png.ok) return "unreadable-png";
    Digest d;
    d.number(png.width);
    d.number(png.height);
    d.number(std::uint64_t(png.color_type));
    d.number(png.has_trns);
    if (png.has_trns) {
        d.number(png.trns.red);
        d.number(png.trns.green);
        d.number(png.trns.blue);
        d.number(png.trns.gray);
    }
    d.number(png.has_phys);
    if (png.has_phys) {
        d.number(png.phys_x);
        d.number(png.phys_y);
        d.number(std::uint64_t(png.phys_unit));
    }
    d.bytes(png.pixels.data(), png.pixels.size());
    return d.hex();
}

std::string npz_digest(const fs::path& path) {
    Digest d;
    for (const pc_image::NpyArray& a : pc_image::read_npz(path.string())) {
        d.text(a.key);
        d.number(a.shape.size());
        for (std::size_t s : a.shape) d.number(s);
        std::visit(
            [&](const auto& v) {
                d.number(sizeof(v[0]));
                d.bytes(v.data(), v.size() * sizeof(v[0]));
            },
            a.values);
    }
    return d.hex();
}

std::string raw_digest(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    Digest d;
    d.text(s.str());
    return d.hex();
}

// Digest of every image, archive and point file of the scans below `folder`,
// by relative path. The run report's thumbnails are left out: they are views
// of the images, not outputs of their own.
std::map<std::string, std::string> digest_outputs(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), folder).string();
        if (rel.starts_with("report.thumbs/")) continue;
        const std::string ext = e.path().extension().string();
        if (ext == ".png") out[rel] = png_digest(e.path());
        else if (ext == ".npz") out[rel] = npz_digest(e.path());
        else if (ext == ".pcd") out[rel] = raw_digest(e.path());
    }
    return out;
}

std::map<std::string, std::string> read_expected(const fs::path& path) {
    std::map<std::string, std::string> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        const auto tab = line.rfind('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

TEST(GoldenOutputs, MeshRunsKeepEveryImageAndArchive) {
    const fs::path root = fs::temp_directory_path() / ("lsc_golden_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "in");
    const fs::path shared = LSC_SHARED_FIXTURES_DIR;
    // One scan per reader, plus a real scan with its own irregular sampling.
    fs::copy_file(shared / "synthetic/mesh_20k.ply", root / "in/carved_ply.ply");
    fs::copy_file(shared / "synthetic/mesh_20k.obj", root / "in/carved_obj.obj");
    fs::copy_file(shared / "synthetic/mesh_20k.stl", root / "in/carved_stl.stl");
    fs::copy_file(shared / "scans/demosthenes-low-res.obj", root / "in/bust.obj");

    const auto run = [&](bool arrays, const char* out) {
        TabValues v;
        v.input_dir = (root / "in").string();
        v.output_dir = (root / out).string();
        v.rotate = true;
        v.rotation = "AUTO";
        v.clean_noise = true;
        v.transparency = true;
        v.output_type = "BOTH";
        v.img_type = "png";
        v.array = arrays;
        FormedRequest f = form_request(Tool::Meshlight, v, std::chrono::system_clock::now());
        f.request.files = discover_scans(Tool::Meshlight, f.request.data_path, f.request.save_path);
        ASSERT_EQ(f.request.files.size(), 4u);
        NullProgress sink;
        meshlight::start_ml(f.request, sink);
    };
    run(true, "out");
    const std::map<std::string, std::string> got = digest_outputs(root / "out");

    // Without arrays the rasters take other, leaner paths (no normal map is
    // kept): every image must still be the very one the run with arrays made.
    run(false, "out_bare");
    const std::map<std::string, std::string> bare = digest_outputs(root / "out_bare");
    std::size_t images = 0;
    for (const auto& [path, digest] : bare) {
        if (path.size() < 4 || path.compare(path.size() - 4, 4, ".png") != 0) continue;
        ++images;
        const auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << path << " was written only without arrays";
        } else {
            EXPECT_EQ(digest, it->second) << path << " differs without arrays";
        }
    }
    EXPECT_GT(images, 40u);

    // Large scans take a leaner way through the image stages (the normal map
    // made as its archive is written, the normal images saved before the topo
    // maps): taken by every scan here, it must write the very same files.
    ::setenv("LSC_LEAN_FROM_POINTS", "0", 1);
    run(true, "out_lean");
    ::unsetenv("LSC_LEAN_FROM_POINTS");
    EXPECT_EQ(digest_outputs(root / "out_lean"), got) << "the lean way differs";

    const fs::path expected_file = fs::path(LSC_TEST_FIXTURES_DIR) / "golden/mesh_outputs.txt";
    if (const char* update = std::getenv("LSC_GOLDEN_UPDATE"); update && *update) {
        fs::create_directories(expected_file.parent_path());
        std::ofstream out(expected_file);
        out << "# path<TAB>content digest; regenerate with LSC_GOLDEN_UPDATE=1\n";
        for (const auto& [path, digest] : got) out << path << '\t' << digest << '\n';
        fs::remove_all(root);
        GTEST_SKIP() << "digests written to " << expected_file;
    }
    const std::map<std::string, std::string> expected = read_expected(expected_file);
    ASSERT_FALSE(expected.empty()) << "no digests in " << expected_file;
    for (const auto& [path, digest] : expected) {
        const auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << path << " was not written";
        } else {
            EXPECT_EQ(it->second, digest) << path << " differs in content";
        }
    }
    for (const auto& [path, digest] : got) {
        EXPECT_TRUE(expected.count(path)) << path << " is new";
    }
    fs::remove_all(root);
}

}  // namespace
