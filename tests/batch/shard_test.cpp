// Sharded runs: the split of the scans over N tasks, the tasks' part files and
// error files, and the merge of the parts into the run summary, driven with
// stand-in stage sequences over small input trees.
#include "batch/shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "batch/frame.h"
#include "batch/report.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using namespace lsc;

namespace {

// Reads the whole file in binary mode, so line ends arrive unchanged and text comparisons are byte
// for byte. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates the parent folders first, so one call can place a file such as north/deep/n2.obj in an
// empty tree. An existing file is overwritten, and the temporary stream closes at the end of the
// statement, so the next read sees the full text.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Ends every entry with a newline, so one find() covers a whole problem list and a failed check
// can print it.
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + "\n";
    return out;
}

// Builds a job for paths that need not exist, as assign_parts is handed the sizes separately. The
// folder is empty or ends in "/", and the id runs to the first dot: ("x/", "rock.stl") gives id
// "rock", read path "/in/x/rock.stl" and output folder "/out/x/".
ScanJob job(const std::string& folder, const std::string& name) {
    return {name.substr(0, name.find('.')), "/in/" + folder + name, "/out/" + folder};
}

// Records a few columns (the file size tells scans apart); scans whose id
// starts with "bad" fail half-way.
void stand_in_stages(ScanContext& ctx) {
    ctx.stage("Reading mesh");
    ctx.record("mesh_n_vertices",
               static_cast<std::int64_t>(fs::file_size(fs::path(ctx.job().read_path))));
    ctx.record("mesh_edge_resolution", 0.25);
    // Throwing after two recorded columns leaves a failed scan with some values set and img_width
    // never recorded, so the summaries under comparison include a partly filled row.
    if (ctx.job().scan_id.rfind("bad", 0) == 0) throw std::runtime_error("truncated file");
    ctx.record("img_width", std::int64_t{7});
}

// The summary without its proc_time column (the one value that differs between runs).
std::string without_times(const std::string& csv) {
    const auto records = split_csv(csv);
    const auto& head = records.at(0).fields;
    // If the header has no proc_time, find() returns the end and col equals the header's length,
    // so no field of a row that long is dropped.
    const auto col = std::find(head.begin(), head.end(), "proc_time") - head.begin();
    std::string out;
    for (const auto& r : records) {
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            // The index is cast because col is a signed difference. The "|" after each field keeps
            // empty fields visible, so a value that moved to the next column still shows as a
            // difference.
            if (static_cast<std::ptrdiff_t>(i) != col) out += r.fields[i] + "|";
        }
        out += "\n";
    }
    return out;
}

class ShardRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = lsc::testing_support::fresh_test_dir("lsc_shard");
        // Sizes chosen so the three parts get different mixes; rock.ply and
        // rock.obj share one scan folder; bad1 fails.
        for (const auto& [name, size] :
             std::vector<std::pair<std::string, std::size_t>>{{"big.ply", 900000},
                                                              {"rock.ply", 200000},
                                                              {"rock.obj", 150000},
                                                              {"north/bad1.stl", 10},
                                                              {"north/n1.ply", 300000},
                                                              {"north/deep/n2.obj", 250000},
                                                              {"south/s1.stl", 400000},
                                                              {"notes.txt", 5}}) {
            // The content is only filler, since the stages read nothing but the size. That size
            // lands in mesh_n_vertices, which is how rows of rock.ply and rock.obj differ although
            // both have the id "rock".
            spit(root / "in" / name, std::string(size, 'x'));
        }
    }
    void TearDown() override { fs::remove_all(root); }

    // With discover false the file list stays empty, for tests that fill in their own jobs.
    RunRequest request(const std::string& out, bool discover = true) const {
        RunRequest r;
        r.tool = Tool::Meshlight;
        r.data_path = (root / "in").string() + "/";
        // The trailing slash matters because file names are appended to save_path by plain
        // concatenation, as in the next line.
        r.save_path = (root / out).string() + "/";
        r.meta_data_path = r.save_path + "summary_261216101500.csv";
        if (discover) r.files = discover_scans(r.tool, r.data_path, r.save_path);
        return r;
    }

    // Task k of n into "out"; returns the scan ids of its share.
    std::vector<std::string> run_task(int k, int n, const std::string& started, RunRequest r = {}) {
        // An empty data_path marks the default argument. The request is then built here, so the
        // input tree is listed again on every call and a file added between two tasks is seen by
        // the later one.
        if (r.data_path.empty()) r = request("out");
        // Changes r in place: afterwards r.files holds this task's share only and meta_data_path
        // names its part summary. It has to come before run_frame, which works from both.
        prepare_shard(r, {k, n}, started);
        NullProgress sink;
        run_frame(r, sink, stand_in_stages);
        std::vector<std::string> ids;
        for (const auto& j : r.files) ids.push_back(j.scan_id);
        return ids;
    }

    // Gives the reference text for merge tests. It writes to "single", so none of its files are
    // among those that merge_parts finds in "out".
    std::string single_run() const {
        RunRequest r = request("single");
        NullProgress sink;
        run_frame(r, sink, stand_in_stages);
        return slurp(r.meta_data_path);
    }

    // Lists finished run summaries only, leaving out the tasks' part files. Directory order is
    // unspecified, so callers compare against at most one name. The "out" folder must exist, or
    // the iterator throws.
    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root / "out")) {
            const std::string name = e.path().filename().string();
            if (name.rfind("summary_", 0) == 0 && name.find("_part_") == std::string::npos) {
                out.push_back(name);
            }
        }
        return out;
    }

    fs::path root;
};

}  // namespace

TEST(ShardSpec, ParsesKOfNAndRefusesEverythingElse) {
    EXPECT_EQ(parse_shard("1/1"), (Shard{1, 1}));
    EXPECT_EQ(parse_shard("3/3"), (Shard{3, 3}));
    EXPECT_EQ(parse_shard(" 2 / 12 "), (Shard{2, 12}));
    // Covers k outside 1..n, n below 1, missing or extra numbers, fractions and trailing text.
    // Spaces around the numbers are accepted, as the check above shows.
    for (const char* bad :
         {"", "3", "0/3", "4/3", "-1/3", "1/0", "1/-2", "a/b", "1/2/3", "1.0/2", "2/3x", "/3"}) {
        EXPECT_THROW(parse_shard(bad), ShardError) << "\"" << bad << "\"";
    }
    EXPECT_EQ(shard_tag({2, 3}), "part_2_of_3");
    // The file names start with a stem that depends on the tool, while the part tag has the same
    // form for both.
    EXPECT_EQ(part_summary_name(Tool::Meshlight, {2, 3}), "summary_part_2_of_3.csv");
    EXPECT_EQ(part_plan_name(Tool::Cloudlight, {1, 4}), "pcd_output_summary_part_1_of_4.plan");
}

