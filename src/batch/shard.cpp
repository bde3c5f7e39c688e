/*
 * Splits a batch run's scans into weighted parts, records the split in a plan file, and later
 * joins the parts' summaries and report pages into one. Each task computes the split for itself
 * from the whole scan list, writes it to its plan (or, when resuming, checks it against the plan
 * already there) and then cuts the request down to its own share. The merge works from the files
 * alone: it finds the part files by name, checks that their plans describe one run, lines up every
 * row with its planned scan and writes only when no problem was collected. Writer and reader share
 * the plan's line layout and the part file names, so a change to either must be made on both
 * sides.
 */
#include "batch/shard.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <queue>
#include <sstream>
#include <utility>

#include "base/error.h"
#include "base/safe_write.h"
#include "batch/frame.h"
#include "batch/meta_data.h"
#include "batch/report.h"

namespace fs = std::filesystem;

namespace lsc {

namespace {

// First field of a plan's first line. read_plan rejects a file that does not begin with it before
// it looks at anything else.
constexpr const char* kPlanMagic = "lithoscribe shard plan";
// Compared as text for exact equality, so a plan carrying any other version is refused, not read
// in part.
constexpr const char* kPlanVersion = "1";
// Stage of the errors raised while a plan is written or a task is set up.
constexpr const char* kPlanStage = "Saving plan";

// Strips spaces and tabs only; a line break at either end stays. Text made of nothing but blanks
// gives "", which parse_positive then refuses.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The whole trimmed text has to be one number that fits an int: " 3 " gives 3, while "3x", "1.5",
// "+3", "0" and "" return false. `value` may already have been overwritten when the result is
// false ("3x" leaves 3 in it), so callers must look at the result first.
bool parse_positive(const std::string& text, int& value) {
    const std::string t = trimmed(text);
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    return !t.empty() && ec == std::errc() && ptr == end && value >= 1;
}

// Reads in binary, so the bytes arrive unchanged and plan bodies can be compared as they are. An
// empty file succeeds with an empty text, because the state tested is that of the file stream and
// not of the string stream. When the file cannot be opened, `text` keeps what it held.
bool read_file(const fs::path& path, std::string& text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    text = s.str();
    return !f.bad();
}

// The settings that decide a scan's outputs, the folders under the plan's own
// names (previews and the memory budget change no output): tasks with
// different ones do not belong to one run.
std::vector<std::pair<std::string, std::string>> run_settings(const RunRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, cell] : request_settings(r)) {
        if (name == "visualize_steps" || name == "max_memory_bytes") continue;
        // settings_difference compares the values of "input" and "output" as folders, and
        // write_merged_report looks up "input", so these two names must stay the same in all three
        // places.
        const std::string key = name == "data_path"   ? "input"
                                : name == "save_path" ? "output"
                                                      : name;
        out.emplace_back(key, cell_text(cell));
    }
    return out;
}

// One scan of a plan, in discovery order.
struct PlanScan {
    std::string scan_id;
    std::string file;  // relative to the input folder
    // Counted from 1. read_plan lets through only values from 1 to the plan's number of parts,
    // which expected_scans relies on when it uses the part as an index.
    int part = 0;
    std::uintmax_t size = 0;  // bytes when the plan was made (not compared by ==)
    // check_plans compares whole scan lists through this. Sizes are compared separately, by
    // settle_plan, where a changed input has to stop a resumed run.
    bool operator==(const PlanScan& o) const {
        return scan_id == o.scan_id && file == o.file && part == o.part;
    }
};

struct Plan {
    std::string file_name;
    Shard shard;
    std::string started;
    // Everything after the task's own lines (part, parts, started): the same in
    // every task of one run. Kept for the first plan read; a plan whose body
    // equals it is not parsed further (same_body), since with tens of thousands
    // of scans and hundreds of tasks the plans add up.
    std::string body;
    // When set, body, settings and scans are empty, and only the file name, part numbers and start
    // stamp may be used. Comparing such a plan's lists with the reference would report differences
    // that do not exist.
    bool same_body = false;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<PlanScan> scans;
};

// The lines that differ between tasks come first and the shared ones after, which is what allows
// read_plan to compare the rest as one block. `parts` and `sizes` are indexed like whole.files and
// must be at least as long.
std::string plan_text(const RunRequest& whole, const Shard& shard, const std::string& started,
                      const std::vector<int>& parts, const std::vector<std::uintmax_t>& sizes) {
    std::string out = csv_line({kPlanMagic, kPlanVersion});
    out += csv_line({"part", std::to_string(shard.index)});
    out += csv_line({"parts", std::to_string(shard.count)});
    out += csv_line({"started", started});
    // The order counts: settings_difference and check_plans both compare settings position by
    // position, not by looking up the key.
    for (const auto& [key, value] : run_settings(whole)) out += csv_line({"setting", key, value});
    for (std::size_t i = 0; i < whole.files.size(); ++i) {
        const ScanJob& job = whole.files[i];
        std::string rel = job.read_path;
        // Removes the input folder as a plain text prefix: with data_path "in/", "in/a/b.ply" is
        // stored as "a/b.ply". A path that does not start with it is stored whole. settle_plan
        // shortens paths the same way before comparing, so the two must stay alike.
        if (rel.compare(0, whole.data_path.size(), whole.data_path) == 0) {
            rel = rel.substr(whole.data_path.size());
        }
        // read_plan takes these fields by position: part, size, scan id, file. It also insists on
        // exactly five of them.
        out += csv_line(
            {"scan", std::to_string(parts[i]), std::to_string(sizes[i]), job.scan_id, rel});
    }
    return out;
}

