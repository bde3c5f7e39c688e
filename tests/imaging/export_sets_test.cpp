// The colour and greyscale sets: file names, order of failure, writers and keys.
#include "imaging/export_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <set>

#include "image_readback.h"
#include "base/error.h"
#include "imaging/colorbar.h"
#include "imaging/render.h"

namespace lsc::pc_image {
namespace {

namespace fs = std::filesystem;
using namespace lsc::testing;

// A small scan: a dome with a no-data border, two topo maps, and enhanced
// maps with extra no-data cells inside the scan.
struct Scan {
    Grid depth;
    Grid3 normals;
    NamedGrids topo;
    NamedGrids enhanced;
};

// Fills the rasters in one pass. At the default 36 by 48 size, rows 2 to 33 and columns 3 to 47
// get data; a skipped cell keeps the value its grid was constructed with, which the tests below
// expect to be NaN.
Scan make_scan(std::size_t H = 36, std::size_t W = 48) {
    Scan s;
    s.depth = Grid(H, W);
    s.normals = Grid3(H, W);
    Grid fine(H, W), coarse(H, W), fine_e(H, W), coarse_e(H, W);
    for (std::size_t r = 0; r < H; ++r) {
        for (std::size_t c = 0; c < W; ++c) {
            if (r < 2 || c < 3 || r + 2 >= H) continue;  // no data
            const double x = (double(c) - W / 2.0) / W;
            const double y = (double(r) - H / 2.0) / H;
            const double z = 10.0 - 4.0 * (x * x + y * y) + 0.05 * std::sin(double(c));
            s.depth.at(r, c) = z;
            const double gx = 8.0 * x / W, gy = 8.0 * y / H;
            const double len = std::sqrt(gx * gx + gy * gy + 1.0);
            s.normals.at(r, c, 0) = gx / len;
            s.normals.at(r, c, 1) = gy / len;
            s.normals.at(r, c, 2) = 1.0 / len;
            fine.at(r, c) = 0.05 * std::sin(double(c));
            coarse.at(r, c) = x * y;
            // Columns 3 to 5 get depth, normals and topo values but no enhanced value. Over rows 2
            // to 33 that makes 96 cells, which the blend test needs to see the texture outside the
            // enhanced map.
            if (c < 6) continue;  // the enhanced maps lose a strip of cells
            fine_e.at(r, c) = 0.5 + 0.5 * std::sin(double(c));
            // Runs from 2/36, about 0.06, to 33/36, about 0.92, so it spans neither end of 0 to 1.
            // The rule test asserts that the two colour limit rules differ on this map, so
            // changing its range can break that check.
            coarse_e.at(r, c) = double(r) / double(H);
        }
    }
    s.topo = {{"texture_level", fine}, {"object_level", coarse}};
    s.enhanced = {{"texture_level", fine_e}, {"object_level", coarse_e}};
    return s;
}

// The static local is built on the first call and shared by the tests of this process. It is
// const: a test that needs altered data has to make a scan of its own.
const Scan& scan() {
    static const Scan s = make_scan();
    return s;
}

// The sub-folders are made here because the savers do not make them: without blended_maps a set
// fails at its first blend, as a later test shows. The returned path keeps its trailing slash, so
// a relative name can simply be appended.
std::string scan_folder(const std::string& name) {
    const std::string dir = fresh_folder(name);
    for (const char* sub : {"topo_maps", "enhanced_topo_maps", "blended_maps"}) {
        fs::create_directory(dir + sub);
    }
    return dir;
}

// Fixes the scan, the base name rock1 and a resolution of 900, so a test varies just the folder,
// the key, the image type and the extra block. The signature must stay the same as run_grey's,
// since some tests pick one of the two with a conditional expression.
void run_rgb(const std::string& dir, bool transparency, const std::string& type, bool extra) {
    const Scan& s = scan();
    rgb_save_images(dir, "rock1", s.depth, s.normals, s.topo, s.enhanced, transparency, type,
                    900, extra);
}

void run_grey(const std::string& dir, bool transparency, const std::string& type, bool extra) {
    const Scan& s = scan();
    grey_save_images(dir, "rock1", s.depth, s.normals, s.topo, s.enhanced, transparency, type,
                     900, extra);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- file names

TEST(ExportSets, ColourSetNames) {
    // With the extra block on, 15 files are due: four for depth, normal and derivative, two per
    // topo and enhanced map, one texture and two blends. A strip's name has a space on each side
    // of the map key while the image's name has none.
    const std::string dir = scan_folder("rgb_names");
    run_rgb(dir, false, "png", true);
    const std::vector<std::string> expected = sorted({
        "rock1_depth_map.png",
        "rock1_depth_map_colorbar.png",
        "rock1_normal_map.png",
        "rock1_derivative_map.png",
        "topo_maps/rock1_topo_map_ texture_level _colorbar.png",
        "topo_maps/rock1_topo_map_texture_level.png",
        "topo_maps/rock1_topo_map_ object_level _colorbar.png",
        "topo_maps/rock1_topo_map_object_level.png",
        "enhanced_topo_maps/rock1_enhanced_topo_map_ texture_level _colorbar.png",
        "enhanced_topo_maps/rock1_enhanced_topo_map_texture_level.png",
        "enhanced_topo_maps/rock1_enhanced_topo_map_ object_level _colorbar.png",
        "enhanced_topo_maps/rock1_enhanced_topo_map_object_level.png",
        "rock1_texture_map.png",
        "blended_maps/rock1_blended_map_texture_level.png",
        "blended_maps/rock1_blended_map_object_level.png",
    });
    EXPECT_EQ(files_below(dir), expected);
}

// The set has 11 files: the colour set's 15 less the four strips of the topo and enhanced maps.
// Files made from a keyed map end in _grey; the other five keep the colour set's names, so in a
// shared folder the later set replaces them.
TEST(ExportSets, GreySetNames) {
    const std::string dir = scan_folder("grey_names");
    run_grey(dir, false, "png", true);
    const std::vector<std::string> expected = sorted({
        "rock1_depth_map.png",
        "rock1_depth_map_colorbar.png",
        "rock1_normal_map.png",
        "rock1_derivative_map.png",
        "topo_maps/rock1_topo_map_texture_level_grey.png",
        "topo_maps/rock1_topo_map_object_level_grey.png",
        "enhanced_topo_maps/rock1_enhanced_topo_map_texture_level_grey.png",
        "enhanced_topo_maps/rock1_enhanced_topo_map_object_level_grey.png",
        "rock1_texture_map.png",
        "blended_maps/rock1_blended_map_texture_level_grey.png",
        "blended_maps/rock1_blended_map_object_level_grey.png",
    });
    EXPECT_EQ(files_below(dir), expected);
}

// One run of a set and what it should leave. With two maps of each kind the colour set gives 15
// files with the extra block and 11 without, the greyscale set 11 and 7. The file count includes
// the strips.
struct CountCase {
    bool grey;
    bool extra;
    const char* type;
    std::size_t files;
    std::size_t strips;
};

class ExportSetCounts : public ::testing::TestWithParam<CountCase> {};

// Runs one set with the transparency key on, counts its files and tells each file's format from
// its leading bytes, since a name could be right even if the wrong writer ran.
TEST_P(ExportSetCounts, FilesAndStrips) {
    const CountCase& c = GetParam();
    // The folder name carries the set, the extra flag and the type, for example
    // count_grey_extra_png, so no instance clears or counts another's files.
    const std::string dir = scan_folder(std::string("count_") + (c.grey ? "grey_" : "rgb_") +
                                        (c.extra ? "extra_" : "plain_") + c.type);
    (c.grey ? run_grey : run_rgb)(dir, true, c.type, c.extra);
    const auto files = files_below(dir);
    EXPECT_EQ(files.size(), c.files);
    std::size_t strips = 0;
    for (const auto& f : files) {
        const bool strip = f.find("colorbar") != std::string::npos;
        strips += strip;
        const std::string magic = file_magic(dir + f);
        // Strips are PNG files whatever the image type, so a strip in a jpg or tif run takes this
        // branch too.
        if (strip || std::string(c.type) == "png") {
            EXPECT_EQ(magic.substr(1, 3), "PNG") << f;
            EXPECT_EQ(f.substr(f.size() - 4), ".png") << f;
        } else if (std::string(c.type) == "jpg") {
            EXPECT_EQ(magic.substr(0, 2), "\xFF\xD8") << f;
        } else {
            EXPECT_TRUE(magic.substr(0, 2) == "II" || magic.substr(0, 2) == "MM") << f;
        }
    }
    EXPECT_EQ(strips, c.strips);
}

INSTANTIATE_TEST_SUITE_P(Sets, ExportSetCounts,
                         ::testing::Values(CountCase{false, true, "png", 15, 5},
                                           CountCase{false, false, "png", 11, 4},
                                           CountCase{true, true, "png", 11, 1},
                                           CountCase{true, false, "png", 7, 0},
                                           CountCase{false, true, "jpg", 15, 5},  // key ignored
                                           CountCase{true, true, "jpg", 11, 1},
                                           CountCase{false, true, "tif", 15, 5},
                                           CountCase{true, true, "tif", 11, 1}));

// ---- writers and keys

TEST(ExportSets, BothWithTransparencyAsPng) {
    // The colour set runs first with its extra block, the greyscale set second without it. The
    // order matters for the texture: the colour set's file has a key and no resolution, the
    // greyscale set's the reverse, and the checks below expect the second.
    const std::string dir = scan_folder("both_png");
    run_rgb(dir, true, "png", true);
    run_grey(dir, true, "png", false);
    EXPECT_EQ(files_below(dir).size(), 15u + 7u - 1u);  // the texture file is shared

    for (const char* f : {"rock1_depth_map.png", "rock1_normal_map.png",
                          "rock1_derivative_map.png", "topo_maps/rock1_topo_map_object_level.png",
                          "enhanced_topo_maps/rock1_enhanced_topo_map_texture_level.png",
                          "blended_maps/rock1_blended_map_object_level.png"}) {
        const PngFile p = read_png(dir + f);
        ASSERT_TRUE(p.ok) << f;
        EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_RGB) << f;
        ASSERT_TRUE(p.has_trns) << f;
        // The 16-bit values are added as ints, so a sum of 0 means that each of them is 0 and the
        // key is black.
        EXPECT_EQ(p.trns.red + p.trns.green + p.trns.blue, 0) << f;
        EXPECT_FALSE(p.has_phys) << f;
    }
    for (const char* f : {"topo_maps/rock1_topo_map_texture_level_grey.png",
                          "enhanced_topo_maps/rock1_enhanced_topo_map_object_level_grey.png"}) {
        const PngFile p = read_png(dir + f);
        ASSERT_TRUE(p.ok) << f;
        EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_GRAY) << f;
        ASSERT_TRUE(p.has_trns) << f;
        EXPECT_EQ(p.trns.gray, 0) << f;
    }
    // Texture (the grey set's, which replaced the colour set's) and grey
    // blends: direct writer, resolution and no key.
    for (const char* f : {"rock1_texture_map.png",
                          "blended_maps/rock1_blended_map_texture_level_grey.png"}) {
        const PngFile p = read_png(dir + f);
        ASSERT_TRUE(p.ok) << f;
        EXPECT_FALSE(p.has_trns) << f;
        ASSERT_TRUE(p.has_phys) << f;
        // PNG stores the resolution in pixels per metre: 900 per inch divided by 0.0254 is
        // 35433.07, stored as 35433.
        EXPECT_EQ(p.phys_x, 35433u) << f;
    }
    // Strips get no key although the run asked for transparency, and they are 800 pixels wide
    // although the scan has 48 columns.
    for (const char* f : {"rock1_depth_map_colorbar.png",
                          "topo_maps/rock1_topo_map_ texture_level _colorbar.png"}) {
        const PngFile p = read_png(dir + f);
        ASSERT_TRUE(p.ok) << f;
        EXPECT_FALSE(p.has_trns) << f;
        EXPECT_EQ(p.width, 800u);
    }
}

TEST(ExportSets, ColourSetTextureCarriesTheGreyKey) {
    const std::string dir = scan_folder("rgb_texture_key");
    run_rgb(dir, true, "png", false);
    const PngFile p = read_png(dir + "rock1_texture_map.png");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_GRAY);
    ASSERT_TRUE(p.has_trns);
    EXPECT_EQ(p.trns.gray, 0);
    EXPECT_FALSE(p.has_phys);
}

