// The run record (run.json): JSON strings of odd file names, local times with
// their offsets, reading a record back, and the merge of a sharded run's task
// records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "base/version.h"
#include "batch/run_record.h"
#include "las/mini_json.h"

namespace fs = std::filesystem;
using lsc::RunRecord;

// Each text is checked twice, first against the exact JSON bytes and then by parsing those bytes
// back, so a wrong escape can't pass just because the expected text holds the same mistake.
TEST(RunRecordJson, StringsAreEscapedAndAlwaysUtf8) {
    struct Case {
        std::string text, json;
    };
    // The NUL row gives its length, 5, because a std::string built from the bare literal would
    // stop at the zero byte. Its 0x7F must be escaped as well, though JSON itself would allow it
    // raw.
    const Case cases[] = {
        {"/scans/rock 1", "\"/scans/rock 1\""},
        {"say \"hi\" C:\\scans", "\"say \\\"hi\\\" C:\\\\scans\""},
        {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
        {std::string("nul\0x", 5) + "\x01\x1f\x7f", "\"nul\\u0000x\\u0001\\u001f\\u007f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8 (a Latin-1 name, a cut sequence, an overlong
        // slash, a surrogate) become U+FFFD, one per byte.
        {"caf\xE9", "\"caf\xEF\xBF\xBD\""},
        {"cut \xC3", "\"cut \xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lsc::json_string(c.text), c.json) << c.text;
        // An independent reader gets the text back (the valid UTF-8 ones).
        if (c.json.find("\xEF\xBF\xBD") == std::string::npos) {
            EXPECT_EQ(lsc::test::JsonParser(c.json).parse().text, c.text) << c.json;
        }
    }
}

// The same record goes through two readers: the test parser checks the layout of the text, and
// parse_run_record checks that the fields come back unchanged.
TEST(RunRecordJson, RecordReadsBackAsWritten) {
    RunRecord r;
    r.version = lsc::version_text();
    // The settings are JSON text already, so they must appear in the record as a nested object and
    // not as a quoted string. Their line breaks and indentation matter too, since the text read
    // back is compared byte for byte.
    r.settings_json = "{\n    \"tool\": \"mesh\",\n    \"data_path\": \"/x/\\\"odd\\\"\\n/\"\n  }";
    r.started = "2026-12-17T23:50:13+01:00";
    r.input = "/x/\"odd\"\n\\ \xC3\xA9";
    r.scans_done = 41;
    r.scans_failed = 1;
    // An empty finish time is a run that has not ended. It must be written as null, with its key
    // still present, and read back as empty.
    for (const std::string finished : {"", "2026-12-18T00:02:00+01:00"}) {
        r.finished = finished;
        const std::string text = lsc::run_record_json(r);
        const lsc::test::Json j = lsc::test::JsonParser(text).parse();
        // This has to be an ASSERT: the loop below indexes seven members and would run past the
        // end of a shorter list.
        ASSERT_EQ(j.members.size(), 7u) << text;
        const char* keys[] = {"version", "settings", "started", "finished",
                              "input",   "scans_done", "scans_failed"};
        for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(j.members[i].first, keys[i]);
        EXPECT_EQ(j["finished"].is_null(), finished.empty());
        EXPECT_EQ(j["input"].text, r.input);
        EXPECT_EQ(j["settings"]["data_path"].text, "/x/\"odd\"\n/");

        RunRecord back;
        // An empty return value means success; otherwise the text returned is the problem, as the
        // three refusals at the end of this test show.
        ASSERT_EQ(lsc::parse_run_record(text, back), "") << text;
        EXPECT_EQ(back.version, r.version);
        EXPECT_EQ(back.settings_json, r.settings_json);
        EXPECT_EQ(back.started, r.started);
        EXPECT_EQ(back.finished, r.finished);
        EXPECT_EQ(back.input, r.input);
        EXPECT_EQ(back.scans_done, 41u);
        EXPECT_EQ(back.scans_failed, 1u);
    }
    // Three kinds of bad record: a complete object that lacks the other fields, an object cut off
    // after a comma, and text that is not JSON.
    RunRecord back;
    EXPECT_NE(lsc::parse_run_record("{\"version\": \"1\"}", back), "");
    EXPECT_NE(lsc::parse_run_record("{\"version\": \"1\", ", back), "");
    EXPECT_NE(lsc::parse_run_record("not json", back), "");
}

TEST(RunRecordJson, LocalTimesCarryTheirOffset) {
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    const char* old_tz = std::getenv("TZ");
    // A copy is taken because the setenv calls below may invalidate the pointer from getenv. After
    // that old_tz only tells whether TZ was set at all.
    const std::string saved = old_tz ? old_tz : "";
    const auto now = std::chrono::system_clock::now();
    const long long epoch = std::chrono::system_clock::to_time_t(now);
    // POSIX TZ strings count hours west of Greenwich, so IST-5:30 means +05:30 and NST3:30 means
    // -03:30. The CET entry has summer time rules, so its offset depends on the day the test runs.
    for (const char* tz : {"UTC0", "IST-5:30", "NST3:30", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        setenv("TZ", tz, 1);
        tzset();
        const std::string text = lsc::iso_local_time(now);
        EXPECT_TRUE(std::regex_match(text, iso)) << tz << ": " << text;
        long long seconds = 0;
        ASSERT_TRUE(lsc::iso_time_seconds(text, seconds)) << text;
        EXPECT_EQ(seconds, epoch) << tz << ": " << text;
    }
    // A fixed instant pins the exact text: midnight UTC at the epoch is 05:30 on the same day at
    // +05:30.
    setenv("TZ", "IST-5:30", 1);
    tzset();
    EXPECT_EQ(lsc::iso_local_time(std::chrono::system_clock::from_time_t(0)),
              "1970-01-01T05:30:00+05:30");
    // TZ belongs to the whole process, so later tests would see the change. An unset TZ is not the
    // same as an empty one, hence the two branches.
    if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    long long s = 0;
    // The first text has a blank for the T and no offset; the second is right but for one trailing
    // blank, so the whole text has to match.
    EXPECT_FALSE(lsc::iso_time_seconds("2026-12-17 23:50:13", s));
    EXPECT_FALSE(lsc::iso_time_seconds("2026-12-17T23:50:13+01:00 ", s));
}

namespace {

class RecordMergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("lsc_record_merge_" + std::to_string(::getpid()));
        // The name depends only on the process id, so every test of this fixture in one process
        // uses the same folder and must start by emptying it.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Task K of N has ended: its summary part and its record.
    void task(int k, int n, const RunRecord& r, bool with_record = true) {
        const std::string tag = "part_" + std::to_string(k) + "_of_" + std::to_string(n);
        // The merge takes a task as ended when its summary part exists, so this file is written
        // even when the record is left out. The temporary stream closes at the end of the
        // statement, before any merge reads the folder.
        std::ofstream(dir / ("summary_" + tag + ".csv")) << "id\n";
        if (with_record) std::ofstream(dir / lsc::run_record_name(tag)) << lsc::run_record_json(r);
    }
    // Version, settings and input are the same in each record, so records made here belong to one
    // run until a test changes one of them.
    static RunRecord record(const std::string& started, const std::string& finished,
                            std::size_t done, std::size_t failed) {
        RunRecord r;
        r.version = "0.1.0 (git abc1234)";
        r.settings_json = "{\n    \"tool\": \"mesh\"\n  }";
        r.input = "/scans";
        r.started = started;
        r.finished = finished;
        r.scans_done = done;
        r.scans_failed = failed;
        return r;
    }
    static std::string all(const std::vector<std::string>& problems) {
        std::string text;
        for (const auto& p : problems) text += p + "\n";
        return text;
    }
    fs::path dir;
};

}  // namespace

TEST_F(RecordMergeTest, TheRunStartsWithItsFirstTaskAndEndsWithItsLast) {
    // Tasks on hosts in other time zones: compared as instants, not as text.
    task(1, 3, record("2026-12-17T10:00:00+01:00", "2026-12-17T12:00:00+01:00", 4, 1));  // 09:00Z-11:00Z
    task(2, 3, record("2026-12-17T09:30:00+00:00", "2026-12-17T11:30:00+00:00", 5, 0));  // 09:30Z-11:30Z
    task(3, 3, record("2026-12-17T04:10:00-05:00", "2026-12-17T06:20:00-05:00", 3, 2));  // 09:10Z-11:20Z
    // This record has no summary part beside it and is not JSON. Counting or parsing it would
    // change the number of parts or add a problem.
    std::ofstream(dir / lsc::run_record_name("part_1_of_4")) << "left from another run";

    const lsc::RecordMerge m = lsc::merge_run_records(dir.string());
    ASSERT_TRUE(m.problems.empty()) << all(m.problems);
    EXPECT_EQ(m.parts, 3);
    // Compared as text, task 3 would start first (04:10) and task 1 would end last (12:00). As
    // instants, task 1 starts first at 09:00Z and task 2 ends last at 11:30Z, and each time keeps
    // the offset it was written with.
    EXPECT_EQ(m.record.started, "2026-12-17T10:00:00+01:00");
    EXPECT_EQ(m.record.finished, "2026-12-17T11:30:00+00:00");
    // The counts are summed over the tasks: 4 + 5 + 3 done and 1 + 0 + 2 failed.
    EXPECT_EQ(m.record.scans_done, 12u);
    EXPECT_EQ(m.record.scans_failed, 3u);
    EXPECT_EQ(m.record.version, "0.1.0 (git abc1234)");
    EXPECT_EQ(m.record.input, "/scans");
    EXPECT_EQ(m.record.settings_json, "{\n    \"tool\": \"mesh\"\n  }");
}

TEST_F(RecordMergeTest, TasksThatDoNotMakeOneRunAreNamed) {
    struct Case {
        const char* what;
        std::function<void(RunRecord&)> change;
        bool with_record;
        const char* says;
    };
    const Case cases[] = {
        {"other version", [](RunRecord& r) { r.version = "0.1.0 (git fff0000-dirty)"; }, true,
         "part 2 of 2 was made with another version (0.1.0 (git fff0000-dirty)) than "
         "run_part_1_of_2.json (0.1.0 (git abc1234))"},
        {"other input", [](RunRecord& r) { r.input = "/elsewhere"; }, true,
         "part 2 of 2 was made with another input folder"},
        {"other settings", [](RunRecord& r) { r.settings_json = "{\"tool\": \"cloud\"}"; }, true,
         "part 2 of 2 was made with other settings"},
        {"unfinished", [](RunRecord& r) { r.finished.clear(); }, true,
         "part 2 of 2 has not finished: run_part_2_of_2.json has no finish time"},
        {"no record", [](RunRecord&) {}, false,
         "part 2 of 2 has its summary but no run record (run_part_2_of_2.json)"},
    };
    for (const Case& c : cases) {
        // The file names are the same in each case, so without this the "no record" case would
        // find the record of part 2 left by the case before it.
        fs::remove_all(dir);
        fs::create_directories(dir);
        task(1, 2, record("2026-12-17T10:00:00+01:00", "2026-12-17T11:00:00+01:00", 1, 0));
        RunRecord second = record("2026-12-17T10:00:00+01:00", "2026-12-17T11:00:00+01:00", 1, 0);
        c.change(second);
        task(2, 2, second, c.with_record);
        const lsc::RecordMerge m = lsc::merge_run_records(dir.string());
        EXPECT_NE(all(m.problems).find(c.says), std::string::npos)
            << c.what << ":\n" << all(m.problems);
    }
    // A task that has not ended (no summary part) is the summary merge's to report.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Part 1 of 2 is absent altogether, and the merge of the records still has to stay silent
    // about it.
    task(2, 2, record("2026-12-17T10:00:00+01:00", "2026-12-17T11:00:00+01:00", 1, 0));
    EXPECT_TRUE(lsc::merge_run_records(dir.string()).problems.empty());
}