// Must equal the number of lines plan_text writes ahead of the first setting. With a larger
// number, shared lines would drop out of the body comparison; with a smaller one, the start stamp
// or part numbers would make equal runs look different.
constexpr int kPlanOwnLines = 4;  // magic, part, parts, started

// Reads a plan file; "" on success, else what is wrong with it. A plan whose
// body equals `ref_body` only has its own lines parsed.
std::string read_plan(const fs::path& path, Plan& plan, const std::string* ref_body) {
    std::string text;
    if (!read_file(path, text)) return "cannot be read";
    std::size_t cut = 0;
    // Each pass moves `cut` just past one more line break, so after four passes it stands at the
    // start of the fifth line. A text with fewer line breaks ends at npos and is parsed without a
    // body. Line breaks are counted here, not CSV records, so the first four lines must not hold a
    // quoted line break.
    for (int line = 0; line < kPlanOwnLines && cut != std::string::npos; ++line) {
        cut = text.find('\n', cut);
        if (cut != std::string::npos) ++cut;
    }
    if (cut != std::string::npos) {
        plan.body = text.substr(cut);
        // On a match the text is cut back to the task's own lines, so the parsing below handles
        // four records however many scans the run has. Otherwise the body is kept and the full
        // text is parsed.
        if (ref_body != nullptr && plan.body == *ref_body) {
            plan.same_body = true;
            plan.body.clear();
            text.resize(cut);
        }
    }
    const auto records = split_csv(text);
    if (records.empty() || records[0].fields.size() != 2 || records[0].fields[0] != kPlanMagic) {
        return "is not a plan file";
    }
    if (records[0].fields[1] != kPlanVersion) return "has an unknown format version";
    plan.file_name = path.filename().string();
    bool have_part = false, have_parts = false;
    // Starts after the format line. The remaining lines are recognised by their first field and
    // field count, in any order; a line that fits none of the forms fails the whole plan.
    for (std::size_t i = 1; i < records.size(); ++i) {
        const auto& f = records[i].fields;
        if (f.size() == 2 && f[0] == "part") {
            have_part = parse_positive(f[1], plan.shard.index);
        } else if (f.size() == 2 && f[0] == "parts") {
            have_parts = parse_positive(f[1], plan.shard.count);
        } else if (f.size() == 2 && f[0] == "started") {
            plan.started = f[1];
        } else if (f.size() == 3 && f[0] == "setting") {
            plan.settings.emplace_back(f[1], f[2]);
        } else if (f.size() == 5 && f[0] == "scan") {
            PlanScan s{f[3], f[4], 0, 0};
            if (!parse_positive(f[1], s.part)) return "has a scan without a valid part";
            // Text that is not a number leaves the size at 0 without failing the plan. The merge
            // does not use sizes; a resumed run compares them with the files on disk.
            std::from_chars(f[2].data(), f[2].data() + f[2].size(), s.size);
            plan.scans.push_back(std::move(s));
        } else {
            return "has an unreadable line " + std::to_string(i + 1);
        }
    }
    // A missing start stamp is not an error here, so plan.started can be empty on success.
    if (!have_part || !have_parts) return "lacks its part number";
    // Done after the loop because the number of parts is certain only once all lines are read.
    // Together with the lower bound from parse_positive this keeps every scan's part within 1 to
    // N.
    for (const auto& s : plan.scans) {
        if (s.part > plan.shard.count)
            return "gives a scan a part beyond " + std::to_string(plan.shard.count);
    }
    return "";
}

// The two leading spaces indent the scan under the problem line it is listed below.
std::string scan_label(const PlanScan& s) { return "  " + s.scan_id + " (" + s.file + ")"; }

// Name of a part file: stem "_part_" K "_of_" N ext, with ext ".csv" or ".plan".
struct PartName {
    std::string stem;
    Shard shard;
    bool plan = false;
};

// The inverse of part_summary_name and part_plan_name: a stem followed by "_part_3_of_8.csv" gives
// index 3, count 8 and plan false. `out` is written only on success. Names without a "_part_"
// section, such as the single run's plan or a merged summary, return false and so never count as
// parts.
bool parse_part_name(const std::string& name, PartName& out) {
    for (const Tool tool : {Tool::Meshlight, Tool::Cloudlight}) {
        const std::string stem = summary_stem(tool);
        const std::string head = std::string(stem) + "_part_";
        // Compared from the start of the name, so a stem that merely occurs further inside a
        // longer name does not match.
        if (name.compare(0, head.size(), head) != 0) continue;
        std::string rest = name.substr(head.size());
        bool plan;
        if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, ".csv") == 0) {
            plan = false;
            rest.resize(rest.size() - 4);
        } else if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, ".plan") == 0) {
            plan = true;
            rest.resize(rest.size() - 5);
        } else {
            return false;
        }
        const auto of = rest.find("_of_");
        if (of == std::string::npos) return false;
        Shard s;
        const std::string k = rest.substr(0, of), n = rest.substr(of + 4);
        // Stricter than parse_positive, which would trim blanks. At most eight digits are let
        // through, so the number always fits an int.
        const auto digits = [](const std::string& t) {
            return !t.empty() && t.size() < 9 &&
                   std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (!digits(k) || !digits(n) || !parse_positive(k, s.index) ||
            !parse_positive(n, s.count) || s.index > s.count) {
            return false;
        }
        out = PartName{stem, s, plan};
        return true;
    }
    return false;
}

