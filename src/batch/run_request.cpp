/*
 * Turns the entry texts and tick boxes of a tool tab into a checked run request, and finds the
 * scan files below an input folder. form_request converts the ticked entries first, then checks
 * the folders and builds the paths, passing folder text through repair_text; a problem leaves as
 * an exception that names the entry or folder. discover_scans works separately: it hands a Walker
 * the two paths and takes back the jobs gathered during the recursion. Runs are linked only
 * through the disk, where mark_output_folder leaves a marker file that later searches look for.
 */
#include "batch/run_request.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/safe_write.h"
#include "imaging/relief.h"

namespace fs = std::filesystem;

namespace lsc {

// The base class is initialised first, so the message is built from field and text before they are
// moved into the members.
SettingsError::SettingsError(std::string field, std::string text, bool not_positive)
    : std::runtime_error("The \"" + field + "\" entry holds \"" + text + "\", which is not " +
                         (not_positive ? "a positive number." : "a valid number.")),
      field_(std::move(field)),
      text_(std::move(text)),
      not_positive_(not_positive) {}

std::string summary_stem(Tool tool) {
    return tool == Tool::Meshlight ? "summary" : "pcd_output_summary";
}

std::string summary_file_name(Tool tool, const std::string& stamp) {
    return tool == Tool::Meshlight ? summary_stem(tool) + "_" + stamp + ".csv"
                                   : summary_stem(tool) + ".csv";
}

std::string time_stamp(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads do not share the static buffer that
    // localtime uses.
    localtime_r(&t, &local);
    // The expanded format must fit in 63 characters plus the terminator; the default format takes
    // 12.
    char buf[64];
    std::strftime(buf, sizeof buf, format, &local);
    return buf;
}

// The multiplier texts go into the name as typed, not as parsed numbers. With downsampling at "2",
// no resolution update and noise cleaning on, the last part reads "DS2_RESNo_AutoCLEAN_" plus the
// stamp. form_request calls this after the conversions, so a ticked text is known to be a positive
// number by then.
std::string generate_dir(const TabValues& values, std::chrono::system_clock::time_point now) {
    const std::string ds = values.downsample ? values.voxel_multiplier : "No";
    const std::string res = values.update_resolution ? values.scale_multiplier : "No";
    const std::string clean = values.clean_noise ? "Auto" : "No";
    return values.input_dir + "/LSC/DS" + ds + "_RES" + res + "_" + clean + "CLEAN_" +
           time_stamp(now);
}

namespace {

std::string trim(const std::string& s) {
    // The kept part is [b, e); for a text of blanks alone the two meet and the result is empty.
    // The casts matter because isspace is undefined for negative char values.
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// ---------------------------------------------------------------------------
// Text repair

// Windows-1252 code points for bytes 0x80..0x9F (0 where the byte is undefined).
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes UTF-8; false on any malformed sequence.
bool decode_utf8(const std::string& s, std::u32string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int len;
        char32_t cp;
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut short by the end of the text before its continuation bytes are
        // read.
        if (i + len > s.size()) return false;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
            // 0x29 = 0xE9.
            cp = (cp << 6) | (b & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by len. It rejects overlong forms:
        // C0 AF would give 0x2F, which is below 0x80 and belongs in one byte.
        static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += len;
    }
    return true;
}

// Re-encodes code points as the single bytes they came from under Windows-1252
// (falling back to Latin-1 for its C1 controls). False when a code point has no byte.
bool encode_single_byte(const std::u32string& cps, std::string& out) {
    out.clear();
    for (char32_t cp : cps) {
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        bool found = false;
        // The 0 entries cannot match by accident, since code point 0 was already handled by the
        // range test above.
        for (int k = 0; k < 32; ++k) {
            if (kCp1252High[k] == cp) {
                out.push_back(static_cast<char>(0x80 + k));
                found = true;
                break;
            }
        }
        if (!found && cp >= 0x80 && cp <= 0x9F && kCp1252High[cp - 0x80] == 0) {
            out.push_back(static_cast<char>(cp));  // Latin-1 C1 control kept by the decoder
            found = true;
        }
        if (!found) return false;
    }
    return true;
}

// One repair step: text whose characters all map back to single bytes that form
// valid UTF-8 with at least one multi-byte sequence was mis-decoded; undo it.
bool repair_once(std::string& text) {
    std::u32string cps;
    if (!decode_utf8(text, cps)) return false;
    bool has_high = false;
    for (char32_t cp : cps) has_high |= cp >= 0x80;
    // Pure ASCII maps to itself, so there is nothing to undo.
    if (!has_high) return false;
    std::string bytes;
    if (!encode_single_byte(cps, bytes)) return false;
    std::u32string again;
    if (!decode_utf8(bytes, again)) return false;
    if (bytes == text) return false;
    text = bytes;
    return true;
}

}  // namespace

std::string repair_text(const std::string& text) {
    std::string out = text;
    // The work happens in the loop condition, one layer of mis-decoding per pass, until a pass
    // changes nothing or eight have run. Each successful pass shortens the text, because a
    // character of two or more bytes comes back as one.
    for (int pass = 0; pass < 8 && repair_once(out); ++pass) {
    }
    return out;
}

double parse_decimal(const std::string& field, const std::string& text) {
    std::string t = trim(text);
    // from_chars does not accept a leading plus sign, so one is removed first.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double value = 0;
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value, std::chars_format::general);
    // The ptr test refuses trailing text: "2,5" stops at the comma. The isfinite test is needed
    // because from_chars accepts "inf" and "nan". The error carries the text as typed, not the
    // trimmed copy.
    if (t.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
        throw SettingsError(field, text);
    }
    return value;
}

double parse_positive(const std::string& field, const std::string& text) {
    const double value = parse_decimal(field, text);
    // Text such as "abc" has already thrown from parse_decimal without the flag; "0" gets this far
    // and is reported as not a positive number.
    if (!(value > 0)) throw SettingsError(field, text, true);
    return value;
}

int parse_whole(const std::string& field, const std::string& text) {
    std::string t = trim(text);
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    int value = 0;
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    // "9.0" is refused because parsing stops at the point, and a value too large for int is
    // refused through ec.
    if (t.empty() || ec != std::errc() || ptr != end) throw SettingsError(field, text);
    return value;
}

int parse_whole_in(const std::string& field, const std::string& text, int low, int high) {
    const int value = parse_whole(field, text);
    if (value < low || value > high) throw SettingsError(field, text);
    return value;
}

FormedRequest form_request(Tool tool, const TabValues& values,
                           std::chrono::system_clock::time_point now) {
    FormedRequest formed;
    RunRequest& r = formed.request;
    r.tool = tool;

    // Conversions first: a bad ticked entry stops the run before anything else.
    r.downsample_mesh = values.downsample;
    // An unticked entry is not parsed, so leftover text in it cannot stop the run; the neutral 1.0
    // is used instead.
    r.voxel_multiplier =
        values.downsample ? parse_positive("Voxel Multiplier", values.voxel_multiplier) : 1.0;
    r.update_resolution = values.update_resolution;
    r.scale_multiplier = values.update_resolution
                             ? parse_positive("Scale Multiplier", values.scale_multiplier)
                             : 1.0;
    if (tool == Tool::Meshlight) {
        r.fill_holes = values.fill;
        r.depth_size = values.fill ? parse_whole("Octree Depth", values.octree_depth) : 9;
    }
    r.relief = values.relief;
    r.relief_radius =
        values.relief ? parse_whole_in("Relief Radius", values.relief_radius,
                                       pc_image::kReliefRadiusMin, pc_image::kReliefRadiusMax)
                      : pc_image::kReliefRadiusDefault;

    // The input folder must exist: an empty field would otherwise walk the whole
    // file system from "/" and put the generated output folder at its top.
    const std::string input = repair_text(values.input_dir);
    // The trimmed copy serves this test alone; the path keeps any blanks around it, since they can
    // be part of a folder name.
    if (trim(input).empty()) {
        throw InputFolderError("No Input Directory given: choose the folder that holds the scans.");
    }
    std::error_code ec;
    // With an error code the check returns false instead of throwing, so a path that cannot be
    // examined ends in the same InputFolderError.
    if (!fs::is_directory(fs::path(input), ec)) {
        throw InputFolderError("The Input Directory \"" + input + "\" is not an existing folder.");
    }

    std::string output_text;
    if (values.output_dir.empty()) {
        formed.generated_dir = generate_dir(values, now);
        output_text = formed.generated_dir + "/";
    } else {
        const std::string output = repair_text(values.output_dir);
        // A folder that does not exist yet is accepted; only an existing entry that is not a
        // folder is refused.
        if (fs::exists(fs::path(output), ec) && !fs::is_directory(fs::path(output), ec)) {
            throw OutputFolderError("The Output Directory \"" + output +
                                    "\" is a file, not a folder.");
        }
        output_text = output + "/";
    }
    r.data_path = input + "/";
    // The generated name was built from the unrepaired input folder, so it is mended here.
    r.save_path = repair_text(output_text);
    // Uses the same moment as generate_dir, so the stamps of a generated folder and a mesh run's
    // summary agree.
    r.meta_data_path = r.save_path + summary_file_name(tool, time_stamp(now));

    r.visualize_steps = values.visualize;
    // With rotation ticked exactly one of the two is set: "AUTO" chooses auto_rotate, any other
    // text chooses flip. Unticked, both stay false.
    if (values.rotate) {
        r.auto_rotate = values.rotation == "AUTO";
        r.flip = !r.auto_rotate;
    }
    r.array = values.array;
    r.export_rgb = values.output_type == "BOTH" || values.output_type == "RGB";
    // Any text other than "RGB" turns grey on, so at least one of the two image sets is exported.
    r.export_grey = values.output_type != "RGB";
    r.transparency = values.transparency;
    r.img_type = values.img_type;
    r.clean_noise = values.clean_noise;
    r.dpi = 900;
    return formed;
}

std::string file_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    // Looks for a character other than "." before the last one: "a.b.ply" gives ".ply", while
    // ".ply" and "..ply" give "".
    for (std::size_t i = 0; i < dot; ++i) {
        if (name[i] != '.') return name.substr(dot);
    }
    return "";
}

