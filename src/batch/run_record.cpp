/*
 * Turns a run's settings, times and scan counts into a small JSON file, reads such files back, and
 * joins those of a sharded run's tasks. On the way out, settings_json and run_record_json build
 * the text and RunRecorder saves it when constructed, on resumed() and on finish(). On the way
 * back, RecordReader cuts the text into members, parse_run_record checks them, and
 * merge_run_records compares the parts. The settings object travels as raw text throughout, so its
 * member order and spacing count when parts are compared.
 */
#include "batch/run_record.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <utility>
#include <variant>

#include "base/safe_write.h"
#include "base/utf8.h"
#include "base/version.h"
#include "batch/frame.h"
#include "batch/shard.h"

namespace fs = std::filesystem;

namespace lsc {

std::string run_record_name(const std::string& task_tag) {
    return task_tag.empty() ? "run.json" : "run_" + task_tag + ".json";
}

namespace {

// Length of the UTF-8 sequence starting at s[i] (1 to 4), or 0 when the bytes
// there are not a well-formed sequence (overlong forms and surrogates included).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Does no bounds check of its own, so for k above 0 a matching cont(k) has to come first, as
    // it does in each branch below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // The leads 0xC0 and 0xC1 fall through to the final 0, since they could only start overlong
    // forms of ASCII. A stray continuation byte (0x80 to 0xBF) ends there too.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

std::string json_number(double v) {
    // JSON has no way to write infinity or NaN.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // whatever the locale: 0.1 becomes "0.1". Such text fits well within the 64 bytes, so the
    // result code is not looked at.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string json_bool(bool v) { return v ? "true" : "false"; }

// Gives one spelling to the same folder, since the merge compares input folders as text: "/scans/"
// and "/scans/x/.." both become "/scans". The root "/" keeps its slash because the stripping stops
// at one character. If no absolute path can be formed, the folder is returned as given.
std::string absolute_folder(const std::string& folder) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(folder), ec);
    if (ec) return folder;
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// ---- reading a record back (the merge) ----

// A JSON reader for the records this module writes: the members of the top
// object, each kept as the text of its value.
class RecordReader {
public:
    // Keeps a reference, not a copy, so the text must outlive the reader.
    explicit RecordReader(const std::string& s) : s_(s) {}

    // "" on success.
    std::string members(std::map<std::string, std::string>& out) {
        // Walks the top object once, remembering where each value starts and cutting out the text
        // up to where value() stopped. When a key occurs twice, the later value wins. On an error,
        // `out` keeps the members read so far, so callers must look at the returned text first.
        skip();
        if (!take('{')) return "does not start with \"{\"";
        skip();
        if (take('}')) return end();
        for (;;) {
            std::string key;
            skip();
            if (!string(&key)) return "has a broken member name";
            skip();
            if (!take(':')) return "lacks a \":\" after \"" + key + "\"";
            skip();
            const std::size_t from = i_;
            if (!value(0)) return "has a broken value of \"" + key + "\"";
            out[key] = s_.substr(from, i_ - from);
            skip();
            // After a comma the loop demands another member name, so a trailing comma as in {"a":
            // 1,} is reported as a broken member name.
            if (take(',')) continue;
            if (take('}')) return end();
            return "lacks a \",\" or \"}\" after \"" + key + "\"";
        }
    }