TEST(AssignParts, OneLargeScanBesideManySmallOnesBalancesBySize) {
    std::vector<ScanJob> jobs{job("", "huge.ply")};
    std::vector<std::uintmax_t> sizes{4'000'000'000};
    for (int i = 0; i < 1000; ++i) {
        jobs.push_back(job("small/", std::to_string(i) + ".ply"));
        sizes.push_back(1'000'000);
    }
    const auto parts = assign_parts(jobs, sizes, 2);
    // The 4 GB scan is a task of its own; the thousand small ones (1 GB) the other.
    EXPECT_EQ(std::count(parts.begin(), parts.end(), parts[0]), 1);
    // parts[i] is the task number of jobs[i]. Together with the count above, this puts all
    // thousand small scans in the one remaining task.
    EXPECT_TRUE(std::all_of(parts.begin() + 1, parts.end(), [&](int p) { return p != parts[0]; }));

    // With more tasks the small scans spread evenly over the ones left.
    const auto four = assign_parts(jobs, sizes, 4);
    std::map<int, int> count;
    // Starts at 1 to leave out the huge scan. A thousand scans over three tasks is 334, 333 and
    // 333, hence the tolerance of 1 around 333.
    for (std::size_t i = 1; i < four.size(); ++i) ++count[four[i]];
    EXPECT_EQ(count.size(), 3u);
    for (const auto& [part, n] : count) EXPECT_NEAR(n, 333, 1) << "part " << part;
}

TEST(AssignParts, SameSplitWhateverTheListingOrderAndCloseToEven) {
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 gen(7);
    std::uniform_int_distribution<std::uintmax_t> size(0, 50'000'000);
    std::vector<ScanJob> jobs;
    std::vector<std::uintmax_t> sizes;
    for (int i = 0; i < 300; ++i) {
        jobs.push_back(job(std::to_string(i % 17) + "/", std::to_string(i) + ".ply"));
        // Every fiftieth scan is empty, six in all, so their only weight is kScanBaseWeight.
        sizes.push_back(i % 50 == 0 ? 0 : size(gen));
    }
    // Equal sizes must not make the split depend on the order either.
    sizes[10] = sizes[11] = sizes[12] = 1234;

    const int n = 7;
    const auto parts = assign_parts(jobs, sizes, n);
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), gen);
    std::vector<ScanJob> shuffled;
    std::vector<std::uintmax_t> shuffled_sizes;
    // Applies one permutation to both lists, so each job keeps its size. If order[0] is 42,
    // shuffled[0] is jobs[42], and again[0] must equal parts[42].
    for (std::size_t i : order) {
        shuffled.push_back(jobs[i]);
        shuffled_sizes.push_back(sizes[i]);
    }
    const auto again = assign_parts(shuffled, shuffled_sizes, n);
    for (std::size_t j = 0; j < order.size(); ++j) {
        EXPECT_EQ(again[j], parts[order[j]]) << jobs[order[j]].read_path;
    }

    // Largest-first placement: the parts differ by at most one scan's weight.
    std::vector<std::uintmax_t> load(n + 1, 0);
    std::uintmax_t heaviest = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // These asserts stop the test before a task number outside 1..n could index past the end
        // of load.
        ASSERT_GE(parts[i], 1);
        ASSERT_LE(parts[i], n);
        // load is indexed by the task number, which starts at 1. It therefore has n + 1 slots and
        // slot 0 stays unused.
        load[parts[i]] += sizes[i] + kScanBaseWeight;
        heaviest = std::max(heaviest, sizes[i] + kScanBaseWeight);
    }
    // Skips slot 0, whose constant zero would otherwise be taken for the lightest task.
    const auto [lo, hi] = std::minmax_element(load.begin() + 1, load.end());
    // The bound follows when each scan goes to the task that is lightest at that moment: the last
    // scan put on the fullest task found it no heavier than any other, so the gap cannot exceed
    // that scan's weight.
    EXPECT_LE(*hi - *lo, heaviest);
}

TEST(AssignParts, ScansSharingAScanFolderStayTogether) {
    // rock.ply and rock.obj write into one folder: two tasks must never both do so.
    const std::vector<ScanJob> jobs{job("", "rock.ply"), job("", "a.ply"), job("", "rock.obj"),
                                    job("x/", "rock.stl"), job("", "b.ply")};
    // Equal sizes leave the shared folder as the only reason for rock.ply and rock.obj to end up
    // in the same task.
    const std::vector<std::uintmax_t> sizes{100, 100, 100, 100, 100};
    // Starts at 2 because with one task everything is together anyway.
    for (int n = 2; n <= 5; ++n) {
        const auto parts = assign_parts(jobs, sizes, n);
        EXPECT_EQ(parts[0], parts[2]) << n << " parts";
    }
    // More tasks than scans: the spare tasks get nothing, every scan one task.
    const auto parts = assign_parts(jobs, sizes, 9);
    // The five scans form four groups: the rock pair, a, b, and x/rock, which has the same id but
    // another folder. Nine tasks therefore leave five without work.
    EXPECT_EQ(std::set<int>(parts.begin(), parts.end()).size(), 4u);
}

