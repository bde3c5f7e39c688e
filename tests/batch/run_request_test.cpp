// Run launch: forming a request from widget values, generated folder names,
// path text repair, and scan discovery.
#include "batch/run_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <sys/stat.h>

#include "deadline.h"

namespace fs = std::filesystem;
using namespace lsc;

namespace {

// Turns a local calendar time into a time point. The stamps in folder and file names are expected
// in local time, so the tests can state their digits without fixing a time zone. The tm fields
// count years from 1900 and months from 0.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether summer time applies; a fixed 0 or 1 could move
    // the result by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class TempDir {
public:
    TempDir() {
        // The process id keeps test programs that run at the same time apart, and the counter does
        // the same for several TempDir objects in one process.
        path_ = fs::temp_directory_path() /
                ("lsc_rr_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string str() const { return path_.string(); }
    void touch(const std::string& rel) const {
        // Parent folders are made first, since an ofstream does not create them and a path such as
        // a/b/deep.obj would silently produce no file.
        fs::create_directories((path_ / rel).parent_path());
        std::ofstream(path_ / rel) << "x";
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

}  // namespace

// The name joins one part for each option to a stamp of two digits each for year, month, day,
// hour, minute and second, so 7 March 2026 14:05:09 becomes 260307140509.
TEST(GenerateDir, BuildsNameFromUnconvertedEntriesAndStamp) {
    TabValues v;
    v.input_dir = "/data/rocks";
    v.downsample = true;
    v.voxel_multiplier = "2.0";
    v.update_resolution = false;
    // Text that is no number does no harm here: the box is off, so the name says RESNo and the
    // entry is not used. The ticked multiplier goes in as typed, 2.0 and not 2.
    v.scale_multiplier = "junk";
    v.clean_noise = true;
    const auto when = local_time(2026, 3, 7, 14, 5, 9);
    EXPECT_EQ(generate_dir(v, when), "/data/rocks/LSC/DS2.0_RESNo_AutoCLEAN_260307140509");

    v.downsample = false;
    v.update_resolution = true;
    v.scale_multiplier = "1000";
    v.clean_noise = false;
    EXPECT_EQ(generate_dir(v, when), "/data/rocks/LSC/DSNo_RES1000_NoCLEAN_260307140509");
}

// Each row changes a fresh set of widget values and checks the request formed from it. The input
// folder has to exist, because form_request refuses a missing one before there is anything to
// check.
TEST(FormRequest, ReadsWidgetValuesByTheTable) {
    TempDir in;
    const auto when = local_time(2026, 1, 2, 3, 4, 5);
    struct Case {
        const char* what;
        void (*setup)(TabValues&);
        void (*check)(const RunRequest&);
    };
    const Case cases[] = {
        {"defaults", [](TabValues&) {},
         [](const RunRequest& r) {
             EXPECT_FALSE(r.downsample_mesh);
             EXPECT_EQ(r.voxel_multiplier, 1.0);
             EXPECT_EQ(r.depth_size, 9);
             EXPECT_FALSE(r.flip);
             EXPECT_FALSE(r.auto_rotate);
             EXPECT_TRUE(r.export_rgb);
             EXPECT_TRUE(r.export_grey);
             EXPECT_EQ(r.img_type, "png");
             EXPECT_EQ(r.dpi, 900);
             EXPECT_FALSE(r.relief);
             EXPECT_EQ(r.relief_radius, 10);
         }},
        {"unticked entries are not read",
         [](TabValues& v) {
             // These entries would be refused if their boxes were ticked, as
             // BadTickedEntryNamesFieldAndText shows for similar ones. With the boxes off, the
             // request must keep the defaults 1.0, 1.0, 9 and 10.
             v.voxel_multiplier = "abc";
             v.scale_multiplier = "x";
             v.octree_depth = "deep";
             v.relief_radius = "0";
         },
         [](const RunRequest& r) {
             EXPECT_EQ(r.voxel_multiplier, 1.0);
             EXPECT_EQ(r.scale_multiplier, 1.0);
             EXPECT_EQ(r.depth_size, 9);
             EXPECT_EQ(r.relief_radius, 10);
         }},
        {"relief maps with their radius",
         [](TabValues& v) {
             v.relief = true;
             // Blanks around a number are accepted, and 100 is the largest radius allowed: 101 is
             // refused in the test of bad entries.
             v.relief_radius = " 100 ";
         },
         [](const RunRequest& r) {
             EXPECT_TRUE(r.relief);
             EXPECT_EQ(r.relief_radius, 100);
         }},
        {"ticked entries convert",
         [](TabValues& v) {
             v.downsample = true;
             v.voxel_multiplier = " 2.5 ";
             v.update_resolution = true;
             // Multipliers may be written with an exponent, so 1e3 is 1000, and the whole-number
             // depth below may carry a plus sign.
             v.scale_multiplier = "1e3";
             v.fill = true;
             v.octree_depth = "+8";
         },
         [](const RunRequest& r) {
             EXPECT_EQ(r.voxel_multiplier, 2.5);
             EXPECT_EQ(r.scale_multiplier, 1000.0);
             EXPECT_EQ(r.depth_size, 8);
             EXPECT_TRUE(r.fill_holes);
         }},
        {"rotate unticked ignores the combo",
         [](TabValues& v) { v.rotation = "STRICT"; },
         [](const RunRequest& r) {
             // STRICT would set flip if the rotate box were ticked, so this shows that the box
             // decides before the combo is looked at.
             EXPECT_FALSE(r.flip);
             EXPECT_FALSE(r.auto_rotate);
         }},
        {"rotate AUTO",
         [](TabValues& v) {
             v.rotate = true;
             v.rotation = "AUTO";
         },
         [](const RunRequest& r) {
             EXPECT_TRUE(r.auto_rotate);
             EXPECT_FALSE(r.flip);
         }},
        {"rotate other text is the strict flip",
         [](TabValues& v) {
             v.rotate = true;
             // The match with AUTO is exact in case, and whatever does not match falls through to
             // the strict flip, even text that differs only in case.
             v.rotation = "auto";
         },
         [](const RunRequest& r) {
             EXPECT_TRUE(r.flip);
             EXPECT_FALSE(r.auto_rotate);
         }},
        {"GREY", [](TabValues& v) { v.output_type = "GREY"; },
         [](const RunRequest& r) {
             EXPECT_FALSE(r.export_rgb);
             EXPECT_TRUE(r.export_grey);
         }},
        {"RGB", [](TabValues& v) { v.output_type = "RGB"; },
         [](const RunRequest& r) {
             EXPECT_TRUE(r.export_rgb);
             EXPECT_FALSE(r.export_grey);
         }},
        {"image type verbatim", [](TabValues& v) { v.img_type = "TIFF"; },
         [](const RunRequest& r) { EXPECT_EQ(r.img_type, "TIFF"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TabValues v;
        v.input_dir = in.str();
        // A typed output folder keeps the generated name out of these cases. The common values are
        // set before setup runs, so that a row can override them.
        v.output_dir = "/out";
        c.setup(v);
        c.check(form_request(Tool::Meshlight, v, when).request);
    }
}

TEST(FormRequest, PathsForTypedAndGeneratedOutput) {
    TempDir in;
    const auto when = local_time(2026, 1, 2, 3, 4, 5);
    TabValues v;
    v.input_dir = in.str();
    v.output_dir = "/out";
    FormedRequest f = form_request(Tool::Meshlight, v, when);
    // Both folders get a closing slash in the request.
    EXPECT_EQ(f.request.data_path, in.str() + "/");
    EXPECT_EQ(f.request.save_path, "/out/");
    // The summary of Meshlight carries the stamp of the launch, here 2 January 2026 03:04:05,
    // while that of Cloudlight below has a fixed name.
    EXPECT_EQ(f.request.meta_data_path, "/out/summary_260102030405.csv");
    EXPECT_EQ(f.generated_dir, "");

    // Blanks are a typed folder, not an empty field.
    v.output_dir = "  ";
    f = form_request(Tool::Meshlight, v, when);
    EXPECT_EQ(f.request.save_path, "  /");
    EXPECT_EQ(f.generated_dir, "");

    v.output_dir = "";
    f = form_request(Tool::Cloudlight, v, when);
    // An empty field puts the output under the input folder, in the folder generate_dir names;
    // with the three options off that gives DSNo, RESNo and NoCLEAN. The path is kept without a
    // closing slash, which save_path then adds.
    EXPECT_EQ(f.generated_dir, in.str() + "/LSC/DSNo_RESNo_NoCLEAN_260102030405");
    EXPECT_EQ(f.request.save_path, f.generated_dir + "/");
    EXPECT_EQ(f.request.meta_data_path, f.generated_dir + "/pcd_output_summary.csv");
}

TEST(FormRequest, BadTickedEntryNamesFieldAndText) {
    TempDir in;
    struct Case {
        void (*setup)(TabValues&);
        const char* field;
        const char* text;
        // Tells a multiplier that reads as a number but is zero or less from text that is not
        // accepted as a number, since the two get different messages.
        bool not_positive = false;
    };
    // A multiplier of 0 or below is a number, but no voxel size or change of units.
    const Case cases[] = {
        {[](TabValues& v) { v.downsample = true; v.voxel_multiplier = "two"; },
         "Voxel Multiplier", "two"},
        {[](TabValues& v) { v.update_resolution = true; v.scale_multiplier = ""; },
         "Scale Multiplier", ""},
        {[](TabValues& v) { v.update_resolution = true; v.scale_multiplier = "nan"; },
         "Scale Multiplier", "nan"},
        {[](TabValues& v) { v.downsample = true; v.voxel_multiplier = "inf"; },
         "Voxel Multiplier", "inf"},
        {[](TabValues& v) { v.downsample = true; v.voxel_multiplier = " 0 "; },
         "Voxel Multiplier", " 0 ", true},
        {[](TabValues& v) { v.downsample = true; v.voxel_multiplier = "-1"; },
         "Voxel Multiplier", "-1", true},
        {[](TabValues& v) { v.downsample = true; v.voxel_multiplier = "-0.0"; },
         "Voxel Multiplier", "-0.0", true},
        {[](TabValues& v) { v.update_resolution = true; v.scale_multiplier = "0"; },
         "Scale Multiplier", "0", true},
        {[](TabValues& v) { v.update_resolution = true; v.scale_multiplier = "-1000"; },
         "Scale Multiplier", "-1000", true},
        {[](TabValues& v) { v.fill = true; v.octree_depth = "9.5"; }, "Octree Depth", "9.5"},
        {[](TabValues& v) { v.relief = true; v.relief_radius = "0"; }, "Relief Radius", "0"},
        {[](TabValues& v) { v.relief = true; v.relief_radius = "101"; }, "Relief Radius", "101"},
        {[](TabValues& v) { v.relief = true; v.relief_radius = "5px"; }, "Relief Radius", "5px"},
    };
    for (const Case& c : cases) {
        TabValues v;
        v.input_dir = in.str();
        c.setup(v);
        try {
            form_request(Tool::Meshlight, v, std::chrono::system_clock::now());
            // Reached only when form_request did not throw; without it a bad entry that was
            // accepted would pass unnoticed.
            ADD_FAILURE() << "no error for " << c.field;
        } catch (const SettingsError& e) {
            EXPECT_EQ(e.field(), c.field);
            // The error keeps the text exactly as typed, blanks included: " 0 " must not come back
            // as "0".
            EXPECT_EQ(e.text(), c.text);
            EXPECT_EQ(e.not_positive(), c.not_positive) << c.text;
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos);
            EXPECT_NE(std::string(e.what()).find(c.not_positive ? "not a positive number"
                                                                : "not a valid number"),
                      std::string::npos) << e.what();
        }
    }
    // Nothing was generated or created.
    EXPECT_FALSE(fs::exists(fs::path(in.str()) / "LSC"));
}

// The other widget values stay at their defaults, so only the input folder can be the cause of the
// error. An empty field and a missing folder must give the same error type.
TEST(FormRequest, RefusesEmptyOrMissingInputFolder) {
    TabValues v;
    v.input_dir = "";
    EXPECT_THROW(form_request(Tool::Meshlight, v, std::chrono::system_clock::now()),
                 InputFolderError);
    v.input_dir = "/no/such/folder/for/lithoscribe";
    EXPECT_THROW(form_request(Tool::Meshlight, v, std::chrono::system_clock::now()),
                 InputFolderError);
}

// Regression: an Output Directory naming an existing file let the run start,
// and every scan then failed to make its folder.
TEST(FormRequest, RefusesAnOutputDirectoryThatIsAFile) {
    const fs::path in = fs::temp_directory_path() / ("lsc_out_file_" + std::to_string(::getpid()));
    fs::create_directories(in);
    const fs::path file = in / "notes.txt";
    std::ofstream(file) << "not a folder";
    TabValues v;
    v.input_dir = in.string();
    v.output_dir = file.string();
    EXPECT_THROW(form_request(Tool::Meshlight, v, std::chrono::system_clock::now()),
                 OutputFolderError);
    v.output_dir = (in / "new_out").string();  // a folder still to be made is fine
    EXPECT_NO_THROW(form_request(Tool::Meshlight, v, std::chrono::system_clock::now()));
    // The checks above are EXPECT macros, which carry on after a failure, so this clean-up is
    // reached either way.
    fs::remove_all(in);
}

// The damage comes from UTF-8 bytes read as Windows-1252: é is C3 A9, and those two bytes shown in
// cp1252 are Ã and ©. The mend turns the characters back into bytes and keeps the result if it is
// valid UTF-8. It repeats, so CafÃƒÂ© becomes CafÃ© and then Café. A lone Ã gives only the byte
// C3, a cut sequence, and so stays as it is.
TEST(RepairText, MendsMojibakeAndLeavesEverythingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"/data/CafÃ©", "/data/Café"},
        {"Ã¼ber/Ã„gypten", "über/Ägypten"},
        {"/scans/KÃ¸benhavn/panel 3", "/scans/København/panel 3"},
        {"â€œquotedâ€\xc2\x9d", "\xe2\x80\x9cquoted\xe2\x80\x9d"},  // undefined cp1252 byte 0x9D
        {"CafÃƒÂ©", "Café"},                                        // decoded wrongly twice
        {"SÃ£o Paulo â€“ rock", "São Paulo – rock"},
        // Left alone:
        {"/plain/ascii path", "/plain/ascii path"},
        {"/data/Café", "/data/Café"},
        {"naïve/日本語", "naïve/日本語"},
        {"Ã", "Ã"},
        {std::string("bad\xff\xfe utf8"), std::string("bad\xff\xfe utf8")},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(repair_text(in), out) << in;
}

// Dots at the start of a name do not begin an extension, so .ply and ..ply have none, while
// ._rock.ply does. std::filesystem::path::extension would return .ply for ..ply, so it can't
// simply take the place of this function. Case is kept, and a final dot counts as an extension of
// its own.
TEST(FileExtension, FollowsTheLastDotRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"rock.ply", ".ply"}, {"rock.part2.ply", ".ply"}, {".ply", ""},
        {"..ply", ""},        {"._rock.ply", ".ply"},     {"rock", ""},
        {"rock.", "."},       {"rock.PLY", ".PLY"},
    };
    for (const auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
}

TEST(DiscoverScans, TakesExactExtensionsAndMapsFolders) {
    TempDir in;
    for (const char* f : {"rock1.ply", "rock.part2.obj", "rock.PLY", ".ply", "._rock.stl",
                          "notes.txt", "cloud.las"}) {
        in.touch(f);
    }
    in.touch("a/b/deep.obj");
    const std::string data = in.str() + "/";
    const auto jobs = discover_scans(Tool::Meshlight, data, "/out/");

    std::vector<std::string> ids;
    for (const auto& j : jobs) ids.push_back(j.scan_id);
    std::vector<std::string> top(ids.begin(), ids.end() - 1);
    // The order in which a folder lists its files is unspecified, so the ids are sorted before
    // they are compared.
    std::sort(top.begin(), top.end());
    // The extension is taken from the last dot but the scan id ends at the first: rock.part2.obj
    // gives rock, and ._rock.stl gives an empty id. The file .ply has no extension, and rock.PLY
    // fails on case, so neither is a scan.
    EXPECT_EQ(top, (std::vector<std::string>{"", "rock", "rock1"}));
    // The folder's own files come before its sub-folders.
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs.back().scan_id, "deep");
    EXPECT_EQ(jobs.back().read_path, data + "a/b/deep.obj");
    // The path below the input folder is repeated under the output folder, here without a closing
    // slash, while files at the top keep the output path just as it was passed.
    EXPECT_EQ(jobs.back().save_path, "/out/a/b");
    for (std::size_t i = 0; i + 1 < jobs.size(); ++i) EXPECT_EQ(jobs[i].save_path, "/out/");

    // The tool decides which extensions count: the same folder holds one scan for Cloudlight, the
    // .las file, and none of the meshes.
    const auto points = discover_scans(Tool::Cloudlight, data, "/out/");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].scan_id, "cloud");
}