TEST(ExportSets, TiffImagesCarryResolutionAndTheGreyDepthIsFloat) {
    const std::string dir = scan_folder("tif");
    run_grey(dir, true, "tif", true);
    for (const auto& f : files_below(dir)) {
        // Strips stay PNG in a tif run and read_tiff would fail on them; the other 10 files are
        // read.
        if (f.find("colorbar") != std::string::npos) continue;
        const TiffFile t = read_tiff(dir + f);
        ASSERT_TRUE(t.ok) << f;
        EXPECT_FLOAT_EQ(t.xres, 900.0f) << f;
        EXPECT_FLOAT_EQ(t.yres, 900.0f) << f;
        EXPECT_EQ(t.unit, RESUNIT_INCH) << f;
    }
    const TiffFile d = read_tiff(dir + "rock1_depth_map.tif");
    ASSERT_EQ(d.format, SAMPLEFORMAT_IEEEFP);
    ASSERT_EQ(d.bits, 32);
    const Grid& depth = scan().depth;
    // Expects 36 * 48 * 4 = 6912 bytes. Asserted before the loop, as it keeps the memcpy inside
    // the buffer.
    ASSERT_EQ(d.bytes.size(), depth.size() * 4);
    for (std::size_t i = 0; i < depth.size(); ++i) {
        float v;
        std::memcpy(&v, d.bytes.data() + 4 * i, 4);
        // NaN equals nothing, itself included, so no-data cells need a check of their own.
        if (std::isnan(depth.data[i])) {
            ASSERT_TRUE(std::isnan(v)) << i;
        } else {
            ASSERT_FLOAT_EQ(v, float(depth.data[i])) << i;
        }
    }
}

