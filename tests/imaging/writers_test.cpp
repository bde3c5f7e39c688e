// Writers and colour-bar strips: files read back with the same libraries.
#include "imaging/writers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "image_readback.h"
#include "imaging/colorbar.h"
#include "imaging/colormap.h"
#include "base/error.h"

namespace lsc::pc_image {
namespace {

namespace fs = std::filesystem;
using namespace lsc::testing;

// Five rows of seven pixels, three bytes each. The result is the same on every call, so tests may
// write one call's image and compare the file with a second call's.
RgbImage sample_rgb() {
    RgbImage im(5, 7);
    // The values wrap at 256: byte 36 is 252 and byte 37 is 259 % 256 = 3. Neighbouring bytes
    // therefore differ, and swapped channels or shifted rows would show.
    for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = std::uint8_t(i * 7 % 256);
    im.data[0] = im.data[1] = im.data[2] = 0;  // one key-coloured pixel
    return im;
}

// Six rows of four pixels. The largest value is 23 * 11 = 253, so nothing wraps at this size, and
// only pixel 0 holds the value 0 that the tests pass as the key.
GreyImage sample_grey() {
    GreyImage im(6, 4);
    for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = std::uint8_t(i * 11 % 256);
    return im;
}

// No temporary file left: they are hidden files beside the target.
bool no_part_files(const std::string& folder) {
    for (const auto& name : files_below(folder)) {
        // Only the last path component is tested, so a dot at the start of a folder name does not
        // count as a leftover.
        if (fs::path(name).filename().string().front() == '.') return false;
    }
    return true;
}

// ---- general writer

TEST(GeneralWriter, PngCarriesTheKeyAsTrnsAndNoResolution) {
    // File names are appended to dir directly, so the folder string has to end in a separator.
    const std::string dir = fresh_folder("general_png");
    const RgbImage rgb = sample_rgb();
    const GreyImage grey = sample_grey();
    write_image(dir + "rgb_key.png", rgb, RgbKey{{0, 0, 0}});
    write_image(dir + "rgb_plain.png", rgb, std::nullopt);
    write_image(dir + "grey_key.png", grey, GreyKey{0});
    write_image(dir + "grey_plain.png", grey, std::nullopt);

    const PngFile a = read_png(dir + "rgb_key.png");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.color_type, PNG_COLOR_TYPE_RGB);
    // The key travels as metadata only: the image stays plain RGB without an alpha channel, and
    // the key-coloured pixel keeps its bytes.
    EXPECT_EQ(a.pixels, rgb.data);
    ASSERT_TRUE(a.has_trns);
    EXPECT_EQ(a.trns.red, 0);
    EXPECT_EQ(a.trns.green, 0);
    EXPECT_EQ(a.trns.blue, 0);
    EXPECT_FALSE(a.has_phys);

    const PngFile b = read_png(dir + "grey_key.png");
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(b.pixels, grey.data);
    ASSERT_TRUE(b.has_trns);
    EXPECT_EQ(b.trns.gray, 0);

    // Without a key there must be no tRNS chunk at all, even though both images contain pixels of
    // value 0.
    for (const char* name : {"rgb_plain.png", "grey_plain.png"}) {
        const PngFile p = read_png(dir + name);
        ASSERT_TRUE(p.ok) << name;
        EXPECT_FALSE(p.has_trns) << name;
        EXPECT_FALSE(p.has_phys) << name;
    }
}

TEST(GeneralWriter, JpegIgnoresTheKeyAndKeepsFullChroma) {
    const std::string dir = fresh_folder("general_jpeg");
    write_image(dir + "a.jpg", sample_rgb(), RgbKey{{0, 0, 0}});
    // The upper-case, four-letter spelling checks that the format is chosen without regard to case
    // and that both usual JPEG extensions are accepted.
    write_image(dir + "b.JPEG", sample_grey(), GreyKey{0});
    const JpegFile a = read_jpeg(dir + "a.jpg");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.width, 7u);
    EXPECT_EQ(a.height, 5u);
    EXPECT_EQ(a.components, 3);
    // Sampling factors of 1 by 1 for all three components mean that no chroma plane is reduced.
    // Pixels are not compared here because JPEG is lossy.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(a.h_samp[c], 1);
        EXPECT_EQ(a.v_samp[c], 1);
    }
    // Unit 0 in the JFIF header means the density numbers are only an aspect ratio, not dots per
    // inch.
    EXPECT_EQ(a.density_unit, 0) << "the general writer gives no resolution";
    const JpegFile b = read_jpeg(dir + "b.JPEG");
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.components, 1);
}