TEST_F(ShardRun, TasksCoverEveryScanOnceAndTheMergeEqualsASingleRun) {
    const std::string single = single_run();
    std::vector<std::string> all;
    // The tasks run out of order and the one with the earliest stamp runs second, so the summary's
    // name cannot simply come from whichever task ran first.
    for (int k : {3, 1, 2}) {
        const auto ids = run_task(k, 3, k == 1 ? "261216101500" : "261216101503");
        EXPECT_FALSE(ids.empty()) << "part " << k;
        all.insert(all.end(), ids.begin(), ids.end());
    }
    // Shares arrive in task order, so they are sorted before the comparison. "rock" is expected
    // twice because two input files carry that id.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"bad1", "big", "n1", "n2", "rock", "rock", "s1"}));

    const MergeResult r = merge_parts((root / "out").string());
    ASSERT_TRUE(r.ok) << joined(r.problems);
    // The failed scan bad1 has a row too, so all seven scans count.
    EXPECT_EQ(r.rows, 7u);
    // The summary's name carries the stamp of the earliest task, like a single run's.
    EXPECT_EQ(r.summary_path, (root / "out" / "summary_261216101500.csv").string());
    // The comparison keeps row order, so the merge must also restore the order of the single run,
    // not just its set of rows.
    EXPECT_EQ(without_times(slurp(r.summary_path)), without_times(single));
    EXPECT_EQ(summaries(), std::vector<std::string>{"summary_261216101500.csv"});

    // Merging again gives the same file, not a second one.
    ASSERT_TRUE(merge_parts((root / "out").string()).ok);
    EXPECT_EQ(summaries(), std::vector<std::string>{"summary_261216101500.csv"});
}

TEST_F(ShardRun, MoreTasksThanScansLeaveEmptyPartsThatMergeToo) {
    std::size_t scans = 0;
    // The two rock files share a task, so at most six of the nine tasks have work and at least
    // three write a part without rows.
    for (int k = 1; k <= 9; ++k) scans += run_task(k, 9, "261216101500").size();
    EXPECT_EQ(scans, 7u);
    const MergeResult r = merge_parts((root / "out").string());
    ASSERT_TRUE(r.ok) << joined(r.problems);
    EXPECT_EQ(without_times(slurp(r.summary_path)), without_times(single_run()));
}

TEST_F(ShardRun, MissingPartIsRefusedNamingItsScansUntilTheTaskRunsAgain) {
    struct Case {
        const char* what;
        bool remove_plan;  // the task never started, or started and stopped early
        const char* says;
    };
    for (const Case& c : {Case{"stopped early", false, "part 2 of 3 has not finished"},
                          Case{"never started", true, "part 2 of 3 never started"}}) {
        SCOPED_TRACE(c.what);
        // Clears the plans and parts of the previous case, which would otherwise make the next one
        // start from a finished run.
        fs::remove_all(root / "out");
        run_task(1, 3, "261216101500");
        const auto second = run_task(2, 3, "261216101500");
        run_task(3, 3, "261216101500");
        // A plan without its summary stands for a task that stopped early. With the plan removed
        // as well, no trace of the task's start is left.
        fs::remove(root / "out" / "summary_part_2_of_3.csv");
        if (c.remove_plan) fs::remove(root / "out" / "summary_part_2_of_3.plan");
        // A summary from an earlier merge must survive a refused one.
        spit(root / "out" / "summary_261216101500.csv", "earlier\n");

        const MergeResult refused = merge_parts((root / "out").string());
        ASSERT_FALSE(refused.ok);
        const std::string text = joined(refused.problems);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // The scans must be named even when the task's own plan is gone. merge_parts receives only
        // the output folder, so the names have to come from what the other tasks left there.
        for (const auto& id : second) EXPECT_NE(text.find(id + " ("), std::string::npos) << text;
        EXPECT_EQ(slurp(root / "out" / "summary_261216101500.csv"), "earlier\n");

        // The repeated task has a later stamp than its siblings, which must not keep the parts
        // from merging.
        run_task(2, 3, "261216101700");
        const MergeResult merged = merge_parts((root / "out").string());
        ASSERT_TRUE(merged.ok) << joined(merged.problems);
        EXPECT_EQ(merged.rows, 7u);
    }
}

