// Colour maps and the rendering rules: pixel truths on small hand-made rasters.
#include "imaging/render.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "imaging/colormap.h"
#include "base/error.h"

namespace lsc::pc_image {
namespace {

using Rgb = std::array<int, 3>;

// Pixels are stored row by row, three bytes each, so in a 2 x 2 image pixel (1, 0) starts at byte
// 6. The channels are widened to int so that sums like those in the blend tests cannot wrap and
// failures print as numbers. Indices are not checked, so r and c must lie inside the image.
Rgb pixel(const RgbImage& im, std::size_t r, std::size_t c) {
    const std::uint8_t* p = im.data.data() + (r * im.W + c) * 3;
    return {p[0], p[1], p[2]};
}

// Takes any position t on the map, not just the ends. It reads the same 8-bit table that the
// renderings are compared with, so those tests can demand exact equality; the table itself is
// checked against fixed values in ColormapDefinition.
Rgb lut_end(std::string_view name, double t) {
    const auto& c = colormap(name).at(t);
    return {c[0], c[1], c[2]};
}

// Values are given row by row. The vector replaces the grid's own storage without a size check, so
// it must hold exactly H * W numbers.
Grid grid_of(std::size_t H, std::size_t W, std::vector<double> values) {
    Grid g(H, W);
    g.data = std::move(values);
    return g;
}

// ---- colour maps

struct MapPoint {
    const char* name;
    double t;
    std::array<double, 3> rgb;  // in [0, 1]
};

// Carries no state of its own; each MapPoint below becomes a separate test through GetParam().
class ColormapDefinition : public ::testing::TestWithParam<MapPoint> {};

TEST_P(ColormapDefinition, MatchesPublishedValues) {
    const MapPoint& p = GetParam();
    const auto v = colormap_value(p.name, p.t);
    // The expected values are written with as few as four decimals, such as 0.4839, so the
    // tolerance is 1e-3 rather than machine precision.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], p.rgb[k], 1e-3) << p.name << " t=" << p.t << " k=" << k;
    // The table agrees with the definition to within rounding.
    const auto& b = colormap(p.name).at(p.t);
    // A table entry is a whole number, so a definition value of 0.5 (127.5 of 255) can only be met
    // by 127 or 128. A tolerance of one level accepts either.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[k], p.rgb[k] * 255.0, 1.0);
}

// Besides the ends, the points include places inside the maps. Spectral at 0.05 expects half
// levels such as 185.5, which exercises values that fall between whole 8-bit colours.
INSTANTIATE_TEST_SUITE_P(
    Maps, ColormapDefinition,
    ::testing::Values(MapPoint{"jet", 0.0, {0.0, 0.0, 0.5}},           // dark blue
                      MapPoint{"jet", 0.5, {0.4839, 1.0, 0.4839}},     // green-cyan middle
                      MapPoint{"jet", 0.75, {1.0, 0.5926, 0.0}},       // orange
                      MapPoint{"jet", 1.0, {0.5, 0.0, 0.0}},           // dark red
                      MapPoint{"Spectral", 0.0, {158 / 255.0, 1 / 255.0, 66 / 255.0}},
                      MapPoint{"Spectral", 0.5, {1.0, 1.0, 191 / 255.0}},  // pale yellow
                      MapPoint{"Spectral", 0.05, {185.5 / 255.0, 31.5 / 255.0, 72.5 / 255.0}},
                      MapPoint{"Spectral", 1.0, {94 / 255.0, 79 / 255.0, 162 / 255.0}},
                      MapPoint{"gist_yarg", 0.0, {1.0, 1.0, 1.0}},
                      MapPoint{"gist_yarg", 0.25, {0.75, 0.75, 0.75}},
                      MapPoint{"gist_yarg", 1.0, {0.0, 0.0, 0.0}}));

// Names must match exactly, including case: "jet" is known but "Jet" is not. Both the table lookup
// and the direct evaluation have to refuse an unknown name instead of falling back to some default
// map.
TEST(Colormap, UnknownNameIsAnError) {
    EXPECT_THROW(colormap("viridis"), LscError);
    EXPECT_THROW(colormap_value("Jet", 0.5), LscError);
}

// ---- colour renderings

TEST(ColourRendering, DataLimitsPutExtremesAtTheMapEnds) {
    // NaN, lowest, middle, highest
    const Grid g = grid_of(2, 2, {kNaN, -3.0, 1.0, 5.0});
    for (const char* name : {"Spectral", "jet"}) {
        const RgbImage im = render_colour_data_limits(g, name);
        // The size is asserted first because pixel() reads by index without a bounds check.
        ASSERT_EQ(im.H, 2u);
        ASSERT_EQ(im.W, 2u);
        EXPECT_EQ(pixel(im, 0, 0), (Rgb{0, 0, 0})) << name;
        EXPECT_EQ(pixel(im, 0, 1), lut_end(name, 0.0)) << name;
        // The limits are -3 and 5, taken from the valid cells only, so 1 lands at (1 + 3) / 8 =
        // 0.5.
        EXPECT_EQ(pixel(im, 1, 0), lut_end(name, 0.5)) << name;
        EXPECT_EQ(pixel(im, 1, 1), lut_end(name, 1.0)) << name;
    }
}

TEST(ColourRendering, OwnLimitsCountNoDataAsZero) {
    // With a no-data cell the scale runs from 0 to the largest value.
    const Grid with_nan = grid_of(1, 3, {kNaN, 0.2, 0.8});
    const RgbImage a = render_colour_own_limits(with_nan, "jet");
    EXPECT_EQ(pixel(a, 0, 0), (Rgb{0, 0, 0}));
    // The scale is 0 to 0.8, so 0.2 sits at 0.2 / 0.8 = 0.25. If the NaN were ignored when finding
    // the limits, this cell would get the colour for 0.0 instead. The NaN cell affects the scale
    // but is itself still drawn black.
    EXPECT_EQ(pixel(a, 0, 1), lut_end("jet", 0.25));
    EXPECT_EQ(pixel(a, 0, 2), lut_end("jet", 1.0));
    // Without one it runs from the smallest value.
    const Grid full = grid_of(1, 2, {0.2, 0.8});
    const RgbImage b = render_colour_own_limits(full, "jet");
    EXPECT_EQ(pixel(b, 0, 0), lut_end("jet", 0.0));
    EXPECT_EQ(pixel(b, 0, 1), lut_end("jet", 1.0));
}

TEST(ColourRendering, FlatAndEmptyMapsDoNotFail) {
    // With equal lowest and highest values the scale has zero width, and a plain division would be
    // 0 / 0. Such cells must take the low end of the map, while no-data cells stay black.
    const RgbImage flat = render_colour_data_limits(grid_of(1, 3, {2.0, 2.0, kNaN}), "jet");
    EXPECT_EQ(pixel(flat, 0, 0), lut_end("jet", 0.0));
    EXPECT_EQ(pixel(flat, 0, 2), (Rgb{0, 0, 0}));
    // With no valid cell there are no limits to find at all, and the whole image must come out
    // black.
    const RgbImage none = render_colour_data_limits(grid_of(1, 2, {kNaN, kNaN}), "jet");
    EXPECT_EQ(pixel(none, 0, 1), (Rgb{0, 0, 0}));
}

// ---- grey renderings

TEST(GreyRendering, InvertedWithDataLimits) {
    const GreyImage im = render_grey_inverted(grid_of(1, 4, {kNaN, -2.0, 0.0, 2.0}));
    // The value 0 lies halfway between -2 and 2 and becomes 127.5, rounded to 128. No data and the
    // highest value both give 0, so grey alone does not tell them apart.
    EXPECT_EQ(im.data, (std::vector<std::uint8_t>{0, 255, 128, 0}));
}

TEST(GreyRendering, InvertedUnitMap) {
    const GreyImage im = render_grey_inverted_unit(grid_of(1, 4, {kNaN, 0.0, 0.5, 1.0}));
    EXPECT_EQ(im.data, (std::vector<std::uint8_t>{0, 255, 128, 0}));
}

// ---- normals

TEST(NormalRendering, ComponentsToChannels) {
    Grid3 n(1, 3);
    // Three cells with x, y, z side by side: one facing straight along z, one with x and y at
    // their extremes, and one without data.
    const double v[] = {0, 0, 1, -1, 1, 0, kNaN, kNaN, kNaN};
    std::copy(std::begin(v), std::end(v), n.data.begin());
    const RgbImage im = render_normal(n);
    // A component maps from [-1, 1] to [0, 255] as (v + 1) / 2 * 255, rounded: 0 gives 127.5 and
    // so 128, 1 gives 255, and -1 gives 0.
    EXPECT_EQ(pixel(im, 0, 0), (Rgb{128, 128, 255}));
    EXPECT_EQ(pixel(im, 0, 1), (Rgb{0, 255, 128}));
    EXPECT_EQ(pixel(im, 0, 2), (Rgb{0, 0, 0}));
    // The derivative image keeps red and green and sets blue to 0. It must be a new image, which
    // the last check confirms by reading the source again.
    const RgbImage d = render_derivative(im);
    EXPECT_EQ(pixel(d, 0, 0), (Rgb{128, 128, 0}));
    EXPECT_EQ(pixel(d, 0, 1), (Rgb{0, 255, 0}));
    EXPECT_EQ(pixel(im, 0, 0), (Rgb{128, 128, 255})) << "input image changed";
}

TEST(TextureRendering, EqualisesLuminanceAndKeepsNoDataBlack) {
    // Normals tilting steadily along x: luminance rises with the column.
    const std::size_t H = 30, W = 40;
    Grid3 n(H, W);
    for (std::size_t r = 0; r < H; ++r) {
        for (std::size_t c = 0; c < W; ++c) {
            // Skipped cells keep the value Grid3 starts with, which the rendering must treat as no
            // data.
            if (c < 4) continue;  // no data
            const double x = -0.6 + 1.2 * double(c) / double(W - 1);
            n.at(r, c, 0) = x;
            n.at(r, c, 1) = 0.3;
            // Completes a unit vector, 0.09 being 0.3 squared. x stays within 0.6 of zero, so the
            // root is taken of at least 0.55.
            n.at(r, c, 2) = std::sqrt(1 - x * x - 0.09);
        }
    }
    const GreyImage t = render_texture(n);
    ASSERT_EQ(t.H, H);
    ASSERT_EQ(t.W, W);
    for (std::size_t r = 0; r < H; ++r) {
        for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(t.data[r * W + c], 0);
        // Starts at column 5 because column 4 is the first with data. The raster is smaller than
        // one equalisation region, so a single monotone mapping applies; neighbours may still
        // share a level, hence GE rather than GT.
        for (std::size_t c = 5; c < W; ++c) EXPECT_GE(t.data[r * W + c], t.data[r * W + c - 1]);
    }
    // Equalisation spreads the narrow luminance band over most of the range.
    EXPECT_GT(int(t.data[W - 1]) - int(t.data[4]), 150);
}

// ---- blends

TEST(Blend, ColourBlendAveragesAndTruncates) {
    // own limits 0..1 (no NaN): 0.75 is jet orange (255, 151, 0), 1.0 dark red (128, 0, 0)
    const Grid e = grid_of(1, 4, {0.0, 0.75, 1.0, kNaN});
    // The smallest valid value is already 0, so the NaN cell leaves the limits at 0 and 1.
    GreyImage tex(1, 4);
    tex.data = {10, 254, 255, 200};
    const RgbImage out = blend_colour(e, tex);
    const Rgb orange = lut_end("jet", 0.75);
    // The literal 254 expected for red below relies on this: (255 + 254) / 2 = 254.5, cut to 254.
    ASSERT_EQ(orange[0], 255);
    EXPECT_EQ(pixel(out, 0, 1), (Rgb{254, (orange[1] + 254) / 2, 127}));  // 254.5 -> 254
    // Dark red is (128, 0, 0), so with texture 255 the means are 191.5, 127.5 and 127.5, each cut
    // down. Rounding would give 192 and 128.
    EXPECT_EQ(pixel(out, 0, 2), (Rgb{191, 127, 127}));
    EXPECT_EQ(pixel(out, 0, 3), (Rgb{0, 0, 0})) << "no data stays black despite the texture";
}

TEST(Blend, GreyBlendShowsHalfTextureOutsideTheMap) {
    struct Case {
        double enhanced;
        std::uint8_t texture;
        std::uint8_t expected;
    };
    // White, 255, belongs to enhanced value 0 and black to 1, so the last case is 0.5 * 0 + 0.5 *
    // 101 = 50.5, cut to 50. Unlike the colour blend, a NaN cell still shows the texture at half
    // strength.
    const std::vector<Case> cases = {
        {kNaN, 201, 100},          // half the texture, truncated
        {kNaN, 0, 0},
        {0.0, 254, 254},           // 0.5 * 255 + 0.5 * 254 = 254.5
        {0.0, 255, 255},
        {254.0 / 255.0, 0, 0},     // grey 1: 0.5 * 1 + 0.5 * 0 = 0.5
        {1.0, 101, 50},
    };
    Grid e(1, cases.size());
    GreyImage tex(1, cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        e.data[i] = cases[i].enhanced;
        tex.data[i] = cases[i].texture;
    }
    const GreyImage out = blend_grey(e, tex);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Cast to int because uint8_t values would be printed as characters on failure.
        EXPECT_EQ(int(out.data[i]), int(cases[i].expected)) << "case " << i;
    }
}

// The codes stand in for the raster: every image drawn from them is the
// image drawn from the raster, on rasters with and without no-data cells,
// flat ones and ones without any data.
TEST(ColourCodes, DrawTheSameImagesAsTheRaster) {
    std::vector<double> mixed;
    // Gives negative values and values above 1, so the unit and own-limit rules are also compared
    // on data outside [0, 1].
    for (int i = 0; i < 300; ++i) mixed.push_back(i % 7 == 0 ? kNaN : std::sin(i * 0.37) * 3.0 + 1.0);
    std::vector<double> unit;
    // Stays within [0, 1] and has valid cells at both ends: i = 61 gives 0 and i = 121 gives 1.
    for (int i = 0; i < 300; ++i) unit.push_back(i % 5 == 0 ? kNaN : (i % 61) / 60.0);
    const struct {
        const char* name;
        Grid grid;
    } cases[] = {{"mixed", grid_of(15, 20, mixed)},
                 {"unit", grid_of(20, 15, unit)},
                 {"flat", Grid(4, 5, 2.5)},
                 {"no data", Grid(3, 3)},
                 {"empty", Grid(0, 0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Grid& g = c.grid;
        // Computed once from the raster and shared by the three encodings below, which differ only
        // in their limits and grey rule.
        const ValueRange range = value_range(g);
        GreyImage texture(g.H, g.W);
        // 37 shares no factor with 256, so the texture runs through all 256 levels before
        // repeating, and the 300-cell rasters meet each of them.
        for (std::size_t i = 0; i < texture.data.size(); ++i) texture.data[i] = (i * 37) % 256;

        const ColourCodes data = colour_codes(g, range, ColourLimits::Data, GreyRule::Inverted);
        EXPECT_EQ(render_colour(data, "Spectral").data,
                  render_colour_data_limits(g, "Spectral").data);
        EXPECT_EQ(data.grey.data, render_grey_inverted(g).data);

        // The blends are compared using this pairing, own limits with the unit grey, because the
        // raster versions of blend_colour and blend_grey must give the same bytes.
        const ColourCodes own = colour_codes(g, range, ColourLimits::Own, GreyRule::InvertedUnit);
        EXPECT_EQ(render_colour(own, "jet").data, render_colour_own_limits(g, "jet").data);
        EXPECT_EQ(own.grey.data, render_grey_inverted_unit(g).data);
        EXPECT_EQ(blend_colour(own, texture).data, blend_colour(g, texture).data);
        EXPECT_EQ(blend_grey(own, texture).data, blend_grey(g, texture).data);

        const ColourCodes none = colour_codes(g, range, std::nullopt, GreyRule::None);
        EXPECT_TRUE(none.index.empty());
        EXPECT_TRUE(none.grey.data.empty());
        // Codes made without colour limits have no index to draw from, so rendering them must
        // fail. An empty raster has no cells to miss, so no error is demanded there.
        if (g.size() > 0) {
            EXPECT_THROW(render_colour(none, "jet"), LscError);
        }
    }
}

TEST(Blend, SizeMismatchIsAnError) {
    // One pair differs only in width and the other only in height, so both dimensions have to be
    // compared.
    EXPECT_THROW(blend_grey(Grid(2, 2, 0.5), GreyImage(2, 3)), LscError);
    EXPECT_THROW(blend_colour(Grid(2, 2, 0.5), GreyImage(3, 2)), LscError);
}

}  // namespace
}  // namespace lsc::pc_image