TEST(GeneralWriter, TiffSpellingsOtherThanTifGoToTheGeneralWriterWithoutResolution) {
    const std::string dir = fresh_folder("general_tiff");
    // A key is passed for the TIFF too; the byte comparison below shows that it changes neither
    // the sample count nor the pixels.
    write_image(dir + "a.TIF", sample_rgb(), RgbKey{{0, 0, 0}});
    write_image(dir + "b.tiff", sample_grey(), std::nullopt);
    const TiffFile a = read_tiff(dir + "a.TIF");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.samples, 3);
    EXPECT_FALSE(a.has_resolution);
    EXPECT_EQ(a.bytes, sample_rgb().data);
    const TiffFile b = read_tiff(dir + "b.tiff");
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.bytes, sample_grey().data);
}

TEST(GeneralWriter, UnknownExtensionIsNamedAndWritesNothing) {
    const std::string dir = fresh_folder("general_unknown");
    // Two extensions that are not supported, and one name without any extension, which has to fail
    // in the same way.
    for (const std::string name : {"a.bmp", "a.webp", "noextension"}) {
        try {
            write_image(dir + name, sample_rgb(), std::nullopt);
            // ADD_FAILURE records the failure without throwing, so the handler below runs only for
            // an error raised by write_image.
            ADD_FAILURE() << name << " was written";
        } catch (const LscError& e) {
            EXPECT_EQ(e.file(), dir + name);
            EXPECT_EQ(e.stage(), "Saving images");
            // For "a.bmp" this gives "bmp", which the message must contain in quotes. For
            // "noextension", find returns npos and npos + 1 wraps to 0, so ext becomes the whole
            // name; the condition below keeps that case out of the message check.
            const std::string ext = name.substr(name.find('.') + 1);
            if (name.find('.') != std::string::npos) {
                EXPECT_NE(std::string(e.what()).find("\"" + ext + "\""), std::string::npos) << e.what();
            }
        }
    }
    // Hidden temporary files would count here as well, so the refusal must leave neither a target
    // nor a partial file.
    EXPECT_TRUE(files_below(dir).empty());
}

// ---- TIFF writer

TEST(TiffWriter, EightBitImagesWithResolutionUncompressed) {
    const std::string dir = fresh_folder("tiff_writer");
    write_tiff(dir + "rgb.tif", sample_rgb(), 900);
    write_tiff(dir + "grey.tif", sample_grey(), 900);
    // Ties each file to its sample count and pixel bytes, so that the grey and the colour file go
    // through the same checks.
    struct Expect {
        const char* name;
        int samples;
        std::vector<std::uint8_t> bytes;
    };
    for (const Expect& e : {Expect{"rgb.tif", 3, sample_rgb().data},
                            Expect{"grey.tif", 1, sample_grey().data}}) {
        const TiffFile t = read_tiff(dir + e.name);
        ASSERT_TRUE(t.ok) << e.name;
        EXPECT_EQ(t.samples, e.samples);
        EXPECT_EQ(t.bits, 8);
        EXPECT_EQ(t.compression, COMPRESSION_NONE);
        ASSERT_TRUE(t.has_resolution);
        EXPECT_FLOAT_EQ(t.xres, 900.0f);
        EXPECT_FLOAT_EQ(t.yres, 900.0f);
        // The resolution of 900 means pixels per inch only together with this unit tag.
        EXPECT_EQ(t.unit, RESUNIT_INCH);
        EXPECT_EQ(t.bytes, e.bytes);
    }
}