// ---- pixels in the written files

TEST(ExportSets, BlendsInTheFilesFollowTheTexture) {
    const std::string dir = scan_folder("blend_pixels");
    run_rgb(dir, false, "png", false);
    // Both sets write to one folder, so the colour set's images have to be read before run_grey
    // replaces the shared texture file.
    const PngFile colour_texture = read_png(dir + "rock1_texture_map.png");
    const PngFile colour_blend = read_png(dir + "blended_maps/rock1_blended_map_texture_level.png");
    run_grey(dir, false, "png", false);
    const PngFile texture = read_png(dir + "rock1_texture_map.png");
    const PngFile grey_blend = read_png(dir + "blended_maps/rock1_blended_map_texture_level_grey.png");
    ASSERT_TRUE(colour_texture.ok && colour_blend.ok && texture.ok && grey_blend.ok);
    EXPECT_EQ(colour_texture.pixels, texture.pixels) << "both sets render the same texture";

    const Scan& s = scan();
    const Grid& e = s.enhanced[0].second;
    const GreyImage unit = render_grey_inverted_unit(e);
    std::size_t shown_through = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        const int t = texture.pixels[i];
        if (std::isnan(e.data[i])) {
            // Outside the enhanced map the colour blend is black, while the grey blend keeps the
            // texture at half its value: 201 becomes 100.
            for (int k = 0; k < 3; ++k) ASSERT_EQ(colour_blend.pixels[3 * i + k], 0) << i;
            ASSERT_EQ(grey_blend.pixels[i], t / 2) << i;
            // Counts values from 2 upwards, because a texture value of 1 halves to 0 and would not
            // show.
            shown_through += t > 1;
        } else {
            // The sum is formed as int and cannot wrap at 255: 200 and 101 give 301, halved to
            // 150.
            ASSERT_EQ(grey_blend.pixels[i], (unit.data[i] + t) / 2) << i;
        }
        // Cells without a normal have texture 0. The count above can thus come just from the 96
        // cells with a normal but no enhanced value, and it would drop to 0 if make_scan no longer
        // left that strip out.
        if (std::isnan(s.normals.data[3 * i])) {
            ASSERT_EQ(t, 0) << i;
        }
    }
    EXPECT_GT(shown_through, 0u) << "the fixture must have texture outside the enhanced map";
}

