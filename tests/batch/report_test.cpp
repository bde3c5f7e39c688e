// The run report: the page's text and links, the frame keeping it up to date
// after every scan, and the page of a real run opened in a headless browser.
#include "batch/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "batch/frame.h"
#include "batch/meshlight.h"
#include "imaging/image_readback.h"
#include "imaging/writers.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using namespace lsc;

namespace {

// Holds four characters that HTML text must escape and a URL path must percent-encode. Finding
// this exact string in a page therefore means that some text went in unescaped.
const std::string kOddName = "<b>&\"x\"";  // a scan named <b>&"x".ply

// Reads in binary mode, so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no error; it is the callers' searches for expected text that then fail.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Undoes percent-escapes byte by byte, so a multi-byte UTF-8 character comes back from its
// separate escapes. Two characters after a percent sign that do not start with a hex digit make
// std::stoi throw, which fails the calling test.
std::string percent_decoded(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // An escape needs two characters after the percent sign; a sign nearer the end is copied
        // as it stands. In "%3Cb" the digits 3C give 60, the code of '<', and the skip of two plus
        // the loop's own step land on 'b'.
        if (v[i] == '%' && i + 2 < v.size()) {
            out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// The values of every src="..." and href="..." in a page, entities and
// percent-escapes undone: the files they name.
std::vector<std::string> links(const std::string& html) {
    std::vector<std::string> out;
    // The capture ends at the next double quote. That is enough because a quote inside an
    // attribute value is written as an entity.
    const std::regex attr(R"re((?:src|href)="([^"]*)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), attr); it != std::sregex_iterator();
         ++it) {
        std::string v = (*it)[1];
        // The ampersand entity has to come last. Undone first, "&amp;lt;" would become "&lt;" and
        // then "<", although it stands for the literal text "&lt;".
        for (const auto& [entity, ch] : std::vector<std::pair<std::string, std::string>>{
                 {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}}) {
            for (auto at = v.find(entity); at != std::string::npos; at = v.find(entity, at)) {
                v.replace(at, entity.size(), ch);
                // Steps past the character just put in, so that it cannot become the start of a
                // new match: "&amp;amp;" turns into "&amp;" and stays so.
                ++at;
            }
        }
        // Entities go first and percent-escapes second, the reverse of how a link is built. The
        // other way round, "%26lt;" would turn into "&lt;" and then wrongly into "<".
        out.push_back(percent_decoded(v));
    }
    return out;
}

// Every link is relative, stays inside `folder` and names a file there.
void expect_links_resolve(const std::string& html, const fs::path& folder) {
    const auto all = links(html);
    // Without this check a page with no links would pass, as the loop below would have nothing to
    // test.
    EXPECT_FALSE(all.empty());
    for (const std::string& l : all) {
        EXPECT_EQ(l.find("://"), std::string::npos) << l;
        EXPECT_NE(l.front(), '/') << l;
        EXPECT_EQ(l.find(".."), std::string::npos) << l;
        EXPECT_TRUE(fs::is_regular_file(folder / l)) << l;
    }
}

}  // namespace

TEST(ReportText, EscapesTextsAndLinkPaths) {
    // The last pair shows that the escaper does not look for entities already in its input: the
    // ampersand of "&amp;" is escaped once more, so a browser shows the original five characters.
    const std::vector<std::pair<std::string, std::string>> escaped{
        {kOddName, "&lt;b&gt;&amp;&quot;x&quot;"},
        {"it's <script>", "it&#39;s &lt;script&gt;"},
        {"plain text 1.5", "plain text 1.5"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& [in, out] : escaped) EXPECT_EQ(html_escape(in), out) << in;

    // Slashes stay, since they separate folders, and so do the dot, tilde, hyphen and underscore.
    // Other characters are escaped per byte: the two UTF-8 bytes C3 A9 become "%C3%A9". An
    // unescaped '#' or '?' would end the path in a browser.
    const std::vector<std::pair<std::string, std::string>> urls{
        {"rock1/rock1_depth_map.png", "rock1/rock1_depth_map.png"},
        {"a b/" + kOddName + ".png", "a%20b/%3Cb%3E%26%22x%22.png"},
        {"50%#?.png", "50%25%23%3F.png"},
        {"r\xC3\xA9sum\xC3\xA9/x~y-z_1.tif", "r%C3%A9sum%C3%A9/x~y-z_1.tif"},
    };
    for (const auto& [in, out] : urls) EXPECT_EQ(url_path(in), out) << in;
}

// Builds the page from hand-made rows, without running a scan or touching the disk. The same rows
// are rendered twice, first as a running report and then as a finished one, so differences between
// the two pages come from the run's state and summary name alone.
TEST(ReportPage, RowsFailedScanAndRelativeLinks) {
    ReportRun run;
    run.tool = "Meshlight";
    run.input_folder = "/data/" + kOddName + "/";
    run.settings = {{"rotation", "Auto"}, {"cleaning", "True"}, {"downsampling", ""}};
    run.started = "2026-12-16 06:00:00";
    // Only two rows are passed for a total of three, which gives the "2 of 3 scans processed"
    // checked below.
    run.total = 3;

    ReportRow good;
    good.number = 1;
    good.scan_id = "rock1";
    good.source = "rock1.ply";
    // Depth has a thumbnail and gives two links, the full picture and the thumbnail. Normal has an
    // empty thumbnail path and zero sizes, so it gives just the link to the full picture.
    good.pictures = {{"Depth", "report.thumbs/0001_depth.png", 256, 128, "rock1/rock1_depth_map.png"},
                     {"Normal", "", 0, 0, "rock1/rock1_normal_map.png"}};
    good.points = {"1200", 1200, ""};
    // With no text and NaN for a number, the cell has only its note to show, which the page is
    // expected to carry as a title attribute.
    good.rotation = {"", std::nan(""), "Auto-rotation skipped"};
    ReportRow bad;
    bad.number = 2;
    bad.scan_id = kOddName;
    bad.source = "sub/" + kOddName + ".ply";
    bad.failed = true;
    bad.stage = "Reading mesh";
    bad.message = "cannot read \"" + kOddName + "\" & <more>";
    bad.error_file = "sub/error_261216060000.txt";

    const std::string html = report_html(run, {good, bad});
    EXPECT_EQ(count(html, "<tr class=\"ok\""), 1u);
    EXPECT_EQ(count(html, "<tr class=\"failed\""), 1u);
    // The odd name went in through the input folder, the scan id, the source path and the message,
    // so this one search covers those four places.
    EXPECT_EQ(html.find(kOddName), std::string::npos) << "unescaped scan name";
    EXPECT_NE(html.find("<b>&lt;b&gt;&amp;&quot;x&quot;</b>"), std::string::npos);
    EXPECT_NE(html.find("Failed at <b>Reading mesh</b><pre>cannot read &quot;&lt;b&gt;&amp;"
                        "&quot;x&quot;&quot; &amp; &lt;more&gt;</pre>"),
              std::string::npos);
    EXPECT_NE(html.find("title=\"Auto-rotation skipped\""), std::string::npos);
    // A picture without thumbnail is still a link; nothing is fetched from elsewhere.
    EXPECT_EQ(links(html), (std::vector<std::string>{"rock1/rock1_depth_map.png",
                                                     "report.thumbs/0001_depth.png",
                                                     "rock1/rock1_normal_map.png",
                                                     "sub/error_261216060000.txt"}));
    EXPECT_EQ(html.find("://"), std::string::npos);
    // Only a running report reloads itself.
    EXPECT_NE(html.find("http-equiv=\"refresh\""), std::string::npos);
    EXPECT_NE(html.find("running, 2 of 3 scans processed"), std::string::npos);
    EXPECT_NE(html.find("1 done, 1 failed"), std::string::npos);
    // From here the run counts as finished. The summary name was empty until now, which is why the
    // link list above holds no CSV file.
    run.state = ReportRun::State::Finished;
    run.summary = "summary_261216060000.csv";
    const std::string final_html = report_html(run, {good, bad});
    EXPECT_EQ(final_html.find("http-equiv"), std::string::npos);
    EXPECT_NE(final_html.find("href=\"summary_261216060000.csv\""), std::string::npos);
}

// The frame with stand-in stages that write the pictures a row shows and offer
// them to the report's tap, as the export sets do.
class ReportFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = lsc::testing_support::fresh_test_dir("lsc_report");
        fs::create_directories(root / "out");
        // The trailing slash matters: the summary name and the sub-folders are appended by plain
        // string concatenation.
        req.save_path = (root / "out").string() + "/";
        req.data_path = "/in/";
        req.meta_data_path = req.save_path + "summary.csv";
        for (const auto& [sub, id] : std::vector<std::pair<std::string, std::string>>{
                 {"", "rock1"}, {"north/", kOddName}, {"north/", "rock3"}}) {
            req.files.push_back({id, "/in/" + sub + id + ".ply", req.save_path + sub});
        }
    }
    void TearDown() override { fs::remove_all(root); }

    static void stages(ScanContext& ctx) {
        ctx.stage("Reading mesh");
        const std::string& id = ctx.job().scan_id;
        // Thrown after the first stage is named and before any picture is written, so this scan is
        // reported as failed and has no thumbnails. The exception's text is what the page later
        // shows as its message.
        if (id == kOddName) throw std::runtime_error("broken " + id);
        ctx.stage("Saving images");
        // The size is height first: 300 rows of 600 pixels. Scaled to a longest side of 256, that
        // gives 300 * 256 / 600 = 128 rows, the thumbnail size the tests expect. The values stay
        // within 0 to 250 and so fit a byte.
        RgbImage picture(300, 600);
        for (std::size_t i = 0; i < picture.data.size(); ++i) picture.data[i] = i % 251;
        const std::string F = ctx.scan_folder() + "/";
        const std::string T = ctx.request().img_type;
        // The suffix includes the dot before the extension: a run without RGB export and with type
        // jpg gives "rock1_blended_map_object_level_grey.jpg". The report has to form the same
        // names for its links to resolve.
        const std::string blend = ctx.request().export_rgb ? "." : "_grey.";
        for (const std::string& name :
             {F + id + "_depth_map." + T, F + id + "_normal_map." + T,
              F + "blended_maps/" + id + "_blended_map_texture_level" + blend + T,
              F + "blended_maps/" + id + "_blended_map_object_level" + blend + T}) {
            pc_image::write_image(name, picture, std::nullopt);
            // The tap is a pointer that may be null, so it is tested first. It gets the picture
            // from memory together with the name of the full-size file just written.
            if (ctx.thumbnails()) ctx.thumbnails()->offer(name, picture);
        }
        if (ctx.request().relief) {
            const std::string name = F + "relief_maps/" + id + "_relief_composite." + T;
            fs::create_directories(F + "relief_maps");
            pc_image::write_image(name, picture, std::nullopt);
            if (ctx.thumbnails()) ctx.thumbnails()->offer(name, picture);
        }
        ctx.record("pc_n_points", std::int64_t{1000});
    }

    fs::path root;
    RunRequest req;
};

TEST_F(ReportFrameTest, PageIsRewrittenAfterEveryScanWithThumbnailsAndLinks) {
    // Reads the page from disk at the moment the frame announces a finished scan. The counts 1, 2,
    // 3 therefore show that the page is rewritten before the announcement, and that the failed
    // second scan gets its row as well.
    struct Watcher : ProgressSink {
        fs::path page;
        std::vector<std::size_t> rows;
        void set_text(const std::string&) override {}
        void scan_finished(std::size_t, bool) override {
            const std::string html = slurp(page);
            rows.push_back(count(html, "<tr class=\"ok\"") + count(html, "<tr class=\"failed\""));
        }
    } watcher;
    watcher.page = root / "out" / kReportFile;
    run_frame(req, watcher, stages);

    EXPECT_EQ(watcher.rows, (std::vector<std::size_t>{1, 2, 3}));
    const std::string html = slurp(root / "out" / kReportFile);
    EXPECT_NE(html.find("finished"), std::string::npos);
    EXPECT_NE(html.find("1 failed"), std::string::npos);
    EXPECT_NE(html.find("<pre>broken &lt;b&gt;&amp;&quot;x&quot;</pre>"), std::string::npos);
    EXPECT_EQ(html.find(kOddName), std::string::npos);
    expect_links_resolve(html, root / "out");
    EXPECT_NE(html.find("href=\"north/error_"), std::string::npos) << "error file link";
    EXPECT_NE(html.find("href=\"summary.csv\""), std::string::npos);
    EXPECT_EQ(html.find(".part"), std::string::npos);

    // Two rows of four thumbnails, none for the failed scan, at most 256 px.
    std::vector<std::string> thumbs;
    for (const auto& e : fs::directory_iterator(root / "out" / kReportThumbnailFolder)) {
        thumbs.push_back(e.path().filename().string());
        const auto png = lsc::testing::read_png(e.path().string());
        ASSERT_TRUE(png.ok) << e.path();
        EXPECT_EQ(png.width, 256u);
        EXPECT_EQ(png.height, 128u);
    }
    // A directory iterator gives its entries in no fixed order, so the names are sorted before
    // they are compared with the list.
    std::sort(thumbs.begin(), thumbs.end());
    // The leading number is the scan's place in the run, counted from 1. The failed scan keeps
    // number 2 but leaves no files, hence the jump from 0001 to 0003.
    EXPECT_EQ(thumbs, (std::vector<std::string>{
                          "0001_blended_object_level.png", "0001_blended_texture_level.png",
                          "0001_depth.png", "0001_normal.png", "0003_blended_object_level.png",
                          "0003_blended_texture_level.png", "0003_depth.png", "0003_normal.png"}));
    for (const auto& e : fs::recursive_directory_iterator(root / "out")) {
        EXPECT_NE(e.path().extension(), ".part") << e.path();  // no staging file left
    }
}

TEST_F(ReportFrameTest, GreyOnlyRunLinksTheGreyBlendsOfItsImageType) {
    // A type other than the default, together with the grey suffix, makes a link built from fixed
    // names point to a file that does not exist, which the link check reports.
    req.img_type = "jpg";
    req.export_rgb = false;
    NullProgress quiet;
    run_frame(req, quiet, stages);
    const std::string html = slurp(root / "out" / kReportFile);
    expect_links_resolve(html, root / "out");
    // Two good scans with four pictures each; the failed one adds none.
    EXPECT_EQ(count(html, "<img "), 8u);
    EXPECT_NE(html.find("href=\"rock1/blended_maps/rock1_blended_map_object_level_grey.jpg\""),
              std::string::npos);
}

// With the relief maps the composite is one more column; without, the page
// has no such column.
TEST_F(ReportFrameTest, ReliefRunShowsTheCompositeAsOneMoreColumn) {
    NullProgress quiet;
    run_frame(req, quiet, stages);
    std::string html = slurp(root / "out" / kReportFile);
    EXPECT_EQ(html.find("Relief composite"), std::string::npos);

    // Emptied between the two runs, so that pictures or thumbnails of the first cannot satisfy the
    // checks on the second.
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    req.relief = true;
    run_frame(req, quiet, stages);
    html = slurp(root / "out" / kReportFile);
    expect_links_resolve(html, root / "out");
    EXPECT_NE(html.find("<th>Relief composite</th>"), std::string::npos);
    EXPECT_EQ(count(html, "<img "), 10u);  // two scans of five pictures
    EXPECT_NE(html.find("href=\"rock1/relief_maps/rock1_relief_composite.png\""),
              std::string::npos);
    // The failure cell spans the picture columns, so it has to widen from four to five when the
    // composite is added.
    EXPECT_NE(html.find("colspan=\"5\">Failed"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "out" / kReportThumbnailFolder / "0001_relief_composite.png"));
}

TEST_F(ReportFrameTest, TasksSharingTheOutputFolderKeepTheirOwnPagesAndThumbnails) {
    NullProgress quiet;
    // Copied before req is changed, so both requests start from the full list of three. The first
    // then keeps rock1 alone, and the second drops it and keeps the other two.
    RunRequest second = req;
    req.task_tag = "part_1_of_2";
    req.files.resize(1);
    second.task_tag = "part_2_of_2";
    second.files.erase(second.files.begin());
    run_frame(req, quiet, stages);
    run_frame(second, quiet, stages);
    EXPECT_FALSE(fs::exists(root / "out" / kReportFile));
    const std::string first_html = slurp(root / "out" / "report_part_1_of_2.html");
    const std::string second_html = slurp(root / "out" / "report_part_2_of_2.html");
    EXPECT_EQ(count(first_html, "<tr class="), 1u);
    EXPECT_EQ(count(second_html, "<tr class="), 2u);
    expect_links_resolve(first_html, root / "out");
    expect_links_resolve(second_html, root / "out");
    EXPECT_TRUE(fs::exists(root / "out" / kReportThumbnailFolder / "part_1_of_2_0001_depth.png"));
    // Numbers restart in each task: rock3 is third in the full list but second here, so its
    // thumbnail is 0002. The tag in front keeps equal numbers of different tasks apart in the
    // shared thumbnail folder.
    EXPECT_TRUE(fs::exists(root / "out" / kReportThumbnailFolder / "part_2_of_2_0002_depth.png"));
}

TEST_F(ReportFrameTest, RunThatCannotWriteItsSummarySaysItStopped) {
    // The folder "missing" is not created, so the summary cannot be written there. Unlike a broken
    // scan, this ends the run with an exception, yet the page must still get its last state and
    // stop reloading itself.
    req.meta_data_path = (root / "missing" / "summary.csv").string();
    NullProgress quiet;
    EXPECT_THROW(run_frame(req, quiet, stages), std::runtime_error);
    const std::string html = slurp(root / "out" / kReportFile);
    EXPECT_NE(html.find("stopped before the end"), std::string::npos);
    EXPECT_EQ(html.find("http-equiv"), std::string::npos);
}

TEST_F(ReportFrameTest, UnwritableReportDoesNotCostTheRun) {
    fs::create_directories(root / "out" / kReportFile);  // a folder where the page goes
    NullProgress quiet;
    // An exception here would fail the test, so the run must get past the page it cannot write.
    // The summary and the pictures are then checked as the results that still have to exist.
    run_frame(req, quiet, stages);
    EXPECT_TRUE(fs::is_regular_file(req.meta_data_path));
    EXPECT_TRUE(fs::is_regular_file(root / "out/rock1/rock1_depth_map.png"));
}

// A real Meshlight run over a small folder with one broken scan whose name holds
// HTML's special characters, the output folder inside the input folder.
class ReportRealRun : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one real run and must leave its output
    // unchanged. The process id in the folder name keeps test processes running at the same time
    // apart.
    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("lsc_report_run_" + std::to_string(::getpid()));
        fs::remove_all(root);
        const fs::path in = root / "in";
        fs::create_directories(in / "north");
        const fs::path mesh = fs::path(LSC_SHARED_FIXTURES_DIR) / "synthetic" / "mesh_20k.ply";
        fs::copy_file(mesh, in / "rock1.ply");
        fs::copy_file(mesh, in / "north" / "rock3.ply");
        // The cut keeps the PLY header with its full vertex and face counts but only the first few
        // vertices, so the reader runs out of data and the scan fails.
        const std::string head = slurp(mesh).substr(0, 3000);  // header and a few vertices
        std::ofstream(in / (kOddName + ".ply"), std::ios::binary) << head;

        RunRequest& r = request();
        r.data_path = in.string() + "/";
        r.save_path = (in / "typed_out").string() + "/";
        r.meta_data_path = r.save_path + "summary_test.csv";
        r.auto_rotate = true;
        r.files = discover_scans(Tool::Meshlight, r.data_path, r.save_path);
        NullProgress quiet;
        meshlight::start_ml(r, quiet);
    }
    static void TearDownTestSuite() { fs::remove_all(root); }

    // A function-local static is built on first use and then shared, so the tests see the request,
    // with its paths and scan list, just as the suite's set-up left it.
    static RunRequest& request() {
        static RunRequest r;
        return r;
    }
    static fs::path out() { return fs::path(request().save_path); }

    static fs::path root;
};
fs::path ReportRealRun::root;

TEST_F(ReportRealRun, LinksResolveAndALaterRunTakesNothingFromTheReport) {
    ASSERT_EQ(request().files.size(), 3u);
    const std::string html = slurp(out() / kReportFile);
    expect_links_resolve(html, out());
    EXPECT_EQ(count(html, "<img "), 8u);
    std::size_t thumbs = 0;
    for (const auto& e : fs::directory_iterator(out() / kReportThumbnailFolder)) {
        const auto png = lsc::testing::read_png(e.path().string());
        ASSERT_TRUE(png.ok) << e.path();
        EXPECT_LE(std::max(png.width, png.height), 256u);
        ++thumbs;
    }
    EXPECT_EQ(thumbs, 8u);

    // A later run over the same input folder (the output folder is a typed one
    // inside it, so it is walked) finds the same scans and nothing else.
    const auto again = discover_scans(Tool::Meshlight, request().data_path, "/elsewhere/");
    // Stops the test on a different count, which keeps the index into both lists valid below.
    // Equal read paths at equal positions also show that the order of discovery is repeatable.
    ASSERT_EQ(again.size(), request().files.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].read_path, request().files[i].read_path);
    }
}