TEST(TiffWriter, DepthGridAsFloatWithNaNKept) {
    const std::string dir = fresh_folder("tiff_float");
    Grid g(3, 4);
    // Steps of 0.5 from 100.25 up to 105.75 are exact in 32-bit floats, so narrowing from double
    // loses nothing and a difference on reading back is a real one.
    for (std::size_t i = 0; i < g.size(); ++i) g.data[i] = 100.25 + double(i) * 0.5;
    // One missing value at the very start and one further in, so both a leading and an inner NaN
    // have to survive.
    g.data[0] = kNaN;
    g.data[7] = kNaN;
    write_tiff(dir + "depth.tif", g, 900);
    const TiffFile t = read_tiff(dir + "depth.tif");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.samples, 1);
    EXPECT_EQ(t.bits, 32);
    EXPECT_EQ(t.format, SAMPLEFORMAT_IEEEFP);
    EXPECT_FLOAT_EQ(t.xres, 900.0f);
    // Has to stop the test on a mismatch, because the loop below reads four bytes per grid cell
    // from this buffer.
    ASSERT_EQ(t.bytes.size(), g.size() * sizeof(float));
    for (std::size_t i = 0; i < g.size(); ++i) {
        float v;
        // Copied rather than cast, since a byte buffer promises no float alignment and reading it
        // through a float pointer would break the aliasing rules.
        std::memcpy(&v, t.bytes.data() + i * 4, 4);
        // NaN compares unequal even to itself, so the missing cells need a test of their own.
        if (std::isnan(g.data[i])) {
            EXPECT_TRUE(std::isnan(v)) << i;
        } else {
            EXPECT_FLOAT_EQ(v, float(g.data[i])) << i;
        }
    }
}

// ---- direct writer

TEST(DirectWriter, PngStoredWithResolutionAndNoKey) {
    const std::string dir = fresh_folder("direct_png");
    GreyImage im(40, 50);
    for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = 0;  // would compress to nothing
    write_direct(dir + "t.png", im, 900);
    const PngFile p = read_png(dir + "t.png");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.pixels, im.data);
    EXPECT_FALSE(p.has_trns);
    ASSERT_TRUE(p.has_phys);
    EXPECT_EQ(p.phys_unit, PNG_RESOLUTION_METER);
    // PNG stores whole pixels per metre: 900 / 0.0254 is about 35433.07, kept as 35433.
    EXPECT_EQ(p.phys_x, 35433u);  // 900 / 0.0254
    EXPECT_EQ(p.phys_y, 35433u);
    // The 40 by 50 image has 2000 bytes of zeros, which deflate would shrink to a few dozen at
    // most. A file of at least 2000 bytes therefore shows that the pixels were stored as they are.
    EXPECT_GE(fs::file_size(dir + "t.png"), im.data.size()) << "stored without compression";
}

TEST(DirectWriter, JpegAndTiffCarryTheResolution) {
    const std::string dir = fresh_folder("direct_other");
    write_direct(dir + "t.jpg", sample_grey(), 900);
    // The same upper-case spelling gets no resolution from write_image; here it must carry the one
    // passed in.
    write_direct(dir + "t.TIF", sample_grey(), 900);
    const JpegFile j = read_jpeg(dir + "t.jpg");
    ASSERT_TRUE(j.ok);
    // Unit 1 in the JFIF header means dots per inch, so the density below is the 900 passed in,
    // unconverted.
    EXPECT_EQ(j.density_unit, 1);
    EXPECT_EQ(j.x_density, 900);
    const TiffFile t = read_tiff(dir + "t.TIF");
    ASSERT_TRUE(t.ok);
    EXPECT_FLOAT_EQ(t.xres, 900.0f);
    EXPECT_EQ(t.bytes, sample_grey().data);
}

// ---- replacing files, failing safely

TEST(SaveFile, ReplacesAnExistingFileWhole) {
    const std::string dir = fresh_folder("replace");
    {
        // The inner scope closes the stream, so the old content is flushed to disk before the
        // image is written over it.
        std::ofstream old(dir + "a.png");
        old << std::string(100000, 'x');  // longer than the new file
    }
    write_image(dir + "a.png", sample_grey(), std::nullopt);
    const PngFile p = read_png(dir + "a.png");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.pixels, sample_grey().data);
    // A PNG reader can stop at the end chunk and miss leftovers behind it. The size check catches
    // an overwrite that kept the tail of the old file.
    EXPECT_LT(fs::file_size(dir + "a.png"), 100000u);
    EXPECT_TRUE(no_part_files(dir));
}