// Every file of both sets against the rendering rule, colour map and limits it must
// use: the written pixels equal the rule applied to the scan's rasters.
TEST(ExportSets, EachFileUsesItsRuleColourMapAndLimits) {
    const Scan& s = scan();
    const Grid& fine = s.topo[0].second;
    const Grid& coarse = s.topo[1].second;
    const Grid& fine_e = s.enhanced[0].second;
    const Grid& coarse_e = s.enhanced[1].second;
    // render_derivative takes this rendered image and not the raw normals. The texture likewise
    // serves both as an expected file and as an input of the blends.
    const RgbImage normal = render_normal(s.normals);
    const GreyImage texture = render_texture(s.normals);
    using Pixels = std::vector<std::uint8_t>;
    struct File {
        bool grey_set;
        std::string name;
        Pixels expected;
    };
    // One entry per file, 15 for the colour set and 11 for the greyscale set, with pixels computed
    // by calling the rendering functions directly. The table pins which rule, colour map and
    // limits belong to a file, not whether the rules themselves are right.
    const File files[] = {
        // colour set
        {false, "rock1_depth_map.png", render_colour_data_limits(s.depth, "Spectral").data},
        {false, "rock1_depth_map_colorbar.png",
         render_colorbar("Spectral", data_limits(s.depth), "Depth Colorbar").data},
        {false, "rock1_normal_map.png", normal.data},
        {false, "rock1_derivative_map.png", render_derivative(normal).data},
        {false, "topo_maps/rock1_topo_map_ texture_level _colorbar.png",
         render_colorbar("jet", data_limits(fine), "Topo Colorbar").data},
        {false, "topo_maps/rock1_topo_map_texture_level.png",
         render_colour_data_limits(fine, "jet").data},
        {false, "topo_maps/rock1_topo_map_ object_level _colorbar.png",
         render_colorbar("jet", data_limits(coarse), "Topo Colorbar").data},
        {false, "topo_maps/rock1_topo_map_object_level.png",
         render_colour_data_limits(coarse, "jet").data},
        {false, "enhanced_topo_maps/rock1_enhanced_topo_map_ texture_level _colorbar.png",
         render_colorbar("jet", std::nullopt, "Topo Colorbar").data},
        {false, "enhanced_topo_maps/rock1_enhanced_topo_map_texture_level.png",
         render_colour_own_limits(fine_e, "jet").data},
        {false, "enhanced_topo_maps/rock1_enhanced_topo_map_ object_level _colorbar.png",
         render_colorbar("jet", std::nullopt, "Topo Colorbar").data},
        {false, "enhanced_topo_maps/rock1_enhanced_topo_map_object_level.png",
         render_colour_own_limits(coarse_e, "jet").data},
        {false, "rock1_texture_map.png", texture.data},
        {false, "blended_maps/rock1_blended_map_texture_level.png",
         blend_colour(fine_e, texture).data},
        {false, "blended_maps/rock1_blended_map_object_level.png",
         blend_colour(coarse_e, texture).data},
        // greyscale set: colour depth image, grey depth strip
        {true, "rock1_depth_map.png", render_colour_data_limits(s.depth, "Spectral").data},
        {true, "rock1_depth_map_colorbar.png",
         render_colorbar("gist_yarg", data_limits(s.depth), "Depth Colorbar").data},
        {true, "rock1_normal_map.png", normal.data},
        {true, "rock1_derivative_map.png", render_derivative(normal).data},
        {true, "topo_maps/rock1_topo_map_texture_level_grey.png", render_grey_inverted(fine).data},
        {true, "topo_maps/rock1_topo_map_object_level_grey.png", render_grey_inverted(coarse).data},
        {true, "enhanced_topo_maps/rock1_enhanced_topo_map_texture_level_grey.png",
         render_grey_inverted_unit(fine_e).data},
        {true, "enhanced_topo_maps/rock1_enhanced_topo_map_object_level_grey.png",
         render_grey_inverted_unit(coarse_e).data},
        {true, "rock1_texture_map.png", texture.data},
        {true, "blended_maps/rock1_blended_map_texture_level_grey.png",
         blend_grey(fine_e, texture).data},
        {true, "blended_maps/rock1_blended_map_object_level_grey.png",
         blend_grey(coarse_e, texture).data},
    };
    // The fixture must tell the rules apart where a mix-up is possible.
    ASSERT_NE(render_colour_own_limits(coarse_e, "jet").data,
              render_colour_data_limits(coarse_e, "jet").data);
    // If limits made no difference to a strip, one drawn with the wrong limits would pass the
    // table unnoticed.
    ASSERT_NE(render_colorbar("jet", data_limits(fine), "Topo Colorbar").data,
              render_colorbar("jet", std::nullopt, "Topo Colorbar").data);

    // Separate folders are needed because the sets share five names and differ under one of them:
    // the depth strip uses Spectral in the colour set and gist_yarg in the greyscale set.
    const std::string colour_dir = scan_folder("rules_colour");
    const std::string grey_dir = scan_folder("rules_grey");
    run_rgb(colour_dir, false, "png", true);
    run_grey(grey_dir, false, "png", true);
    std::size_t colour_files = 0, grey_files = 0;
    for (const File& f : files) {
        const PngFile p = read_png((f.grey_set ? grey_dir : colour_dir) + f.name);
        ASSERT_TRUE(p.ok) << f.name;
        EXPECT_TRUE(p.pixels == f.expected) << (f.grey_set ? "grey set: " : "colour set: ")
                                            << f.name;
        ++(f.grey_set ? grey_files : colour_files);
    }
    // The table covers every file each set wrote.
    EXPECT_EQ(files_below(colour_dir).size(), colour_files);
    // The names listed for a set are distinct and each was read successfully, so equal counts
    // leave no room for a file missing from the table.
    EXPECT_EQ(files_below(grey_dir).size(), grey_files);
}