TEST(DiscoverScans, FinishesOneSubtreeBeforeTheNext) {
    TempDir in;
    in.touch("top.ply");
    in.touch("s1/b.ply");
    in.touch("s1/deeper/c.ply");
    in.touch("s2/d.ply");
    std::vector<std::string> ids;
    for (const auto& j : discover_scans(Tool::Meshlight, in.str() + "/", "/o/")) {
        ids.push_back(j.scan_id);
    }
    // Either sub-folder may be listed first, so two orders are right. In both, c follows b
    // directly, because s1 is finished with its deeper folder before the search moves on.
    const std::vector<std::string> a{"top", "b", "c", "d"}, b{"top", "d", "b", "c"};
    EXPECT_TRUE(ids == a || ids == b) << ::testing::PrintToString(ids);
}

TEST(DiscoverScans, SkipsOutputTreesInsideTheInput) {
    TempDir in;
    in.touch("rock.pcd");
    // This tree has no marker and is left out only because its path is passed as the output folder
    // below.
    in.touch("typed_out/rock/original.pcd");                              // this run's output
    in.touch("LSC/DS1.0_RESNo_NoCLEAN_260101120000/rock/original.pcd");  // an earlier run's
    // The marker sits at the top of the generated folder and excludes all that lies beneath it,
    // including the .pcd file one level down.
    in.touch(std::string("LSC/DS1.0_RESNo_NoCLEAN_260101120000/") + kOutputMarker);
    in.touch("LSC/mine/kept.pcd");  // a user folder that merely sits under LSC
    // The marker is the one rule: a generated name whose marker was deleted is searched.
    in.touch("LSC/DS2_RESNo_NoCLEAN_260101130000/unmarked.pcd");
    const auto jobs =
        discover_scans(Tool::Cloudlight, in.str() + "/", in.str() + "/typed_out/");
    std::vector<std::string> ids;
    for (const auto& j : jobs) ids.push_back(j.scan_id);
    std::sort(ids.begin(), ids.end());
    // Both files in the output trees would have the id original, so its absence shows that neither
    // tree was searched.
    EXPECT_EQ(ids, (std::vector<std::string>{"kept", "rock", "unmarked"}));
}