TEST_F(ShardRun, PartsThatMissRepeatOrSwapScansAreRefused) {
    for (int k = 1; k <= 2; ++k) run_task(k, 2, "261216101500");
    const fs::path part = root / "out" / "summary_part_1_of_2.csv";
    const std::string good = slurp(part);
    auto records = split_csv(good);
    // With two rows or more, the first and last rows are different records, so dropping the last
    // one still leaves a part with data.
    ASSERT_GE(records.size(), 3u) << good;  // header and at least two rows
    const std::string first_id = records[1].fields[0];
    const std::string last_id = records.back().fields[0];

    struct Case {
        const char* what;
        std::string text;
        std::string says;
    };
    std::string dropped, repeated, swapped;
    // Builds the three damaged texts in one pass. raw has no line end, so each record gets its
    // newline back; record 0 is the header and record 1 the row that is doubled or renamed.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i + 1 < records.size()) dropped += records[i].raw + "\n";
        repeated += records[i].raw + "\n";
        if (i == 1) repeated += records[i].raw + "\n";
        // Replaces only the leading id and keeps the rest of the row, relying on the id being the
        // first field and unquoted. The row count stays right, so only a comparison of ids can
        // notice the change.
        swapped +=
            (i == 1 ? "someone_else" + records[i].raw.substr(first_id.size()) : records[i].raw) +
            "\n";
    }
    const Case cases[] = {
        {"last row lost", dropped, "lacks the rows of 1 of its"},
        {"row repeated", repeated, "repeats scans"},
        {"other scan", swapped, "\"someone_else\" where " + first_id},
        {"not a summary", "a,b\n1,2\n", "column names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the part summary is replaced; its plan stays, so the merge still knows which scans
        // the part should hold.
        spit(part, c.text);
        const MergeResult r = merge_parts((root / "out").string());
        ASSERT_FALSE(r.ok);
        EXPECT_NE(joined(r.problems).find(c.says), std::string::npos) << joined(r.problems);
        EXPECT_TRUE(summaries().empty());
    }
    // Writes the shortened part again, since the loop left another text there, to check that the
    // lost scan is named as well as counted.
    spit(part, dropped);
    EXPECT_NE(joined(merge_parts((root / "out").string()).problems).find(last_id + " ("),
              std::string::npos);
}

TEST_F(ShardRun, PartsOfDifferentRunsAreNotMerged) {
    // Task 2 with another setting.
    run_task(1, 2, "261216101500");
    RunRequest other = request("out");
    // The scan list is the same as task 1's, so this setting is the only difference the merge can
    // report.
    other.clean_noise = true;
    run_task(2, 2, "261216101500", other);
    MergeResult r = merge_parts((root / "out").string());
    ASSERT_FALSE(r.ok);
    EXPECT_NE(joined(r.problems)
                  .find("settings differ: clean_noise False in part 1, "
                        "clean_noise True in part 2"),
              std::string::npos)
        << joined(r.problems);

    // Task 2 after a new scan arrived.
    spit(root / "in" / "late.ply", "xx");
    // Runs task 2 again with default settings, which removes the first mismatch. Its new listing
    // includes late.ply, so it plans from eight scans while task 1 planned from seven.
    run_task(2, 2, "261216101500");
    r = merge_parts((root / "out").string());
    ASSERT_FALSE(r.ok);
    EXPECT_NE(joined(r.problems).find("found different scans (7 in part 1, 8 in part 2)"),
              std::string::npos)
        << joined(r.problems);

    // Parts of a 3-task run beside those of the 2-task run.
    fs::remove(root / "in" / "late.ply");
    // Brings task 2 back to the same seven scans, so the stray part of the three-task run is the
    // only conflict left.
    run_task(2, 2, "261216101500");
    run_task(3, 3, "261216101500");
    r = merge_parts((root / "out").string());
    ASSERT_FALSE(r.ok);
    const std::string text = joined(r.problems);
    EXPECT_NE(text.find("summary_part_*_of_2 (parts 1 2)"), std::string::npos) << text;
    EXPECT_NE(text.find("summary_part_*_of_3 (part 3)"), std::string::npos) << text;
    EXPECT_TRUE(summaries().empty());
}