namespace {

// Searches the PATH folders in order and returns the first executable match, trying "chromium"
// before "chromium-browser" in each. An unset PATH is treated as empty. The empty result tells the
// caller to skip its test.
std::string find_chromium() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path p = fs::path(dir) / name;
            if (::access(p.c_str(), X_OK) == 0) return p.string();
        }
    }
    return "";
}


// A page that opens the report in a frame, waits for its pictures, reads it
// through the DOM, uses its sorting and filter, and writes what it found as
// "key=value" lines (values percent-encoded) into its own DOM.
const char* kCheckPage = R"HTML(<!DOCTYPE html><html><body><pre id="result">pending</pre>
<iframe id="f" src="REPORT" style="width:1400px;height:20000px"></iframe>
<script>
var lines = [];
function put(k, v) { lines.push(k + '=' + encodeURIComponent(String(v))); }
document.getElementById('f').addEventListener('load', function () {
  var w = this.contentWindow, d = this.contentDocument;
  function visible() {
    var n = [];
    d.querySelectorAll('#scans tbody tr').forEach(function (r) {
      if (w.getComputedStyle(r).display !== 'none') n.push(r.querySelector('.scan b').textContent);
    });
    return n.join('|');
  }
  function check() {
    var imgs = d.images, pending = 0, broken = 0;
    for (var i = 0; i < imgs.length; i++) {
      if (!imgs[i].complete) pending++;
      else if (imgs[i].naturalWidth === 0) broken++;
    }
    if (pending) { setTimeout(check, 50); return; }
    put('images', imgs.length);
    put('broken', broken);
    put('rows', d.querySelectorAll('#scans tbody tr').length);
    put('names', visible());
    put('markup_in_names', d.querySelectorAll('.scan b b, .scan small b').length);
    d.querySelectorAll('td.error pre').forEach(function (p) { put('error', p.textContent); });
    var heads = d.querySelectorAll('#scans th');
    for (var i = 0; i < heads.length; i++) {
      if (heads[i].textContent === 'Scan') { heads[i].click(); heads[i].click(); }
    }
    put('sorted_desc', visible());
    d.getElementById('failed-only').click();
    put('failed_only', visible());
    document.getElementById('result').textContent = lines.join('\n');
  }
  check();
});
</script></body></html>
)HTML";

}  // namespace