// The first difference between two plans' settings, as `<key> was "a", now "b"`
// ("" when none). The input and output folders compare as the folders they name.
std::string settings_difference(const Plan& then, const Plan& now) {
    const std::size_t n = std::max(then.settings.size(), now.settings.size());
    // Runs to the end of the longer list, so a setting that only one plan has ends in the general
    // message below instead of being passed over.
    for (std::size_t i = 0; i < n; ++i) {
        if (i < then.settings.size() && i < now.settings.size()) {
            const auto& [key, a] = then.settings[i];
            const auto& b = now.settings[i].second;
            if (key == now.settings[i].first && a == b) continue;
            if (key == now.settings[i].first && (key == "input" || key == "output")) {
                std::error_code e1, e2;
                // Two spellings of one folder, such as "runs/../out" and "out", count as equal. If
                // either path cannot be resolved the two count as different, and the resume is
                // refused.
                if (fs::weakly_canonical(a, e1) == fs::weakly_canonical(b, e2) && !e1 && !e2) {
                    continue;
                }
            }
            if (key == now.settings[i].first) {
                return key + " was \"" + a + "\", now \"" + b + "\"";
            }
        }
        return "the plans list other settings";
    }
    return "";
}

// Writes the plan at `path`, or, for a resumed run, checks that the plan there
// (the stopped run's) has the same settings and inputs. Returns the run's start
// stamp: `started`, or the stopped run's.
std::string settle_plan(const RunRequest& whole, const fs::path& path, const Shard& shard,
                        const std::string& started, const std::vector<int>& parts,
                        const std::vector<std::uintmax_t>& sizes) {
    // A new run writes its plan without looking for an earlier one; only a resumed run reads what
    // is there. The checks that follow go from the general to the particular, so the error names
    // the broadest cause: task, settings, number of scans, names, sizes, then the split.
    if (!whole.resume) {
        base::save_text(path.string(), plan_text(whole, shard, started, parts, sizes), kPlanStage);
        return started;
    }
    const std::string where = "\"" + path.string() + "\"";
    Plan then;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        throw ResumeError("--resume: no stopped run to continue: " + where +
                          " is missing (it is written when a run starts; is --output the "
                          "stopped run's folder?)");
    }
    // No reference body is passed, so the plan is parsed in full; settings and scans are all
    // needed for the comparison.
    if (const std::string bad = read_plan(path, then, nullptr); !bad.empty()) {
        throw ResumeError("--resume: " + where + " " + bad);
    }
    Plan now;
    now.settings = run_settings(whole);
    if (then.shard != shard) {
        throw ResumeError("--resume: the stopped run in " + where + " was task " +
                          std::to_string(then.shard.index) + " of " +
                          std::to_string(then.shard.count) + ", not " +
                          std::to_string(shard.index) + " of " + std::to_string(shard.count));
    }
    if (const std::string diff = settings_difference(then, now); !diff.empty()) {
        throw ResumeError("--resume: the settings differ from the stopped run's (" + diff +
                          "); run with the stopped run's options, or into another --output");
    }
    // Must come before the loops below, which index then.scans by positions in whole.files.
    if (then.scans.size() != whole.files.size()) {
        throw ResumeError("--resume: the input folder holds other scans than when the run "
                          "started (" + std::to_string(then.scans.size()) + " then, " +
                          std::to_string(whole.files.size()) + " now)");
    }
    std::vector<std::string> files;
    for (const ScanJob& job : whole.files) {
        std::string rel = job.read_path;
        if (rel.compare(0, whole.data_path.size(), whole.data_path) == 0) {
            rel = rel.substr(whole.data_path.size());
        }
        files.push_back(std::move(rel));
    }
    // Names are compared for the whole list before any size. If a file was added and another
    // removed, the lists shift, and comparing sizes first would blame a file that never changed.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (then.scans[i].file != files[i] || then.scans[i].scan_id != whole.files[i].scan_id) {
            throw ResumeError("--resume: the input folder holds other scans than when the run "
                              "started: scan " + std::to_string(i + 1) + " was " +
                              then.scans[i].file + ", now " + files[i]);
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (then.scans[i].size != sizes[i]) {
            throw ResumeError("--resume: " + files[i] + " changed since the run started (" +
                              std::to_string(then.scans[i].size) + " bytes then, " +
                              std::to_string(sizes[i]) + " now)");
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (then.scans[i].part != parts[i]) {  // same sizes give the same split
            throw ResumeError("--resume: " + files[i] + " went to part " +
                              std::to_string(then.scans[i].part) + " then, " +
                              std::to_string(parts[i]) + " now");
        }
    }
    // Handing back the stopped run's stamp lets prepare_run build the same summary name again, so
    // the resumed run goes on with that file instead of opening a second one.
    return then.started;
}