// ---- failures

TEST(ExportSets, UnknownTypeFailsAtTheFirstImage) {
    // With the extra block the set fails at the depth image: nothing is written.
    const std::string a = scan_folder("fail_type_extra");
    // The catch can check the path in the error, which EXPECT_THROW cannot. If nothing is thrown,
    // ADD_FAILURE records that and the test goes on.
    try {
        run_rgb(a, false, "bmp", true);
        ADD_FAILURE() << "no failure";
    } catch (const LscError& e) {
        EXPECT_EQ(e.file(), a + "rock1_depth_map.bmp");
    }
    EXPECT_TRUE(files_below(a).empty());
    // Without it, at the first topo image, after its strip.
    const std::string b = scan_folder("fail_type_plain");
    // The strip does not depend on the image type, so it is written before the bmp image next to
    // it fails.
    EXPECT_THROW(run_rgb(b, false, "bmp", false), LscError);
    EXPECT_EQ(files_below(b),
              std::vector<std::string>{"topo_maps/rock1_topo_map_ texture_level _colorbar.png"});
}

TEST(ExportSets, FailureKeepsEveryEarlierFileAndNoLaterOne) {
    // No blended_maps folder: both sets fail at their first blend.
    for (bool grey : {false, true}) {
        // Uses fresh_folder because scan_folder would make blended_maps and so remove the cause of
        // the failure.
        const std::string dir = fresh_folder(grey ? "fail_blend_grey" : "fail_blend_rgb");
        fs::create_directory(dir + "topo_maps");
        fs::create_directory(dir + "enhanced_topo_maps");
        try {
            (grey ? run_grey : run_rgb)(dir, false, "png", true);
            ADD_FAILURE() << "no failure";
        } catch (const LscError& e) {
            EXPECT_EQ(e.file(), dir + "blended_maps/rock1_blended_map_texture_level" +
                                    (grey ? "_grey" : "") + ".png");
        }
        const auto files = files_below(dir);
        // The full sets have 11 and 15 files; less the two blends that leaves 9 and 13.
        EXPECT_EQ(files.size(), grey ? 9u : 13u) << "all files before the blends";
        EXPECT_TRUE(std::find(files.begin(), files.end(), "rock1_texture_map.png") != files.end());
        // The count alone would pass if a leftover stood in for a missing file, so each name is
        // also checked for the .lsc- fragment.
        for (const auto& f : files) EXPECT_EQ(f.find(".lsc-"), std::string::npos) << f;
    }
}