const std::vector<std::string>& tool_extensions(Tool tool) {
    // Built once on first use, so the returned reference stays valid between calls. The comparison
    // is exact, so ".PLY" is not taken.
    static const std::vector<std::string> mesh{".stl", ".ply", ".obj"};
    static const std::vector<std::string> point{".las", ".laz", ".xyz", ".pcd"};
    return tool == Tool::Meshlight ? mesh : point;
}

void mark_output_folder(const std::string& folder) {
    // An empty folder would make the marker path relative and put the marker in the current
    // directory.
    if (folder.empty()) return;
    std::error_code ec;
    const fs::path dir(folder);
    fs::create_directories(dir, ec);
    const fs::path marker = dir / kOutputMarker;
    if (fs::exists(marker, ec)) return;
    std::ofstream out(marker);
    out << "Lithoscribe output. Folders holding this file are not searched for scans.\n";
}

bool is_marked_output_folder(const std::string& folder) {
    std::error_code ec;
    // A folder with the marker's name does not count, and a failed check reads as unmarked, so
    // that folder is searched.
    return fs::is_regular_file(fs::path(folder) / kOutputMarker, ec);
}

namespace {

struct Walker {
    Tool tool;
    std::string data_path;
    std::string save_path;
    fs::path output_folder;  // canonical, or empty
    std::vector<ScanJob> jobs;