// "yymmddHHMMSS" as "20yy-mm-dd HH:MM:SS" (other text unchanged).
std::string readable_stamp(const std::string& stamp) {
    // Only the length is tested. An empty stamp, which a plan without a start line has, comes back
    // empty.
    if (stamp.size() != 12) return stamp;
    return "20" + stamp.substr(0, 2) + "-" + stamp.substr(2, 2) + "-" + stamp.substr(4, 2) + " " +
           stamp.substr(6, 2) + ":" + stamp.substr(8, 2) + ":" + stamp.substr(10, 2);
}

// The whole run's report page from its tasks' pages: every scan's row in
// discovery order, renumbered, its thumbnails and links as the task wrote them.
// A scan whose row no task page holds (a page deleted since) gets a row with
// its name only; `missing` counts them.
void write_merged_report(const fs::path& out, Tool tool, int n, const Plan& ref,
                         const std::vector<std::vector<std::size_t>>& expected,
                         const std::string& summary_name, std::size_t& missing) {
    // The merge has no live request, so the fields set here are rebuilt from the plan's settings
    // for report_run_of. Keys not listed are ignored and their fields keep the defaults.
    RunRequest request;
    request.tool = tool;
    for (const auto& [key, value] : ref.settings) {
        const bool yes = value == "True";
        if (key == "input") request.data_path = value;
        if (key == "downsample_mesh") request.downsample_mesh = yes;
        if (key == "flip") request.flip = yes;
        if (key == "clean_noise") request.clean_noise = yes;
        if (key == "auto_rotate") request.auto_rotate = yes;
        if (key == "relief") request.relief = yes;
        if (key == "voxel_multiplier") {
            // Stays at 1.0 when the setting's text is not a number.
            double v = 1.0;
            std::from_chars(value.data(), value.data() + value.size(), v);
            request.voxel_multiplier = v;
        }
    }
    ReportRun run = report_run_of(request);
    run.total = ref.scans.size();
    run.state = ReportRun::State::Finished;
    run.summary = summary_name;

    std::vector<std::string> rows(ref.scans.size());
    for (int k = 1; k <= n; ++k) {
        std::string page;
        // The result is not checked: a page that cannot be read leaves `page` empty, and its scans
        // are filled in further down.
        read_file(out / report_file_name(shard_tag({k, n})), page);
        const std::vector<std::string> found = report_page_rows(page);
        const auto& idx = expected[static_cast<std::size_t>(k)];
        // Row j of a task's page belongs to the j-th scan of its part. If part 2 holds the scans
        // at 1 and 4, its second row goes to rows[4] and is renumbered 5.
        for (std::size_t j = 0; j < idx.size() && j < found.size(); ++j) {
            // Rows are matched by position, so after the first one that does not fit, the rest of
            // the page cannot be placed and is dropped. The planned id is escaped before comparing
            // because the page holds it in escaped form.
            if (report_row_attr(found[j], "scan") != html_escape(ref.scans[idx[j]].scan_id)) break;
            rows[idx[j]] = renumbered_report_row(found[j], idx[j] + 1);
        }
    }
    std::size_t failed = 0;
    missing = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // An empty string marks a scan that no page supplied. It has to be filled before the lines
        // below read the row's attributes.
        if (rows[i].empty()) {
            ReportRow bare;
            bare.number = i + 1;
            bare.scan_id = ref.scans[i].scan_id;
            bare.source = ref.scans[i].file;
            rows[i] = report_row_html(bare, report_pictures(run));
            ++missing;
        }
        failed += report_row_failed(rows[i]) ? 1 : 0;
        // Counts as 0 when the row has no readable time, so a bare row adds nothing to the sum.
        double t = 0;
        const std::string time = report_row_attr(rows[i], "time");
        std::from_chars(time.data(), time.data() + time.size(), t);
        run.seconds += t;  // the scans' time, summed over the tasks
    }
    run.started = readable_stamp(ref.started);
    base::save_text((out / kReportFile).string(), report_page(run, rows, failed), kReportStage);
}

}  // namespace

std::string run_plan_name(Tool tool) { return summary_stem(tool) + ".plan"; }

// Treats an unsharded run as part 1 of 1, so that it uses the same plan and resume checks as a
// task. No folder is created when resuming: a wrong output folder should be reported as having no
// stopped run, not be made on the spot.
std::string prepare_run(RunRequest& request, const std::string& started) {
    const std::vector<std::uintmax_t> sizes = input_sizes(request.files);
    const std::vector<int> parts(request.files.size(), 1);
    const fs::path out(request.save_path);
    std::error_code ec;
    if (!request.resume) fs::create_directories(out, ec);
    const std::string stamp = settle_plan(request, out / run_plan_name(request.tool), Shard{1, 1},
                                          started, parts, sizes);
    // Needs the stamp settle_plan returned and not `started`, because for a resumed run the two
    // differ.
    if (request.tool == Tool::Meshlight) {
        request.meta_data_path =
            base::join_path(request.save_path, summary_file_name(request.tool, stamp));
    }
    return stamp;
}