// Both sets in one call leave the files that the colour set followed by the
// greyscale set leave (whose texture image replaces the colour set's), byte for
// byte, though the replaced file is never made.
TEST(ExportSets, BothSetsAtOnceLeaveWhatTheSetsInTurnLeave) {
    const Scan& s = scan();
    // Returns the whole file as bytes. A file that cannot be opened gives an empty string, so the
    // lists of names are asserted equal before contents are compared.
    auto contents = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const std::string type : {"png", "tif"}) {
        ImageSets sets;
        sets.rgb = sets.grey = true;
        // rgb_extra keeps its default here, which has to agree with the true passed to
        // rgb_save_images below or the folders would differ.
        sets.grey_extra = false;
        const std::string both = scan_folder("both_at_once_" + type);
        const std::string in_turn = scan_folder("both_in_turn_" + type);
        save_image_sets(both, "rock1", s.depth, render_normal_images(s.normals), s.topo, s.enhanced,
                        true, type, 900, sets);
        rgb_save_images(in_turn, "rock1", s.depth, s.normals, s.topo, s.enhanced, true, type, 900,
                        true);
        // Has to run after the colour set, because its texture is the one expected to remain.
        grey_save_images(in_turn, "rock1", s.depth, s.normals, s.topo, s.enhanced, true, type, 900,
                         false);
        const auto files = files_below(both);
        ASSERT_EQ(files_below(in_turn), files) << type;
        for (const std::string& f : files) EXPECT_EQ(contents(both + f), contents(in_turn + f)) << type << " " << f;
    }
}