TEST_F(ShardRun, NothingToMergeIsAnError) {
    fs::create_directories(root / "out");
    EXPECT_FALSE(merge_parts((root / "out").string()).ok);
    // A folder that does not exist must come back as a failed result, not as an exception.
    EXPECT_FALSE(merge_parts((root / "nowhere").string()).ok);
}

TEST_F(ShardRun, ARestartedTaskDropsItsEarlierPartSummary) {
    run_task(1, 2, "261216101500");
    const fs::path part = root / "out" / "summary_part_1_of_2.csv";
    ASSERT_TRUE(fs::exists(part));
    RunRequest r = request("out");
    // No run_frame follows, so this is a task that stopped before its first scan. The old part has
    // to go at this point: if it stayed, a merge could take the earlier attempt's rows for the new
    // one's.
    prepare_shard(r, {1, 2}, "261216101900");  // the task starts again, then stops
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(fs::exists(root / "out" / "summary_part_1_of_2.plan"));
    EXPECT_EQ(r.meta_data_path, (root / "out" / "summary_part_1_of_2.csv").string());
}

TEST_F(ShardRun, TasksFailingInTheSameFolderKeepSeparateErrorFiles) {
    // Two tasks, each failing a scan in the same folder, back to back (within
    // one second as a rule): each report stays whole in its task's own file.
    spit(root / "in" / "bad2.ply", "x");
    spit(root / "in" / "bad3.ply", "x");
    const std::string out = (root / "out").string() + "/";
    NullProgress sink;
    for (const char* id : {"bad2", "bad3"}) {
        RunRequest r = request("out", false);
        r.files = {{id, (root / "in" / (std::string(id) + ".ply")).string(), out}};
        r.meta_data_path = out + id + ".csv";
        // The tag is set by hand because prepare_shard is not used here. It is what separates the
        // two error files when their time stamps are equal.
        r.task_tag = id == std::string("bad2") ? "part_1_of_2" : "part_2_of_2";
        run_frame(r, sink, stand_in_stages);
    }
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(root / "out")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("error_", 0) == 0) files[name] = slurp(e.path());
    }
    ASSERT_EQ(files.size(), 2u);
    for (const auto& [name, text] : files) {
        const bool first = name.find("_part_1_of_2.txt") != std::string::npos;
        EXPECT_TRUE(first || name.find("_part_2_of_2.txt") != std::string::npos) << name;
        // The stamp comes from the clock, so only the name's length can be compared; the stamp in
        // the pattern is an example of the right width.
        EXPECT_EQ(name.size(), std::string("error_261216101500_part_1_of_2.txt").size()) << name;
        EXPECT_NE(text.find(first ? "scan: bad2\n" : "scan: bad3\n"), std::string::npos) << text;
        // Neither report may mention the other task's scan, which would show that the two had
        // written into one file.
        EXPECT_EQ(text.find(first ? "bad3" : "bad2"), std::string::npos) << text;
    }

    // A run on its own keeps the plain name error_<yymmddHHMMSS>.txt.
    RunRequest plain = request("plain", false);
    plain.files = {{"bad2", (root / "in" / "bad2.ply").string(), plain.save_path}};
    run_frame(plain, sink, stand_in_stages);
    int plain_files = 0;
    for (const auto& e : fs::directory_iterator(root / "plain")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("error_", 0) != 0) continue;
        ++plain_files;
        EXPECT_EQ(name.size(), std::string("error_261216101500.txt").size()) << name;
        // Skips the six characters of "error_" and the four of ".txt". What remains is twelve
        // characters, all of which must be digits, so no task tag can be present.
        EXPECT_TRUE(std::all_of(name.begin() + 6, name.end() - 4, ::isdigit)) << name;
    }
    EXPECT_EQ(plain_files, 1);
}