TEST(SaveFile, FailuresNameTheFileAndLeaveNothingBehind) {
    const std::string dir = fresh_folder("save_fail");
    // missing folder
    EXPECT_THROW(write_image(dir + "missing/a.png", sample_grey(), std::nullopt), LscError);
    // the final name is a folder: the temporary file must not survive
    fs::create_directory(dir + "taken.png");
    // Caught by hand rather than with EXPECT_THROW because the error must also name the final
    // path, not the temporary one.
    try {
        write_image(dir + "taken.png", sample_grey(), std::nullopt);
        ADD_FAILURE() << "wrote over a folder";
    } catch (const LscError& e) {
        EXPECT_EQ(e.file(), dir + "taken.png");
    }
    EXPECT_TRUE(fs::is_directory(dir + "taken.png"));
    // The folder taken.png is still there, so this relies on files_below listing files and not
    // folders.
    EXPECT_TRUE(files_below(dir).empty());
    // an empty image cannot be encoded
    EXPECT_THROW(write_image(dir + "empty.png", GreyImage(0, 5), std::nullopt), LscError);
    EXPECT_FALSE(fs::exists(dir + "empty.png"));
}

TEST(SaveFile, NamesUpToTheFileSystemLimitWriteWithoutLeftovers) {
    const std::string dir = fresh_folder("long_names");
    // A scan id of about 200 characters gives image names of about 250.
    const std::string stem = std::string(200, 's') + "_enhanced_topo_map_texture_level";
    for (const char* ext : {".png", ".jpg", ".tif"}) {
        // The stem has 232 characters, so 251 - 232 - 4 = 15 fill characters are added, the 4
        // being the extension. The arithmetic is unsigned: a stem longer than 247 would wrap to a
        // huge count.
        const std::string name = stem + std::string(251 - stem.size() - 4, 'x') + ext;
        // Common file systems allow 255 bytes per name, which leaves four. A temporary name made
        // by adding a longer suffix to the target name would not fit.
        ASSERT_EQ(name.size(), 251u);
        EXPECT_NO_THROW(write_image(dir + name, sample_grey(), std::nullopt)) << ext;
        EXPECT_TRUE(fs::is_regular_file(dir + name)) << ext;
    }
    EXPECT_TRUE(no_part_files(dir));
}

TEST(GeneralWriter, PngsLongerThanAMillionPixelsPerSideWrite) {
    const std::string dir = fresh_folder("long_png");
    // One more than the 1,000,000 that libpng allows per side by default, once as width and once
    // as height. The limit has to be raised for reading back too, or read_png would fail.
    for (const auto& [H, W] : {std::pair{std::size_t(1), std::size_t(1000001)},
                               std::pair{std::size_t(1000001), std::size_t(1)}}) {
        GreyImage im(H, W);
        for (std::size_t i = 0; i < im.data.size(); ++i) im.data[i] = std::uint8_t(i % 251);
        // The width is part of the name, so the wide and the tall image do not overwrite each
        // other.
        const std::string general = dir + "general_" + std::to_string(W) + ".png";
        const std::string direct = dir + "direct_" + std::to_string(W) + ".png";
        ASSERT_NO_THROW(write_image(general, im, GreyKey{0}));
        ASSERT_NO_THROW(write_direct(direct, im, 900));
        for (const std::string& path : {general, direct}) {
            const PngFile p = read_png(path);
            ASSERT_TRUE(p.ok) << path;
            EXPECT_EQ(p.height, H);
            EXPECT_EQ(p.width, W);
            EXPECT_EQ(p.pixels, im.data) << path;
        }
    }
}