// A named pipe, a socket or a device with a scan's name is a scan of its own
// (it fails when read, with its row); looking for scans never opens it.
TEST(DiscoverScans, EntriesThatAreNoRegularFileAreScansAndNeverWaitedOn) {
    TempDir in;
    in.touch("good.las");
    const fs::path dir(in.str());
    // Opening a pipe for reading blocks until something opens it for writing, and nothing here
    // ever does. A search that opened its candidates would hang on this entry.
    ASSERT_EQ(::mkfifo((dir / "pipe.las").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", dir / "device.xyz");
    // The search runs under a limit of 60 seconds, and the ids are joined into one text because
    // that is what the callback hands back.
    const std::string found = lsc::testing::within_seconds(60, [&] {
        std::vector<std::string> ids;
        for (const auto& j : discover_scans(Tool::Cloudlight, in.str() + "/", "/o/")) ids.push_back(j.scan_id);
        std::sort(ids.begin(), ids.end());
        std::string out;
        for (const auto& id : ids) out += id + " ";
        return out;
    });
    EXPECT_EQ(found, "device good pipe ");
}

TEST(DiscoverScans, DanglingLinkIsTakenUnreadableFolderSkipped) {
    TempDir in;
    in.touch("ok.obj");
    // The target is never created, so the link leads nowhere. It still has to be listed, so a test
    // for existence or for a regular file would wrongly drop it.
    fs::create_symlink(fs::path(in.str()) / "missing.obj", fs::path(in.str()) / "dangling.obj");
    fs::create_directories(fs::path(in.str()) / "folder.ply");  // a folder named like a mesh
    const auto jobs = discover_scans(Tool::Meshlight, in.str() + "/", "/o/");
    std::vector<std::string> ids;
    for (const auto& j : jobs) ids.push_back(j.scan_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"dangling", "ok"}));
    // A missing input folder gives an empty list here and not an exception; refusing such a folder
    // is up to form_request.
    EXPECT_TRUE(discover_scans(Tool::Meshlight, "/no/such/input/", "/o/").empty());
}