// Loads the report through the check page, lets that page's script do the looking and clicking,
// and reads the findings back from the dumped DOM. A second browser start then takes a screenshot,
// to show that the pictures are really drawn.
TEST_F(ReportRealRun, OpensInAHeadlessBrowser) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

    std::string check = kCheckPage;
    // The path is relative to the check page, which is written to the root folder, two levels
    // above the report.
    check.replace(check.find("REPORT"), 6, "in/typed_out/report.html");
    std::ofstream(root / "check.html") << check;
    // The time limit ends a browser that hangs, and the command then returns a non-zero status.
    // The browser's profile lies in the test's own folder, so it is deleted with it and the user's
    // profile is left alone.
    const std::string common = "timeout 120 '" + chromium +
                               "' --headless --no-sandbox --disable-gpu --hide-scrollbars"
                               " --user-data-dir='" + (root / "profile").string() + "'";
    const fs::path dom = root / "dom.html";
    // File access has to be allowed because a browser otherwise treats local files as separate
    // origins, and the script could not reach into the frame. The virtual time budget gives the
    // script's 50 ms polling time to finish before the DOM is dumped.
    const std::string dump = common +
                             " --allow-file-access-from-files --virtual-time-budget=20000"
                             " --dump-dom 'file://" + (root / "check.html").string() + "' > '" +
                             dom.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(dump.c_str()), 0) << dump;

    std::map<std::string, std::vector<std::string>> found;
    const std::string text = slurp(dom);
    const auto start = text.find("<pre id=\"result\">");
    ASSERT_NE(start, std::string::npos) << text;
    // 17 is the length of the opening tag searched for above. It is added to reach the text and
    // subtracted again from its length.
    std::stringstream result(text.substr(start + 17, text.find("</pre>", start) - start - 17));
    for (std::string line; std::getline(result, line);) {
        const auto eq = line.find('=');
        // Values are percent-encoded, so the first '=' is the separator and a value cannot break
        // the line. A key may occur more than once, as "error" does for every failed row, hence a
        // list per key.
        if (eq != std::string::npos) found[line.substr(0, eq)].push_back(percent_decoded(line.substr(eq + 1)));
    }
    // If the script did not finish, the text is still "pending", which has no '=' and leaves the
    // map empty.
    ASSERT_FALSE(found.empty()) << text;
    using V = std::vector<std::string>;
    EXPECT_EQ(found["images"], V{"8"});
    EXPECT_EQ(found["broken"], V{"0"});
    EXPECT_EQ(found["rows"], V{"3"});
    // Summary order (the folder's own files, then its sub-folder); the odd name
    // shows as text, not as markup.
    std::string summary_order;
    // Joins the ids with '|', as the script's visible() does, so the two strings can be compared
    // directly.
    for (const ScanJob& job : request().files) summary_order += (summary_order.empty() ? "" : "|") + job.scan_id;
    EXPECT_EQ(found["names"], V{summary_order});
    EXPECT_NE(summary_order.find(kOddName), std::string::npos);
    EXPECT_EQ(summary_order.substr(summary_order.size() - 5), "rock3");
    EXPECT_EQ(found["markup_in_names"], V{"0"});
    ASSERT_EQ(found["error"].size(), 1u);
    EXPECT_NE(found["error"][0].find(kOddName + ".ply"), std::string::npos) << found["error"][0];
    // The script clicks the Scan heading twice, and the second click reverses the order. The odd
    // name comes last because '<' sorts before letters.
    EXPECT_EQ(found["sorted_desc"], V{"rock3|rock1|" + kOddName});
    EXPECT_EQ(found["failed_only"], V{kOddName});

    // A screenshot of the page, kept in the build tree for a look.
    const fs::path shot = fs::path(LSC_BINARY_DIR) / "report_screenshot.png";
    // An old picture from an earlier build must go first, or it could pass for the new one if the
    // browser wrote nothing.
    fs::remove(shot);
    const std::string take = common + " --window-size=1400,800 --screenshot='" + shot.string() +
                             "' 'file://" + (out() / kReportFile).string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(take.c_str()), 0) << take;
    const auto png = lsc::testing::read_png(shot.string());
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 1400u);
    EXPECT_EQ(png.height, 800u);
    // The thumbnails are drawn: the shot of this page holds some 36 000 colours,
    // far more than text on flat colours gives.
    std::set<std::uint32_t> colours;
    // Steps by the number of channels, so that a fourth one such as alpha is passed over and only
    // the first three count.
    const std::size_t n = png.channels;
    for (std::size_t i = 0; i + 2 < png.pixels.size(); i += n) {
        // Packs three bytes into one number, so equal colours fall together in the set: 255, 128,
        // 0 becomes 0xFF8000.
        colours.insert(png.pixels[i] << 16 | png.pixels[i + 1] << 8 | png.pixels[i + 2]);
    }
    EXPECT_GT(colours.size(), 10000u);
}