// Every row filter at stored, fast and default levels, in grey and colour, on an
// odd width whose rows change from one to the next: libpng (which checks chunk
// CRCs and the zlib checksum) decodes exactly the pixels written. The noise image
// compresses to several IDAT chunks.
TEST(PngEncoder, EveryFilterAndLevelDecodesToThePixelsWritten) {
    // Noise takes the top byte of a linear congruential generator, whose low bits repeat after
    // short periods. The other pattern is a quadratic ramp plus 0 to 3 from the top two bits.
    // Unsigned wrap-around is well defined, so the data is the same on each run.
    auto fill = [](std::vector<std::uint8_t>& data, bool noise) {
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < data.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            data[i] = noise ? std::uint8_t(x >> 24) : std::uint8_t((i * i / 7 + (x >> 30)) % 256);
        }
    };
    const std::string dir = fresh_folder("png_encoder");
    for (bool noise : {false, true}) {
        // The noise images hold about 1.9 million bytes in colour and 1.5 million in grey; the 9
        // by 13 ones keep the full set of filters and levels quick.
        RgbImage rgb(noise ? 700 : 9, noise ? 901 : 13);
        GreyImage grey(noise ? 1500 : 9, noise ? 1001 : 13);
        fill(rgb.data, noise);
        fill(grey.data, noise);
        for (PngFilter filter : {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Paeth,
                                 PngFilter::Adaptive}) {
            for (int level : {0, 1, 6}) {
                // Leaves 4 filters at 2 levels for noise, while the small images run all 5 filters
                // at all 3 levels.
                if (noise && (level == 6 || filter == PngFilter::Adaptive)) continue;  // slow
                SCOPED_TRACE("noise " + std::to_string(noise) + " filter " +
                             std::to_string(int(filter)) + " level " + std::to_string(level));
                PngOptions opt;
                opt.filter = filter;
                opt.level = level;
                const std::string a = dir + "rgb.png", b = dir + "grey.png";
                // Both paths are reused in each pass, so every save after the first also replaces
                // an existing file.
                save_file(a, encode_png(a, rgb, opt));
                save_file(b, encode_png(b, grey, opt));
                const PngFile pa = read_png(a), pb = read_png(b);
                ASSERT_TRUE(pa.ok);
                ASSERT_TRUE(pb.ok);
                EXPECT_EQ(pa.color_type, PNG_COLOR_TYPE_RGB);
                EXPECT_EQ(pb.color_type, PNG_COLOR_TYPE_GRAY);
                EXPECT_EQ(pa.pixels, rgb.data);
                EXPECT_EQ(pb.pixels, grey.data);
            }
        }
    }
}

// The same pixels give the same file, whatever memory the encoder is handed:
// runs on one machine and on a cluster compare their images byte for byte.
__attribute__((noinline)) void leave_dirt_on_the_stack() {
    // Small 16-bit numbers everywhere: settings an encoder left unset would
    // read as valid and different ones.
    volatile std::uint8_t dirt[1 << 18];
    // The volatile writes cannot be optimised away. The array's 256 KiB are released on return but
    // keep their content, so the next call's frames lie on these bytes. On a little-endian machine
    // each pair 10, 0 reads as the number 10.
    for (std::size_t i = 0; i < sizeof dirt; ++i) dirt[i] = i % 2 == 0 ? 10 : 0;
}

TEST(PngEncoder, SamePixelsGiveTheSameBytes) {
    RgbImage image(300, 401);
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < image.data.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        // i / 3 % 401 is the pixel's column, to which 0 to 7 of noise is added; the cast wraps, so
        // column 300 plus 5 gives 49. Such data leaves the encoder real choices to make, which
        // pure noise or a flat image would not.
        image.data[i] = std::uint8_t((i / 3 % 401) + (x >> 29));
    }
    // The reference is encoded before the stack and heap are filled, so the rounds below compare
    // different memory contents and not just repeated calls.
    const Bytes first = encode_png("a.png", image, PngOptions{});
    for (int round = 0; round < 3; ++round) {
        leave_dirt_on_the_stack();
        {
            std::vector<std::uint8_t> heap(1 << 20, 0x5A);  // freed as the encoder allocates
        }
        EXPECT_EQ(encode_png("a.png", image, PngOptions{}), first) << round;
    }
}

// ---- colour-bar strips