TEST(SplitCsv, QuotedFieldsAndLineEnds) {
    struct Case {
        std::string text;
        std::vector<std::vector<std::string>> fields;
        // The record's text as it stood in the file, quotes included but without the line end,
        // whereas fields holds the unquoted values.
        std::vector<std::string> raw;
    };
    // The cases fix these rules: a trailing comma adds an empty field, so "a,," has three; a
    // doubled quote stands for one; a newline inside quotes does not end the record; "\r\n" counts
    // as one line end; a last line needs none; empty text has no records.
    const Case cases[] = {
        {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, {"a,b", "1,2"}},
        {"a,,\n", {{"a", "", ""}}, {"a,,"}},
        {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}, {"\"x,y\",\"say \"\"hi\"\"\""}},
        {"\"two\nlines\",z\nnext\n", {{"two\nlines", "z"}, {"next"}}, {"\"two\nlines\",z", "next"}},
        {"a\r\nb", {{"a"}, {"b"}}, {"a", "b"}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        const auto records = split_csv(c.text);
        // An assert, because the loop below indexes the expected lists by record number.
        ASSERT_EQ(records.size(), c.fields.size()) << c.text;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].fields, c.fields[i]) << c.text;
            EXPECT_EQ(records[i].raw, c.raw[i]) << c.text;
        }
    }
}

namespace {

// Asks the run to stop once `after` scans have finished.
struct StopAfter : ProgressSink {
    std::size_t after;
    std::size_t seen = 0;
    explicit StopAfter(std::size_t n) : after(n) {}
    void set_text(const std::string&) override {}
    // Ignores both arguments, so failed scans count towards the limit as well.
    void scan_finished(std::size_t, bool) override {
        // Tests for equality, so the stop is requested once and not again for later scans.
        if (++seen == after) request_stop(15);
    }
};

}  // namespace

TEST_F(ShardRun, StoppedTaskResumesAndTheMergeGivesTheRunSummaryAndReport) {
    const std::string single = single_run();
    run_task(1, 2, "261216101500");
    RunRequest second = request("out");
    prepare_shard(second, {2, 2}, "261216101502");
    // One scan finishes before the stop, so a second is needed for anything to be left to resume.
    ASSERT_GE(second.files.size(), 2u);
    StopAfter stop(1);
    EXPECT_THROW(run_frame(second, stop, stand_in_stages), RunStopped);
    // The stop request is not held by the sink, so it has to be cleared before the next run_frame
    // call in this process.
    clear_stop();
    MergeResult r = merge_parts((root / "out").string());
    ASSERT_FALSE(r.ok);
    EXPECT_NE(joined(r.problems).find("part 2 of 2 has not finished"), std::string::npos)
        << joined(r.problems);

    // The task again with --resume: only the scans without a row run.
    RunRequest again = request("out");
    again.resume = true;
    prepare_shard(again, {2, 2}, "261216111111");
    std::vector<std::string> staged;
    NullProgress quiet;
    // Wraps the stages to note which scans really run; a scan skipped by the resume never reaches
    // this function.
    run_frame(again, quiet, [&staged](ScanContext& ctx) {
        staged.push_back(ctx.job().read_path);
        stand_in_stages(ctx);
    });
    EXPECT_EQ(staged.size(), second.files.size() - 1);
    // files[0] finished before the stop and kept its row, so the resumed task must begin with
    // files[1].
    EXPECT_EQ(staged.front(), second.files[1].read_path);

    r = merge_parts((root / "out").string());
    ASSERT_TRUE(r.ok) << joined(r.problems);
    EXPECT_EQ(without_times(slurp(r.summary_path)), without_times(single));

    // The run's page: every scan once, numbered in discovery order, links resolving;
    // the tasks' own pages stay for a later merge.
    ASSERT_EQ(r.report_path, (root / "out" / "report.html").string());
    EXPECT_EQ(r.report_rows_missing, 0u);
    const std::string page = slurp(r.report_path);
    const auto rows = report_page_rows(page);
    const auto records = split_csv(slurp(r.summary_path));
    ASSERT_EQ(rows.size(), 7u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(report_row_attr(rows[i], "n"), std::to_string(i + 1));
        EXPECT_NE(rows[i].find("<td class=\"num\">" + std::to_string(i + 1) + "</td>"),
                  std::string::npos);
        // Record 0 of the summary is the header, so page row i belongs to record i + 1.
        EXPECT_EQ(report_row_attr(rows[i], "scan"), records[i + 1].fields[0]);
    }
    EXPECT_NE(page.find("6 done, 1 failed"), std::string::npos);
    EXPECT_NE(page.find("href=\"summary_261216101500.csv\""), std::string::npos);
    EXPECT_NE(page.find("state-finished"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "out" / "report_part_1_of_2.html"));

    // A task page deleted since: its scans are still listed, by name, and said.
    fs::remove(root / "out" / "report_part_1_of_2.html");
    r = merge_parts((root / "out").string());
    ASSERT_TRUE(r.ok) << joined(r.problems);
    // With task 1's page gone, the missing rows are those of task 1, which is seven less task 2's
    // share. If task 2 had three scans, four would be reported.
    EXPECT_EQ(r.report_rows_missing, 7u - second.files.size());
    EXPECT_EQ(report_page_rows(slurp(r.report_path)).size(), 7u);
}

