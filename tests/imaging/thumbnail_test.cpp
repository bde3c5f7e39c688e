// Thumbnails: the box-mean downscale and the tap the export sets feed.
#include "imaging/thumbnail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "imaging/export_sets.h"
#include "imaging/render.h"

namespace lsc::pc_image {
namespace {

namespace fs = std::filesystem;

TEST(Thumbnail, SizeFitsTheLongSideAndKeepsTheAspect) {
    struct Case {
        std::size_t h, w, max_side, out_h, out_w;
    };
    // The short side is scaled by max_side / long side and rounded: 300 x 301 gives 300 * 256 /
    // 301 = 255.1, so 255. For 3 x 2000 the result would be 0.4, which is raised to 1 so the image
    // does not vanish.
    for (const Case& c : {Case{1000, 500, 256, 256, 128}, Case{500, 1000, 256, 128, 256},
                          Case{300, 301, 256, 255, 256}, Case{3, 2000, 256, 1, 256},
                          Case{256, 100, 256, 256, 100},  // fits: unchanged
                          Case{10, 20, 256, 10, 20}}) {
        const RgbImage out = downscale(RgbImage(c.h, c.w), c.max_side);
        EXPECT_EQ(out.H, c.out_h) << c.h << "x" << c.w;
        EXPECT_EQ(out.W, c.out_w) << c.h << "x" << c.w;
        EXPECT_EQ(out.data.size(), 3 * c.out_h * c.out_w);
    }
}

TEST(Thumbnail, EveryPixelIsTheRoundedMeanOfItsBlock) {
    // 4 x 6 grey image to 2 x 3: blocks of 2 x 2.
    GreyImage g(4, 6);
    // The largest value is 23 * 10 = 230, so the ramp fits in a byte without wrapping.
    for (std::size_t i = 0; i < g.data.size(); ++i) g.data[i] = static_cast<std::uint8_t>(i * 10);
    const GreyImage small = downscale(g, 3);
    ASSERT_EQ(small.H, 2u);
    ASSERT_EQ(small.W, 3u);
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Adds the 2 x 2 source block by hand, with 6 as the source row length. The first
            // block is 0 + 10 + 60 + 70 = 140, mean 35; adding 2 before dividing by 4 rounds to
            // nearest.
            const int sum = g.data[(2 * r) * 6 + 2 * c] + g.data[(2 * r) * 6 + 2 * c + 1] +
                            g.data[(2 * r + 1) * 6 + 2 * c] + g.data[(2 * r + 1) * 6 + 2 * c + 1];
            EXPECT_EQ(small.data[r * 3 + c], (sum + 2) / 4) << r << "," << c;
        }
    }
    // Channels stay apart, and a half is rounded up.
    RgbImage rgb(2, 2);
    for (std::size_t p = 0; p < 4; ++p) {
        rgb.data[3 * p] = 255;
        // Green is 1 in the top row and 0 in the bottom one, so its mean is exactly 0.5 and must
        // come out as 1.
        rgb.data[3 * p + 1] = p < 2 ? 1 : 0;
        rgb.data[3 * p + 2] = 7;
    }
    const RgbImage one = downscale(rgb, 1);
    ASSERT_EQ(one.data.size(), 3u);
    EXPECT_EQ(one.data[0], 255);
    EXPECT_EQ(one.data[1], 1);
    EXPECT_EQ(one.data[2], 7);
}

TEST(Thumbnail, TapKeepsSmallCopiesOfTheWantedImagesOfASet) {
    const std::size_t H = 40, W = 60;
    Grid depth(H, W);
    Grid3 normals(H, W);
    NamedGrids topo, enhanced;
    Grid t(H, W), e(H, W);
    for (std::size_t r = 0; r < H; ++r) {
        for (std::size_t c = 0; c < W; ++c) {
            // Skipped cells keep the grids' starting value, so the border is missing in every
            // input alike.
            if (c < 2) continue;  // a no-data border
            depth.at(r, c) = double(r * c);
            normals.at(r, c, 0) = 0.1;
            normals.at(r, c, 1) = -0.2;
            normals.at(r, c, 2) = 0.97;
            t.at(r, c) = double(r) - double(c);
            // Stays within [0, 1), from 0 to 39 / 40, as expected of an enhanced map.
            e.at(r, c) = double(r) / H;
        }
    }
    topo.emplace_back("texture_level", t);
    topo.emplace_back("object_level", t);
    enhanced.emplace_back("texture_level", e);
    enhanced.emplace_back("object_level", e);

    // The process id keeps test runs going on at the same time out of each other's folder; the
    // removal next clears anything left under the same name.
    const fs::path dir = fs::temp_directory_path() / ("lsc_thumb_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (const char* sub : {"topo_maps", "enhanced_topo_maps", "blended_maps"}) {
        fs::create_directories(dir / sub);
    }
    const std::string S = dir.string() + "/";

    ThumbnailTap tap(16);
    // Wishes are registered before the images are saved, because the tap collects them during
    // saving. Each path is built from the same prefix S that the savers receive, and the second
    // argument is the key under which take() returns the copy.
    tap.want(S + "s_depth_map.png", "depth");
    tap.want(S + "blended_maps/s_blended_map_object_level_grey.png", "grey blend");
    tap.want(S + "s_missing.png", "never written");
    rgb_save_images(S, "s", depth, normals, topo, enhanced, false, "png", 900, true, &tap);
    grey_save_images(S, "s", depth, normals, topo, enhanced, false, "png", 900, false, &tap);
    auto taken = tap.take();
    // Cleans up before the assertions, since a failing ASSERT leaves the test at once and would
    // skip it.
    fs::remove_all(dir);

    // The path that no saver writes leaves no entry, not an empty one.
    ASSERT_EQ(taken.size(), 2u);
    // The colour set must deliver an RgbImage and the grey set a GreyImage; get_if returns null
    // for the other type, so the pointer is asserted before use.
    const RgbImage* d = std::get_if<RgbImage>(&taken.at("depth"));
    ASSERT_NE(d, nullptr);
    const RgbImage expected_depth =
        downscale(render_colour_data_limits(depth, DEPTH_MAP_COLORMAP), 16);
    // 40 * 16 / 60 = 10.67, rounded to 11.
    EXPECT_EQ(d->H, 11u);
    EXPECT_EQ(d->W, 16u);
    EXPECT_EQ(d->data, expected_depth.data);
    const GreyImage* g = std::get_if<GreyImage>(&taken.at("grey blend"));
    ASSERT_NE(g, nullptr);
    // The reference blends at full size and shrinks afterwards. Blending already shrunk images
    // could differ, because the blend cuts fractions while the downscale rounds them.
    EXPECT_EQ(g->data, downscale(blend_grey(e, render_texture(normals)), 16).data);
    EXPECT_TRUE(tap.take().empty());  // taking empties the tap
}

}  // namespace
}  // namespace lsc::pc_image