// "2/8" gives task 2 of 8, and blanks around either number are accepted. The text is split at the
// first slash, so "1/2/3" fails because "2/3" is not a number. Both numbers are at least 1 on
// return, which assign_parts needs for its count.
Shard parse_shard(const std::string& text) {
    const auto slash = text.find('/');
    Shard s;
    if (slash == std::string::npos || !parse_positive(text.substr(0, slash), s.index) ||
        !parse_positive(text.substr(slash + 1), s.count)) {
        throw ShardError("--shard needs K/N with whole numbers 1 <= K <= N, not \"" + text + "\"");
    }
    if (s.index > s.count) {
        throw ShardError("--shard " + text +
                         ": the task number K must not exceed the number of tasks N");
    }
    return s;
}

// This text is part of the summary, plan and report page names of a task, and parse_part_name
// takes the same shape apart again. Changing it here alone would make the merge blind to the
// files.
std::string shard_tag(const Shard& shard) {
    return "part_" + std::to_string(shard.index) + "_of_" + std::to_string(shard.count);
}

std::string part_summary_name(Tool tool, const Shard& shard) {
    return summary_stem(tool) + "_" + shard_tag(shard) + ".csv";
}

std::string part_plan_name(Tool tool, const Shard& shard) {
    return summary_stem(tool) + "_" + shard_tag(shard) + ".plan";
}

// Works without any contact between tasks: the same jobs, sizes and count give the same split
// everywhere. `count` must be at least 1, or there is no part to take from the queue. With folders
// weighing 9, 7, 6 and 3 and two parts, 9 goes to part 1, 7 to part 2, 6 to part 2 (7 against 9)
// and 3 to part 1 (9 against 13), ending at 12 and 13.
std::vector<int> assign_parts(const std::vector<ScanJob>& jobs,
                              const std::vector<std::uintmax_t>& sizes, int count) {
    // Group the jobs by scan folder; a group is placed as a whole.
    std::map<std::string, std::pair<std::uintmax_t, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto& g = groups[scan_folder_path(jobs[i])];
        // The fixed weight is added once per scan, so a folder with many small scans, or with
        // files whose size is unknown, still counts by its number of scans.
        g.first += (i < sizes.size() ? sizes[i] : 0) + kScanBaseWeight;
        g.second.push_back(i);
    }
    // Heaviest first; equal weights in folder-path order (the map's order), so
    // every task places them alike whatever order the file system lists them in.
    std::vector<const decltype(groups)::value_type*> order;
    order.reserve(groups.size());
    // Pointers into the map stay valid because nothing is inserted or erased from here on.
    for (const auto& g : groups) order.push_back(&g);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return a->second.first > b->second.first;
    });

    // Each group to the lightest part so far (the lowest-numbered among equals).
    using Load = std::pair<std::uintmax_t, int>;
    // std::greater puts the smallest pair on top. Pairs compare by weight first and part number
    // second, which is what settles ties in favour of the lower number.
    std::priority_queue<Load, std::vector<Load>, std::greater<Load>> loads;
    for (int k = 1; k <= count; ++k) loads.push({0, k});
    std::vector<int> part(jobs.size(), 1);
    for (const auto* g : order) {
        // The entry is copied out, removed, raised and put back, since a priority queue does not
        // reorder an element changed in place.
        Load lightest = loads.top();
        loads.pop();
        for (std::size_t i : g->second.second) part[i] = lightest.second;
        lightest.first += g->second.first;
        loads.push(lightest);
    }
    return part;
}

// Never fails on a missing or unreadable file: its size is 0, and the result keeps one entry per
// job, so indexes match the job list.
std::vector<std::uintmax_t> input_sizes(const std::vector<ScanJob>& jobs) {
    std::vector<std::uintmax_t> sizes(jobs.size(), 0);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::error_code ec;
        const auto n = fs::file_size(fs::path(jobs[i].read_path), ec);
        if (!ec) sizes[i] = n;
    }
    return sizes;
}

// On entry request.files must be the whole run's list, and on return it holds this task's share
// only. A second call on the same request would split the share again. The sizes, the split and
// the plan all need the whole list, so they come before the loop that moves the jobs out.
ShareSummary prepare_shard(RunRequest& request, const Shard& shard, const std::string& started) {
    const std::vector<std::uintmax_t> sizes = input_sizes(request.files);
    const std::vector<int> parts = assign_parts(request.files, sizes, shard.count);

    const fs::path out(request.save_path);
    std::error_code ec;
    if (!request.resume) {
        fs::create_directories(out, ec);
        // A part summary from an earlier attempt of this task must not outlive
        // it: if this attempt stops early, the merge has to see the part as
        // missing. A resumed task keeps it: its rows are the scans not to redo.
        fs::remove(out / part_summary_name(request.tool, shard), ec);
        // Removing a file that does not exist is not an error, so a first attempt passes here.
        if (ec) {
            throw LscError(kPlanStage, (out / part_summary_name(request.tool, shard)).string(),
                           "cannot remove the earlier part summary: " + ec.message());
        }
    }
    // The returned stamp is not needed, since a part summary is named after its task and not after
    // the start time.
    settle_plan(request, out / part_plan_name(request.tool, shard), shard, started, parts, sizes);

    ShareSummary summary;
    summary.total_scans = request.files.size();
    std::vector<ScanJob> share;
    for (std::size_t i = 0; i < request.files.size(); ++i) {
        // Totals are added before the part test, so they cover the whole run, while `bytes` and
        // `scans` cover only this task.
        summary.total_bytes += sizes[i];
        if (parts[i] != shard.index) continue;
        summary.bytes += sizes[i];
        share.push_back(std::move(request.files[i]));
    }
    summary.scans = share.size();
    request.files = std::move(share);
    request.meta_data_path =
        base::join_path(request.save_path, part_summary_name(request.tool, shard));
    request.task_tag = shard_tag(shard);
    return summary;
}