TEST_F(ShardRun, ResumeWithOtherSettingsOrInputsIsRefused) {
    RunRequest first = request("out");
    // Prepares an unsharded run without running it, which leaves the plan of a stopped run for the
    // cases below to resume.
    const std::string stamp = prepare_run(first, "261216101500");
    EXPECT_EQ(stamp, "261216101500");
    EXPECT_TRUE(fs::exists(root / "out" / "summary.plan"));

    struct Case {
        const char* what;
        std::function<void(RunRequest&)> change;
        const char* says;  // "" = accepted
    };
    // The order matters, as the last two cases change the input tree and nothing restores it
    // between cases. The accepted case has to come first, while the inputs still match the plan.
    const Case cases[] = {
        {"same run", [](RunRequest&) {}, ""},
        {"other setting", [](RunRequest& r) { r.clean_noise = true; }, "clean_noise"},
        {"other output", [this](RunRequest& r) { r.save_path = (root / "elsewhere").string() + "/"; },
         "no stopped run"},
        {"file changed",
         [this](RunRequest& r) {
             spit(root / "in" / "rock.ply", std::string(200001, 'x'));
             // request() listed the scans before the file was rewritten, so the list is made again
             // after the change.
             r.files = discover_scans(r.tool, r.data_path, r.save_path);
         },
         "rock.ply changed since the run started (200000 bytes then, 200001 now)"},
        {"file added",
         [this](RunRequest& r) {
             spit(root / "in" / "south" / "s2.ply", "x");
             r.files = discover_scans(r.tool, r.data_path, r.save_path);
         },
         "other scans"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRequest r = request("out");
        r.resume = true;
        // A name other than the stopped run's, so the accepted case can show that prepare_run
        // replaces it.
        r.meta_data_path = r.save_path + "summary_261216999999.csv";
        c.change(r);
        if (std::string(c.says).empty()) {
            // The result is the stamp of the stopped run, not the one passed in, so a resumed run
            // keeps its identity.
            EXPECT_EQ(prepare_run(r, "261216120000"), "261216101500");
            // A mesh run's summary keeps the stopped run's name.
            EXPECT_EQ(r.meta_data_path, r.save_path + "summary_261216101500.csv");
            continue;
        }
        try {
            prepare_run(r, "261216120000");
            // Reached only when no exception came. Any type other than ResumeError passes the
            // handler and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const ResumeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}