struct TickCase {
    // Ends of the value range. They need not be ticks themselves: -5 to 5 gives ticks from -4 to
    // 4.
    double low, high;
    std::vector<std::string> labels;
    std::string multiplier;
};

// Each TickCase in the list below runs as a test of its own.
class ColorbarTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(ColorbarTicks, NiceStepsAndReadableLabels) {
    const TickCase& c = GetParam();
    const std::vector<double> ticks = nice_ticks(c.low, c.high);
    std::string multiplier;
    // This call also fills multiplier, so it has to come before the check on it.
    EXPECT_EQ(tick_labels(ticks, &multiplier), c.labels);
    EXPECT_EQ(multiplier, c.multiplier);
    for (double t : ticks) {
        // The slack is relative to the end of the range and allows for rounding in the tick
        // values. For an end at 0 it is 0, so no tick may pass that end at all.
        EXPECT_GE(t, c.low - 1e-12 * std::fabs(c.low));
        EXPECT_LE(t, c.high + 1e-12 * std::fabs(c.high));
    }
}

// Labels use the true minus sign U+2212, not a hyphen. Only the tiny range takes a multiplier: its
// label "4" with the factor for ten to the minus seven stands for 4e-7, the first whole step above
// 3.1e-7. The range up to 190000 is written out in full.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ColorbarTicks,
    ::testing::Values(
        TickCase{0.0, 1.0, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}, ""},
        TickCase{-0.0023, 0.0041,
                 {"\u22120.002", "\u22120.001", "0.000", "0.001", "0.002", "0.003", "0.004"}, ""},
        TickCase{1.2e5, 1.9e5,
                 {"120000", "130000", "140000", "150000", "160000", "170000", "180000", "190000"},
                 ""},
        TickCase{3.1e-7, 9.7e-7, {"4", "5", "6", "7", "8", "9"}, "\u00d710\u207b\u2077"},
        TickCase{-5.0, 5.0, {"\u22124", "\u22122", "0", "2", "4"}, ""}));

TEST(Colorbar, StripIsAnOpaque800By100Png) {
    const std::string dir = fresh_folder("colorbar");
    // The extension does not matter: a strip is always PNG.
    save_colorbar(dir + "strip.png", "Spectral", Limits{-2.0, 7.0}, "Depth Colorbar");
    const PngFile p = read_png(dir + "strip.png");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, 800u);
    EXPECT_EQ(p.height, 100u);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_RGB);
    EXPECT_FALSE(p.has_trns);
    // white background in the corner; the bar's middle row holds the map's
    // low-end colour near the left and high-end colour near the right
    EXPECT_EQ(p.pixels[0], 255);
    const auto& lo = colormap("Spectral").at(0.0);
    const auto& hi = colormap("Spectral").at(1.0);
    // Byte offset of row 25: 25 rows of 800 pixels at three bytes each, 60000 in all.
    const std::size_t row = 25 * 800 * 3;
    // Returns the first column, scanning from the chosen side, whose largest channel difference
    // from c is at most 3, or -1 if there is none. The tolerance allows for the end colour not
    // being hit exactly.
    auto find_colour = [&](const std::array<std::uint8_t, 3>& c, bool from_left) {
        for (int i = 0; i < 800; ++i) {
            const int x = from_left ? i : 799 - i;
            const std::uint8_t* q = p.pixels.data() + row + std::size_t(x) * 3;
            int d = 0;
            for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(int(q[k]) - int(c[k])));
            if (d <= 3) return x;
        }
        return -1;
    };
    const int x_lo = find_colour(lo, true);
    const int x_hi = find_colour(hi, false);
    // Needed before the position checks: a colour that was not found gives -1, which would pass
    // the test for being below 60.
    ASSERT_GE(x_lo, 0);
    ASSERT_GE(x_hi, 0);
    EXPECT_LT(x_lo, 60);
    EXPECT_GT(x_hi, 740);
    // An unknown map name has to raise an error rather than fall back to some other map.
    EXPECT_THROW(save_colorbar(dir + "x.png", "nope", std::nullopt, "x"), LscError);
}

}  // namespace
}  // namespace lsc::pc_image