namespace {

// The part files of the one sharded run in the output folder: the run kind's
// stem, the number of parts N, and for every part K present whether its
// summary (first) and its plan (second) are there.
struct FoundParts {
    std::string stem;
    int n = 0;
    Tool tool = Tool::Meshlight;
    std::map<int, std::pair<bool, bool>> present;
    // Works for any K from 1 to n, present or not, so that problems can name the file that is
    // missing.
    std::string name_of(int k, bool plan) const {
        return plan ? part_plan_name(tool, {k, n}) : part_summary_name(tool, {k, n});
    }
};

// Finds the parts of the run in `out`; false (with the problem) when there are
// none or parts of more than one run.
bool find_parts(const fs::path& out, const std::string& output_dir, FoundParts& found,
                std::vector<std::string>& problems) {
    std::error_code ec;
    // The part files present, grouped by run kind and number of parts.
    using RunKey = std::pair<std::string, int>;                   // stem, N
    std::map<RunKey, std::map<int, std::pair<bool, bool>>> runs;  // K -> (csv, plan)
    for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        PartName pf;
        if (!parse_part_name(it->path().filename().string(), pf)) continue;
        // The first file seen for a part creates its entry with both flags false, and each file
        // then sets its own flag. Finding the summary and the plan of part 2 of 4 gives K 2 with
        // (true, true) under that stem and 4.
        auto& have = runs[{pf.stem, pf.shard.count}][pf.shard.index];
        (pf.plan ? have.second : have.first) = true;
    }
    if (runs.empty()) {
        problems.push_back(
            "no summary parts (summary_part_K_of_N.csv or "
            "pcd_output_summary_part_K_of_N.csv) in \"" +
            output_dir + "\"");
        return false;
    }
    if (runs.size() > 1) {
        std::string text = "parts of more than one sharded run lie in \"" + output_dir +
                           "\"; remove the ones that do not belong to the run to merge:";
        for (const auto& [key, parts] : runs) {
            text += "\n  " + key.first + "_part_*_of_" + std::to_string(key.second) + " (part";
            text += parts.size() > 1 ? "s" : "";
            for (const auto& [k, have] : parts) {
                text += ' ';
                text += std::to_string(k);
            }
            text += ")";
        }
        problems.push_back(text);
        return false;
    }

    // Exactly one run is left at this point, so its first entry is the run.
    const auto& [key, present] = *runs.begin();
    found.stem = key.first;
    found.n = key.second;
    found.tool = key.first == summary_stem(Tool::Meshlight) ? Tool::Meshlight : Tool::Cloudlight;
    found.present = present;
    return true;
}

// Reads the plans present and checks that they describe one run; the plans
// read, and the problems found (a missing plan for every part among them).
std::map<int, Plan> check_plans(const fs::path& out, const std::string& output_dir,
                                const FoundParts& found, std::vector<std::string>& problems) {
    const std::string& stem = found.stem;
    const int n = found.n;
    const auto& present = found.present;
    const auto name_of = [&](int k, bool plan) { return found.name_of(k, plan); };

    // Plans: every present one must describe the same run.
    std::map<int, Plan> plans;
    for (const auto& [k, have] : present) {
        if (!have.second) continue;
        Plan p;
        // The parts are visited in rising order, so the first plan accepted stays at the front of
        // the map and is the reference throughout. It was parsed in full, since no reference was
        // given for it, and its body was kept.
        const std::string* ref_body = plans.empty() ? nullptr : &plans.begin()->second.body;
        const std::string bad = read_plan(out / name_of(k, true), p, ref_body);
        if (!bad.empty()) {
            problems.push_back(name_of(k, true) + " " + bad);
        } else if (p.shard != Shard{k, n}) {
            problems.push_back(name_of(k, true) + " describes part " +
                               std::to_string(p.shard.index) + " of " +
                               std::to_string(p.shard.count) + ", not its own name's part");
        } else {
            plans.emplace(k, std::move(p));
        }
    }
    // Returning no plans always goes with at least one problem, and merge_parts relies on that
    // before it takes the first plan.
    if (plans.empty()) {
        if (problems.empty()) {
            problems.push_back("no plan file (" + stem + "_part_K_of_" + std::to_string(n) +
                               ".plan) in \"" + output_dir +
                               "\": the scans of the run are unknown");
        }
        return plans;
    }
    const Plan& ref = plans.begin()->second;
    const int ref_k = plans.begin()->first;
    for (const auto& [k, p] : plans) {
        // A plan with the reference's body already agrees in settings and scans, and has neither
        // list filled. Only plans whose text differs somewhere are compared in detail.
        if (k == ref_k || p.same_body) continue;
        std::string diff;
        for (std::size_t i = 0; i < std::max(p.settings.size(), ref.settings.size()); ++i) {
            if (i < p.settings.size() && i < ref.settings.size() &&
                p.settings[i] == ref.settings[i]) {
                continue;
            }
            const auto show = [&](const Plan& q) {
                return i < q.settings.size() ? q.settings[i].first + " " + q.settings[i].second
                                             : std::string("(none)");
            };
            diff = "the settings differ: " + show(ref) + " in part " + std::to_string(ref_k) +
                   ", " + show(p) + " in part " + std::to_string(k);
            break;
        }
        // Scans are compared only when the settings agree, since other settings can themselves
        // lead to other scans. Plans that differ in nothing but recorded sizes pass, as sizes take
        // no part in the comparison.
        if (diff.empty() && p.scans != ref.scans) {
            diff = "the tasks found different scans (" + std::to_string(ref.scans.size()) +
                   " in part " + std::to_string(ref_k) + ", " + std::to_string(p.scans.size()) +
                   " in part " + std::to_string(k) + ")";
            // Covers the common length only. When one list is the beginning of the other, the two
            // counts in the message are the whole explanation.
            for (std::size_t i = 0; i < std::min(p.scans.size(), ref.scans.size()); ++i) {
                if (p.scans[i] == ref.scans[i]) continue;
                diff += "; first difference at scan " + std::to_string(i + 1) + ": " +
                        ref.scans[i].file + " / " + p.scans[i].file;
                break;
            }
        }
        if (!diff.empty()) {
            problems.push_back("part " + std::to_string(k) + " of " + std::to_string(n) +
                               " does not belong to the same run as part " + std::to_string(ref_k) +
                               ": " + diff);
        }
    }
    return plans;
}