    // The text of a JSON string value (with its quotes); false when it is not one.
    static bool unquote(const std::string& value, std::string& text) {
        RecordReader r(value);
        // The closing quote must also be the last character, so a value such as null or a number
        // gives false.
        return r.string(&text) && r.i_ == value.size();
    }

private:
    std::string end() {
        // Only whitespace may follow the closing brace, so a file with something appended is
        // refused instead of being half read.
        skip();
        return i_ == s_.size() ? "" : "has text after the closing \"}\"";
    }
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
            ++i_;
    }
    // Moves on only when the character matches, so callers can try one alternative after another
    // at the same place.
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool hex4(unsigned& v) {
        // Checked once up front, which lets the loop read four characters without testing the end
        // each time.
        if (i_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // Reads a quoted string from the current position and appends its decoded text to `out`; with
    // nullptr it only checks and steps over it. Reaching the end of the text before the closing
    // quote gives false, and `out` may then hold a part of the string.
    bool string(std::string* out) {
        if (!take('"')) return false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            // Raw control characters are not allowed inside a JSON string; json_string writes them
            // as escapes.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                if (out) *out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    if (out) base::append_utf8(*out, cp);
                    // The character has already been appended, so this skips the shared append of
                    // `plain` after the switch.
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
        return false;
    }
    // Steps over one value of any kind without storing it; the caller cuts out its text by
    // position. `depth` counts the enclosing arrays and objects within the member's value, and the
    // limit keeps the recursion, and with it the stack, bounded on deeply nested input.
    bool value(int depth) {
        if (i_ >= s_.size() || depth > 32) return false;
        const char c = s_[i_];
        if (c == '"') return string(nullptr);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            skip();
            if (take(close)) return true;
            for (;;) {
                skip();
                // Objects and arrays share this loop; an object merely has a name and a colon
                // before each value.
                if (c == '{') {
                    if (!string(nullptr)) return false;
                    skip();
                    if (!take(':')) return false;
                    skip();
                }
                if (!value(depth + 1)) return false;
                skip();
                if (take(',')) continue;
                return take(close);
            }
        }
        const std::size_t from = i_;
        // Collects letters and digits that can occur in a number, true, false or null, then judges
        // the whole word. For "1.5x" the word is "1.5", and the caller fails on the "x", where it
        // expects a comma or a closing bracket.
        while (i_ < s_.size() && std::string_view("+-0123456789.eEtruefalsn").find(s_[i_]) !=
                                     std::string_view::npos)
            ++i_;
        const std::string word = s_.substr(from, i_ - from);
        if (word == "true" || word == "false" || word == "null") return true;
        double d = 0;
        const auto r = std::from_chars(word.data(), word.data() + word.size(), d);
        // The number must use up the whole word and fit a double, so "1-2" and "1e999" are
        // refused.
        return !word.empty() && r.ec == std::errc() && r.ptr == word.data() + word.size();
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

// Takes a plain unsigned whole number. "41" passes; "-1", "4.0", "null", an empty text and a
// number too large for size_t do not.
bool parse_count(const std::string& text, std::size_t& n) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool read_text(const fs::path& path, std::string& text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// K and N of a file name "<head>K_of_N<tail>" (1 <= K <= N).
bool part_of_name(const std::string& name, const std::string& head, const std::string& tail,
                  Shard& shard) {
    // The length test comes first: it rules out an empty middle and keeps the start position of
    // the tail comparison from wrapping below zero.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    // With head "x_part_" and tail ".csv", the name "x_part_2_of_8.csv" leaves "2_of_8", which
    // splits into "2" and, four characters after the separator's start, "8".
    const auto of = middle.find("_of_");
    if (of == std::string::npos) return false;
    const auto whole = [](const std::string& t, int& v) {
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // At most eight digits, which fit an int. Both numbers must be at least 1.
        return !t.empty() && t.size() < 9 && t[0] != '-' && t[0] != '+' && r.ec == std::errc() &&
               r.ptr == t.data() + t.size() && v >= 1;
    };
    return whole(middle.substr(0, of), shard.index) && whole(middle.substr(of + 4), shard.count) &&
           shard.index <= shard.count;
}

}  // namespace

std::string json_string(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Skips one byte only, so a good character right after a broken one survives: the
            // bytes E2 41 become U+FFFD and "A".
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

std::string iso_local_time(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    // localtime_r fills a caller's struct, where localtime would return one shared by all threads.
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32], zone[8];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // "+0100"
    std::string z(zone);
    // strftime gives the offset without a colon, while iso_time_seconds expects one: "+0100"
    // becomes "+01:00". An offset of another length is left as it is.
    if (z.size() == 5) z.insert(3, ":");
    return stamp + z;
}

bool iso_time_seconds(const std::string& text, long long& seconds) {
    int y, mo, d, h, mi, s, zh, zm;
    char sign, colon;
    int used = 0;
    // All ten fields must be read, and %n must then report the full length, so text after the
    // offset is refused. `seconds` is left untouched on failure.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d%c%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &sign, &zh, &colon, &zm, &used) != 10 ||
        static_cast<std::size_t>(used) != text.size() || (sign != '+' && sign != '-') ||
        colon != ':' || mo < 1 || mo > 12 || d < 1 || d > 31) {
        return false;
    }
    // Days since 1970-01-01 of the civil date (proleptic Gregorian).
    const int yy = y - (mo <= 2 ? 1 : 0);
    // Years are counted from March, which puts the leap day at the end, and grouped in 400-year
    // eras of 146097 days. For 1970-01-01, yy is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 = 719468, so days is 0.
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const int yoe = yy - era * 400;
    const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    // The offset is taken off to reach UTC: 23:50:13+01:00 counts as 22:50:13. This lets times
    // with different offsets be compared.
    const long long offset = (sign == '-' ? -1 : 1) * (zh * 3600LL + zm * 60LL);
    seconds = days * 86400 + h * 3600LL + mi * 60LL + s - offset;
    return true;
}

std::string settings_json(const RunRequest& r) {
    // One overload for each kind of value a setting can hold; std::visit does not compile if one
    // has no match. A Duration is written as its number of seconds.
    struct Json {
        std::string operator()(const NoValue&) const { return "null"; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return json_number(v); }
        std::string operator()(bool v) const { return json_bool(v); }
        std::string operator()(const std::string& v) const { return json_string(v); }
        std::string operator()(const Duration& d) const { return json_number(d.seconds); }
    };
    std::string out = "{";
    for (const auto& [key, cell] : request_settings(r)) {
        // `out` is longer than its opening brace once a setting has been written, which decides
        // whether a comma is needed.
        out += (out.size() > 1 ? ",\n    " : "\n    ") + json_string(key) + ": " +
               std::visit(Json{}, cell);
    }
    return out + "\n  }";
}

std::string run_record_json(const RunRecord& r) {
    std::string out = "{\n";
    out += "  \"version\": " + json_string(r.version) + ",\n";
    // Inserted unquoted, so it must already be a complete JSON object.
    out += "  \"settings\": " + r.settings_json + ",\n";
    out += "  \"started\": " + json_string(r.started) + ",\n";
    out += "  \"finished\": " + (r.finished.empty() ? "null" : json_string(r.finished)) + ",\n";
    out += "  \"input\": " + json_string(r.input) + ",\n";
    out += "  \"scans_done\": " + std::to_string(r.scans_done) + ",\n";
    out += "  \"scans_failed\": " + std::to_string(r.scans_failed) + "\n}\n";
    return out;
}

std::string parse_run_record(const std::string& text, RunRecord& record) {
    std::map<std::string, std::string> m;
    if (std::string bad = RecordReader(text).members(m); !bad.empty()) return bad;
    for (const char* key :
         {"version", "settings", "started", "finished", "input", "scans_done", "scans_failed"}) {
        // Each name listed here is required and must match one run_record_json writes. Members
        // with other names are ignored.
        if (m.count(key) == 0) return std::string("lacks \"") + key + "\"";
    }
    const auto text_of = [&](const char* key, std::string& out) {
        return RecordReader::unquote(m[key], out);
    };
    if (!text_of("version", record.version)) return "has no version text";
    if (!text_of("started", record.started)) return "has no start time";
    if (!text_of("input", record.input)) return "has no input folder";
    record.finished.clear();
    if (m["finished"] != "null" && !text_of("finished", record.finished))
        return "has a broken finish time";
    if (m["settings"].empty() || m["settings"][0] != '{') return "has no settings object";
    // The object's text has been checked by the reader but is kept undecoded, spacing included,
    // for the merge to compare.
    record.settings_json = m["settings"];
    if (!parse_count(m["scans_done"], record.scans_done) ||
        !parse_count(m["scans_failed"], record.scans_failed)) {
        return "has broken scan counts";
    }
    return "";
}

RunRecorder::RunRecorder(const RunRequest& request) {
    // path_ stays empty, which turns each later write() into a no-op.
    if (request.meta_data_path.empty()) return;
    fs::path folder = fs::path(request.meta_data_path).parent_path();
    // A bare file name has no parent path; without "." the folder test in write() would fail and
    // no record would be saved.
    if (folder.empty()) folder = ".";
    path_ = (folder / run_record_name(request.task_tag)).string();
    record_.version = version_text();
    record_.settings_json = settings_json(request);
    record_.started = iso_local_time(std::chrono::system_clock::now());
    record_.input = absolute_folder(request.data_path);
    if (request.resume) {
        // A resumed run keeps the stopped run's start time where it can be read.
        std::ifstream f(path_, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
        RunRecord before;
        long long seconds = 0;
        // The old file must be read before write() below replaces it. When it is absent or cannot
        // be parsed, or its start time has another form, the current time stands.
        if (parse_run_record(text, before).empty() && iso_time_seconds(before.started, seconds)) {
            record_.started = before.started;
        }
    }
    write();
}

void RunRecorder::resumed(std::size_t done, std::size_t failed) {
    // Sets the counts instead of adding to them, so this has to come before the first
    // scan_finished() of the resumed run.
    record_.scans_done = done;
    record_.scans_failed = failed;
    write();
}

void RunRecorder::finish() {
    // The finish time is what marks the run as ended: merge_run_records reports a part whose
    // record has none.
    record_.finished = iso_local_time(std::chrono::system_clock::now());
    write();
}

void RunRecorder::write() {
    // The record never makes the folder itself: where the summary cannot go,
    // neither does the record (the folder appears with the first scan or the summary).
    std::error_code ec;
    if (path_.empty() || !fs::is_directory(fs::path(path_).parent_path(), ec)) return;
    try {
        // A failed save is caught here so that it cannot end the run. Later calls still try to
        // save; only the message is held back after the first.
        base::save_text(path_, run_record_json(record_), kRunRecordStage);
    } catch (const std::exception& e) {
        if (!warned_) std::cerr << "lithoscribe: " << e.what() << "\n";
        warned_ = true;
    }
}

RecordMerge merge_run_records(const std::string& output_dir) {
    RecordMerge merge;
    const fs::path out(output_dir);
    // The summary parts present: their tasks have ended and must have said so.
    std::map<std::pair<int, int>, bool> parts;  // (N, K)
    std::error_code ec;
    // The error_code forms do not throw; a folder that cannot be read simply ends the loop with
    // the parts found so far.
    for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const Tool tool : {Tool::Meshlight, Tool::Cloudlight}) {
            Shard s;
            if (part_of_name(name, summary_stem(tool) + "_part_", ".csv", s)) {
                parts[{s.count, s.index}] = true;
            }
        }
    }
    const RunRecord* first = nullptr;
    std::string first_name;
    std::vector<RunRecord> records;
    // `first` points into this vector, so it must not reallocate while records are added. At most
    // one record is added per part, so this capacity is enough.
    records.reserve(parts.size());
    for (const auto& [nk, present] : parts) {
        // The map key holds N then K, while the shard takes K then N, hence the swap.
        const std::string name = run_record_name(shard_tag({nk.second, nk.first}));
        const std::string part =
            "part " + std::to_string(nk.second) + " of " + std::to_string(nk.first);
        std::string text;
        if (!read_text(out / name, text)) {
            merge.problems.push_back(part + " has its summary but no run record (" + name + ")");
            continue;
        }
        RunRecord r;
        if (std::string bad = parse_run_record(text, r); !bad.empty()) {
            merge.problems.push_back(name + " " + bad);
            continue;
        }
        // Such a record is left out of the comparisons, as are missing and broken ones, so `first`
        // is the first part with a finished record.
        if (r.finished.empty()) {
            merge.problems.push_back(part + " has not finished: " + name +
                                     " has no finish time");
            continue;
        }
        records.push_back(std::move(r));
        if (!first) {
            first = &records.back();
            first_name = name;
            continue;
        }
        const RunRecord& now = records.back();
        // Names both values in the message, the part's own first. Settings are compared apart from
        // this because their text is too long to quote.
        const auto differ = [&](const char* what, const std::string& a, const std::string& b) {
            if (a == b) return;
            merge.problems.push_back(part + " was made with another " + what + " (" + b +
                                     ") than " + first_name + " (" + a + ")");
        };
        differ("version", first->version, now.version);
        differ("input folder", first->input, now.input);
        if (first->settings_json != now.settings_json) {
            merge.problems.push_back(part + " was made with other settings than " + first_name +
                                     " (see the \"settings\" of " + name + ")");
        }
    }
    // With problems, or with no parts at all, the record stays empty and `parts` stays 0. In the
    // second case `problems` is empty too, so a caller tells it from success by `parts`.
    if (!merge.problems.empty() || records.empty()) return merge;

    RunRecord& m = merge.record;
    // Version, settings and input folder are equal in all records by now, so the first one's serve
    // for the whole run.
    m = records.front();
    long long earliest = 0, latest = 0;
    bool have_start = iso_time_seconds(m.started, earliest);
    bool have_finish = iso_time_seconds(m.finished, latest);
    for (std::size_t i = 1; i < records.size(); ++i) {
        const RunRecord& r = records[i];
        long long t = 0;
        // Times are compared as UTC seconds but kept as the part's own text, offset included. If
        // the first record's time has an unknown form, the first readable one replaces it; if none
        // is readable, the first record's text stays.
        if (iso_time_seconds(r.started, t) && (!have_start || t < earliest)) {
            earliest = t;
            have_start = true;
            m.started = r.started;
        }
        if (iso_time_seconds(r.finished, t) && (!have_finish || t > latest)) {
            latest = t;
            have_finish = true;
            m.finished = r.finished;
        }
        m.scans_done += r.scans_done;
        m.scans_failed += r.scans_failed;
    }
    merge.parts = static_cast<int>(records.size());
    return merge;
}

}  // namespace lsc