    bool skipped(const fs::path& folder) const {
        std::error_code ec;
        // Resolves links and ".." so that folders are compared by location, not by spelling.
        const fs::path canon = fs::weakly_canonical(folder, ec);
        if (ec) return false;
        if (!output_folder.empty() && canon == output_folder) return true;
        // The marker is the one rule for earlier runs' output, whatever the
        // folder's name: a folder whose marker was deleted is searched again.
        return is_marked_output_folder(folder.string());
    }

    void walk(const std::string& folder) {
        // Names are gathered before any recursion, which puts a folder's own scans ahead of those
        // in its sub-folders.
        std::vector<std::string> files, folders;
        std::error_code ec;
        fs::directory_iterator it(fs::path(folder), ec);
        if (ec) return;  // a folder that cannot be listed is passed over
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // If the listing fails partway, the names read so far are still used.
            if (ec) break;
            const std::string name = it->path().filename().string();
            std::error_code type_ec;
            const bool is_dir = it->is_directory(type_ec);  // follows links
            const bool is_link = it->is_symlink(type_ec);
            if (is_dir) {
                // Following them could recurse without end, for instance through a link to a
                // parent folder.
                if (!is_link) folders.push_back(name);  // links to folders are not followed
            } else {
                // Anything else with a scan's extension is a scan: a named pipe,
                // socket or device (or a dangling link) fails when it is read,
                // with its own row and error file, and never blocks the run.
                files.push_back(name);
            }
        }
        const auto& exts = tool_extensions(tool);
        for (const std::string& name : files) {
            const std::string ext = file_extension(name);
            bool taken = false;
            for (const auto& e : exts) taken |= ext == e;
            if (!taken) continue;
            ScanJob job;
            // The id stops at the first "." but the extension starts at the last: "site.v2.ply"
            // has the id "site" and the extension ".ply".
            job.scan_id = name.substr(0, name.find('.'));
            job.read_path = base::join_path(folder, name);
            // Mirrors the input tree under the output folder: with data_path "/in/" and save_path
            // "/out/", scans in "/in/a" get "/out/a". The closing "/" on both paths keeps the
            // joined result well formed.
            job.save_path = folder.compare(0, data_path.size(), data_path) == 0
                                ? save_path + folder.substr(data_path.size())
                                : save_path;
            jobs.push_back(std::move(job));
        }
        for (const std::string& name : folders) {
            const std::string sub = base::join_path(folder, name);
            // Tested on sub-folders only, so the starting folder is walked even when it is marked.
            if (skipped(sub)) continue;
            walk(sub);
        }
    }
};

}  // namespace

std::vector<ScanJob> discover_scans(Tool tool, const std::string& data_path,
                                    const std::string& save_path) {
    Walker w{tool, data_path, save_path, {}, {}};
    std::error_code ec;
    if (!save_path.empty()) {
        // The output folder may not exist yet, which weakly_canonical allows. If it fails, the
        // path is cleared and only the markers keep folders out.
        w.output_folder = fs::weakly_canonical(fs::path(save_path), ec);
        if (ec) w.output_folder.clear();
        // weakly_canonical keeps a trailing separator as an empty last part
        if (!w.output_folder.empty() && w.output_folder.filename().empty()) {
            // Turns "/out/" into "/out", the form skipped() gets for a sub-folder; otherwise the
            // two would not compare equal.
            w.output_folder = w.output_folder.parent_path();
        }
    }
    w.walk(data_path);
    // A member of a local is not moved implicitly on return, so without std::move the job list
    // would be copied.
    return std::move(w.jobs);
}

}  // namespace lsc