// The scans of every part (index K), in discovery order.
std::vector<std::vector<std::size_t>> expected_scans(const Plan& ref, int n) {
    // One entry more than there are parts, so that K can be the index; entry 0 stays empty. Scans
    // with parts 1, 2, 1 give {0, 2} for part 1 and {1} for part 2.
    std::vector<std::vector<std::size_t>> expected(static_cast<std::size_t>(n) + 1);
    for (std::size_t i = 0; i < ref.scans.size(); ++i) {
        expected[static_cast<std::size_t>(ref.scans[i].part)].push_back(i);
    }
    return expected;
}

// The merged summary's text: the header and every planned scan's row in
// discovery order, taken from the parts' summaries; "" (with the problems)
// when a part is missing, unfinished or holds other rows than its plan.
std::string collect_rows(const fs::path& out, const FoundParts& found,
                         const std::map<int, Plan>& plans,
                         const std::vector<std::vector<std::size_t>>& expected,
                         std::vector<std::string>& problems) {
    const Plan& ref = plans.begin()->second;
    const int n = found.n;
    const Tool tool = found.tool;
    const auto& present = found.present;
    const auto name_of = [&](int k, bool plan) { return found.name_of(k, plan); };
    // Lists the scans from position `from` on: 0 names the whole part, and the number of rows
    // present names just the scans still lacking one.
    const auto list = [&](const std::vector<std::size_t>& idx, std::size_t from) {
        std::string text;
        for (std::size_t j = from; j < idx.size(); ++j) {
            text += '\n';
            text += scan_label(ref.scans[idx[j]]);
        }
        return text;
    };

    const std::string header = csv_line(tool == Tool::Meshlight ? mesh_columns() : point_columns());
    std::vector<const std::string*> rows(ref.scans.size(), nullptr);
    // Owns the text that `rows` points into. It gets its full size before the loop and each entry
    // is filled once, so the pointers stay valid until the text is put together.
    std::vector<std::vector<CsvRecord>> part_records(static_cast<std::size_t>(n) + 1);
    for (int k = 1; k <= n; ++k) {
        const auto& idx = expected[static_cast<std::size_t>(k)];
        // Hides the function's `found` for the rest of the loop body. name_of still refers to the
        // outer one.
        const auto found = present.find(k);
        const bool has_csv = found != present.end() && found->second.first;
        const bool has_plan = plans.count(k) > 0;
        const std::string part = "part " + std::to_string(k) + " of " + std::to_string(n);
        const std::string scans =
            " (" + std::to_string(idx.size()) + " scan" + (idx.size() == 1 ? "" : "s") + ")";
        // A plan without a summary means the task was set up but has no rows, as a task writes its
        // plan before it processes a scan. With neither file there is no sign that it ever ran.
        // Each problem is recorded and the loop goes on, so one merge attempt reports the state of
        // all parts.
        if (!has_csv) {
            problems.push_back(part +
                               (has_plan
                                    ? " has not finished (still running, stopped or cancelled): "
                                    : " never started: ") +
                               name_of(k, false) + " is missing; its scans have no row" +
                               (idx.empty() ? "" : ":") + list(idx, 0));
            continue;
        }
        if (!has_plan) {
            problems.push_back(part + " has its summary but no plan file (" + name_of(k, true) +
                               "), so its rows cannot be checked");
            continue;
        }
        std::string text;
        if (!read_file(out / name_of(k, false), text)) {
            problems.push_back(name_of(k, false) + " cannot be read");
            continue;
        }
        auto& records = part_records[static_cast<std::size_t>(k)];
        records = split_csv(text);
        // The header must match byte for byte. That also stops rows with other columns from being
        // joined under this header.
        if (records.empty() || records[0].raw + "\n" != header) {
            problems.push_back(name_of(k, false) + " does not start with the " +
                               (tool == Tool::Meshlight ? "mesh" : "point") +
                               " run's column names");
            continue;
        }
        const std::size_t have = records.size() - 1;
        std::string wrong;
        // records[0] is the header, so row j of the part is records[j + 1]. Only the first field,
        // the scan id, is checked against the plan.
        for (std::size_t j = 0; j < std::min(have, idx.size()); ++j) {
            const auto& f = records[j + 1].fields;
            const std::string id = f.empty() ? "" : f[0];
            if (id != ref.scans[idx[j]].scan_id) {
                wrong += "\n  row " + std::to_string(j + 1) + " is \"" + id + "\" where " +
                         ref.scans[idx[j]].scan_id + " (" + ref.scans[idx[j]].file + ") belongs";
            } else {
                // Keeps the row's raw text, so the merged summary repeats it exactly instead of
                // quoting the fields anew.
                rows[idx[j]] = &records[j + 1].raw;
            }
        }
        if (!wrong.empty()) {
            problems.push_back(name_of(k, false) + " holds other scans than its plan:" + wrong);
        }
        if (have < idx.size()) {
            // The summary is brought up to date after every scan: a task that
            // stopped leaves the rows of the scans it finished.
            problems.push_back(part + " has not finished (still running, stopped or cancelled): " +
                               name_of(k, false) + " lacks the rows of " +
                               std::to_string(idx.size() - have) + " of its" + scans + ":" +
                               list(idx, have));
        } else if (have > idx.size()) {
            std::string extra;
            for (std::size_t j = idx.size(); j < have; ++j) {
                const auto& f = records[j + 1].fields;
                extra += "\n  " + (f.empty() ? std::string() : f[0]);
            }
            problems.push_back(name_of(k, false) + " repeats scans or holds unplanned ones: " +
                               std::to_string(have - idx.size()) + " row(s) more than its" + scans +
                               ":" + extra);
        }
    }
    // Past this line no pointer in `rows` is null: every part from 1 to n had as many rows as
    // planned, each with the right id, and every scan belongs to one of those parts.
    if (!problems.empty()) return "";

    std::string text = header;
    for (const std::string* row : rows) text += *row + "\n";
    return text;
}