// The scan pipeline saves the normal block first, then the sets without it
// (and without the normal image): the same files, byte for byte, for either
// set carrying the extras and for both image types that differ in how.
TEST(ExportSets, NormalBlockSavedFirstGivesTheSameFiles) {
    const Scan& s = scan();
    auto contents = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const bool colour_extras : {true, false}) {
        for (const std::string type : {"png", "tif"}) {
            ImageSets sets;
            sets.rgb = sets.grey = true;
            // One set carries the extra block in each round, so the normal block is due once,
            // whichever set owns it.
            sets.rgb_extra = colour_extras;
            sets.grey_extra = !colour_extras;
            const std::string name = std::string(colour_extras ? "rgb" : "grey") + "_" + type;
            const std::string whole = scan_folder("normal_block_whole_" + name);
            const std::string split = scan_folder("normal_block_split_" + name);
            save_image_sets(whole, "rock1", s.depth, render_normal_images(s.normals), s.topo,
                            s.enhanced, true, type, 900, sets);

            SetSources sources;
            sources.depth = depth_codes(s.depth, sets, type);
            sources.depth_heights = &s.depth;
            sources.normal_images = render_normal_images(s.normals);
            save_normal_block(split, "rock1", sources.normal_images.normal, true, type, 900, sets);
            // Has to follow save_normal_block, which needs the image. With it emptied, a
            // save_image_sets that still wrote the normal or derivative file would have no pixels
            // to work from, and the comparison below would fail.
            sources.normal_images.normal = RgbImage();
            sources.normal_block_saved = true;
            for (const auto& [key, grid] : s.topo) sources.topo.emplace_back(key, topo_codes(grid, sets));
            for (const auto& [key, grid] : s.enhanced)
                sources.enhanced.emplace_back(key, enhanced_codes(grid, sets));
            save_image_sets(split, "rock1", sources, true, type, 900, sets);

            const auto files = files_below(whole);
            ASSERT_EQ(files_below(split), files) << name;
            // The folders would also match if neither held a normal block, so one derivative file
            // is required outright.
            EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                    [](const std::string& f) { return f.find("derivative") != std::string::npos; }),
                      1) << name;
            for (const std::string& f : files) EXPECT_EQ(contents(split + f), contents(whole + f)) << name << " " << f;
        }
    }
}

TEST(ExportSets, ReplacesFilesOfAnEarlierRun) {
    const std::string dir = scan_folder("rerun");
    {
        // The inner block closes the stream, so the junk is on disk before the set is saved over
        // it.
        std::ofstream junk(dir + "rock1_texture_map.png");
        junk << "not an image";
    }
    run_grey(dir, false, "png", false);
    EXPECT_TRUE(read_png(dir + "rock1_texture_map.png").ok);
    // This run finds a valid image under each of its names, where the first found junk under one.
    // The count of 7 shows that neither run left an additional file.
    run_grey(dir, false, "png", false);
    EXPECT_EQ(files_below(dir).size(), 7u);
}

}  // namespace
}  // namespace lsc::pc_image