// Writes the merged summary and the run's page.
void write_merged(const fs::path& out, const FoundParts& found, const std::map<int, Plan>& plans,
                  const std::vector<std::vector<std::size_t>>& expected, const std::string& text,
                  MergeResult& result) {
    const Plan& ref = plans.begin()->second;
    const int n = found.n;
    const Tool tool = found.tool;
    // The run's stamp: when its first task started.
    std::string first;
    // The stamps have a fixed width with the largest unit first, so the smallest text is the
    // earliest start. Plans without a stamp are passed over when another one has it.
    for (const auto& [k, p] : plans) {
        if (first.empty() || (!p.started.empty() && p.started < first)) first = p.started;
    }
    const std::string name = summary_file_name(tool, first);
    // Outside the try block below, so a failure to save the summary reaches the caller as an
    // exception, unlike a failure of the page.
    base::save_text((out / name).string(), text, kSummaryStage);
    result.ok = true;
    result.rows = ref.scans.size();
    result.summary_path = (out / name).string();
    // The run's page: the summary is merged whatever becomes of it.
    try {
        // A copy, because the plans are read-only here and the page should show the earliest start
        // found instead of the reference task's own.
        Plan first = ref;
        for (const auto& [k, p] : plans) {
            if (!p.started.empty() && p.started < first.started) first.started = p.started;
        }
        write_merged_report(out, tool, n, first, expected, name, result.report_rows_missing);
        result.report_path = (out / kReportFile).string();
    } catch (const std::exception& e) {
        // The summary is already saved and `ok` already set, so a page that fails is reported
        // beside a successful merge.
        result.report_problem = e.what();
    }
}

}  // namespace

// Each step runs only if the one before left no problem, since it depends on what that step
// established. With `refuse` set, all the checks run and their problems are returned, but nothing
// is written.
MergeResult merge_parts(const std::string& output_dir, bool refuse) {
    MergeResult result;
    const fs::path out(output_dir);
    std::error_code ec;
    if (!fs::is_directory(out, ec)) {
        result.problems.push_back("\"" + output_dir + "\" is not an existing folder");
        return result;
    }
    FoundParts found;
    if (!find_parts(out, output_dir, found, result.problems)) return result;
    result.parts = found.n;
    const std::map<int, Plan> plans = check_plans(out, output_dir, found, result.problems);
    // Also guards the next line: an empty plan map always comes with a problem, so begin() is
    // valid there.
    if (!result.problems.empty()) return result;
    const auto expected = expected_scans(plans.begin()->second, found.n);
    const std::string text = collect_rows(out, found, plans, expected, result.problems);
    // The problems decide, not the text, which is empty whenever there are any.
    if (!result.problems.empty() || refuse) return result;
    write_merged(out, found, plans, expected, text, result);
    return result;
}

}  // namespace lsc
