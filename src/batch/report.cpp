/*
 * Builds the HTML page that shows a batch run's progress and results, and keeps it current on
 * disk. RunReport drives it: begin_scan() arranges for thumbnails, end_scan() turns the summary's
 * latest cells into one finished HTML row, and the whole page is then written again from the
 * stored rows. Ending without finish() marks the run as stopped. A resumed run reads its rows back
 * from the old page by plain text search, so the markup made by report_row_html() and the search
 * strings in the report_page_rows() group must change together. Trouble with the report is warned
 * about once and does not stop the batch.
 */
#include "batch/report.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <variant>

#include "base/safe_write.h"
#include "base/version.h"
#include "batch/frame.h"
#include "batch/run_record.h"
#include "imaging/export_sets.h"
#include "imaging/relief.h"
#include "imaging/writers.h"

namespace fs = std::filesystem;

namespace lsc {

// Covers element text as well as attribute values in either kind of quote. The row readers below
// rely on it too: they take the first '>' as the end of the row's opening tag and the next '"' as
// the end of a value.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += ch;
        }
    }
    return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" turns into "%C3%A9" and a
// space into "%20". The slash stays, which keeps a relative path's folders; a colon is escaped, so
// a file name cannot be read as a URL scheme.
std::string url_path(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        // The unsigned type keeps bytes above 127 positive, as the table index b >> 4 needs.
        const auto b = static_cast<unsigned char>(ch);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                           b == '~' || b == '/';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// The tag gives runs that share an output folder separate pages: "a1" gives "report_a1.html".
std::string report_file_name(const std::string& task_tag) {
    return task_tag.empty() ? kReportFile : "report_" + task_tag + ".html";
}

namespace {

// ---- the page ----

const char* kStyle = R"CSS(
body{font:14px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif;margin:0;background:#f4f4f2;color:#1d1d1f}
header{background:#23272e;color:#f4f4f2;padding:14px 24px}
header h1{font-size:20px;font-weight:600;margin:0 0 8px}
dl.run{display:grid;grid-template-columns:max-content 1fr max-content 1fr;gap:2px 14px;margin:0}
dl.run dt{color:#a9b0ba}dl.run dd{margin:0;overflow-wrap:anywhere}header a{color:#9ecbff}
.state-running{color:#ffd479}.state-finished{color:#8fe388}.state-stopped{color:#ff8a80}
.bar{padding:10px 24px;display:flex;gap:24px;align-items:center}
main{padding:0 24px 24px}
table{border-collapse:collapse;background:#fff;width:100%}
th,td{border-bottom:1px solid #e2e2de;padding:6px 8px;vertical-align:middle;text-align:left}
th{background:#e9e9e5;position:sticky;top:0;font-weight:600}
th[data-key]{cursor:pointer;white-space:nowrap}th[data-key]:hover{background:#dcdcd6}
th[aria-sort=ascending]::after{content:" \25B2"}th[aria-sort=descending]::after{content:" \25BC"}
td.num{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
td.pic{text-align:center;width:150px}
td.pic img{max-width:144px;max-height:144px;width:auto;height:auto;background:#000;display:block;margin:auto}
td.scan{min-width:9em}
.scan b{font-size:15px;overflow-wrap:break-word}.scan small{display:block;color:#6b6b70;overflow-wrap:break-word}
tr.failed{background:#fff1f0}
td.error{color:#8c1d18}td.error pre{white-space:pre-wrap;margin:4px 0;font:13px/1.35 ui-monospace,monospace}
.none{color:#9a9aa0}
table.failed-only tr.ok{display:none}
)CSS";

// Sorting by a column header and the "Failed only" filter; the choice is kept
// in the address's fragment so that it survives the page's reloads during a run.
const char* kScript = R"JS(
(function(){
var table=document.getElementById('scans');if(!table)return;
var body=table.tBodies[0],heads=table.tHead.rows[0].cells,box=document.getElementById('failed-only');
var state={key:'n',dir:1,failed:false};
function value(row,key){var v=row.getAttribute('data-'+key);
 if(key==='scan')return v;var x=parseFloat(v);return isNaN(x)?null:x;}
function apply(){
 var rows=Array.prototype.slice.call(body.rows);
 rows.sort(function(a,b){var x=value(a,state.key),y=value(b,state.key);
  if(x===y)return value(a,'n')-value(b,'n');if(x===null)return 1;if(y===null)return -1;
  var c=typeof x==='string'?x.localeCompare(y):x-y;return c*state.dir;});
 rows.forEach(function(r){body.appendChild(r);});
 for(var i=0;i<heads.length;i++){var k=heads[i].getAttribute('data-key');if(!k)continue;
  if(k===state.key)heads[i].setAttribute('aria-sort',state.dir>0?'ascending':'descending');
  else heads[i].removeAttribute('aria-sort');}
 table.classList.toggle('failed-only',state.failed);box.checked=state.failed;
 history.replaceState(null,'','#sort='+state.key+(state.dir<0?'-':'')+(state.failed?'&failed':''));}
var m=/sort=([a-z]+)(-?)/.exec(location.hash);
if(m){state.key=m[1];state.dir=m[2]?-1:1;}state.failed=/failed/.test(location.hash);
for(var i=0;i<heads.length;i++)(function(h){var k=h.getAttribute('data-key');if(!k)return;
 h.tabIndex=0;function go(){state.dir=state.key===k?-state.dir:1;state.key=k;apply();}
 h.addEventListener('click',go);h.addEventListener('keydown',function(e){if(e.key==='Enter')go();});})(heads[i]);
box.addEventListener('change',function(){state.failed=box.checked;apply();});
apply();})();
)JS";

// Seventeen significant digits are enough to restore a double exactly. A value that is not finite
// gives an empty attribute, which the page's script reads as null and sorts last in both
// directions.
std::string number_attr(double v) {
    if (!std::isfinite(v)) return "";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Expects plain text in both members and escapes it here. An empty text shows a dash, and the
// title then explains on hover why there is no number.
std::string value_cell(const ReportValue& v) {
    std::string out = "<td class=\"num\"";
    if (!v.title.empty()) out += " title=\"" + html_escape(v.title) + "\"";
    out += ">";
    out += v.text.empty() ? "<span class=\"none\">&mdash;</span>" : html_escape(v.text);
    return out + "</td>";
}

// Falls back in steps: a thumbnail linked to the full image, a text link when only the full image
// is known, and a dash when neither path is set.
std::string picture_cell(const ReportPicture& p) {
    std::string out = "<td class=\"pic\">";
    const std::string href = html_escape(url_path(p.full));
    if (!p.thumb.empty()) {
        out += "<a href=\"" + href + "\"><img src=\"" + html_escape(url_path(p.thumb)) +
               "\" width=\"" + std::to_string(p.width) + "\" height=\"" +
               std::to_string(p.height) + "\" alt=\"" + html_escape(p.label) + "\" title=\"" +
               html_escape(p.label) + "\"></a>";
    } else if (!p.full.empty()) {
        out += "<a href=\"" + href + "\">" + html_escape(p.label) + "</a>";
    } else {
        out += "<span class=\"none\">&mdash;</span>";
    }
    return out + "</td>";
}

std::string duration_words(double seconds) {
    char buf[64];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    } else {
        // Rounding comes before the choice of unit, so 3599.7 s counts as 3600 and reads "1 h 00
        // min", while 125.4 s reads "2 min 05 s".
        const long s = std::lround(seconds);
        if (s < 3600) {
            std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
        } else {
            std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, (s % 3600) / 60);
        }
    }
    return buf;
}

}  // namespace

std::string report_row_html(const ReportRow& r, std::size_t pictures) {
    std::string h;
    // The class has to stay the first attribute, since report_page_rows() and report_row_failed()
    // match it literally. The data- names are the keys of the sortable headings in report_page(),
    // and the script looks them up by those names.
    h += "<tr class=\"" + std::string(r.failed ? "failed" : "ok") + "\" data-n=\"" +
         std::to_string(r.number) + "\" data-scan=\"" + html_escape(r.scan_id) +
         "\" data-points=\"" + number_attr(r.points.sort) + "\" data-res=\"" +
         number_attr(r.resolution.sort) + "\" data-rot=\"" + number_attr(r.rotation.sort) +
         "\" data-size=\"" + number_attr(r.image_size.sort) + "\" data-time=\"" +
         number_attr(r.time.sort) + "\">";
    h += "<td class=\"num\">" + std::to_string(r.number) + "</td>";
    h += "<td class=\"scan\"><b>" + html_escape(r.scan_id) + "</b><small>" +
         html_escape(r.source) + "</small></td>";
    if (r.failed) {
        // The error text takes the place of all the picture cells, so the value cells after it
        // still line up with their headings.
        h += "<td class=\"error\" colspan=\"" + std::to_string(pictures) + "\">Failed";
        if (!r.stage.empty()) h += " at <b>" + html_escape(r.stage) + "</b>";
        h += "<pre>" + html_escape(r.message) + "</pre>";
        if (!r.error_file.empty()) {
            h += "<a href=\"" + html_escape(url_path(r.error_file)) + "\">" +
                 html_escape(fs::path(r.error_file).filename().string()) + "</a>";
        }
        h += "</td>";
    } else {
        for (const ReportPicture& p : r.pictures) h += picture_cell(p);
        // Fills up a row with fewer pictures than the table has columns, as when no thumbnails
        // could be prepared for the scan.
        for (std::size_t i = r.pictures.size(); i < pictures; ++i) h += "<td class=\"pic\"></td>";
    }
    // The order must match the headings Points, Resolution, Rotation, Image size and Time in
    // report_page().
    for (const ReportValue* v : {&r.points, &r.resolution, &r.rotation, &r.image_size, &r.time}) {
        h += value_cell(*v);
    }
    h += "</tr>\n";
    return h;
}

// Renders all rows afresh from their data, while RunReport keeps rendered rows and calls
// report_page() directly.
std::string report_html(const ReportRun& run, const std::vector<ReportRow>& rows) {
    std::vector<std::string> html;
    std::size_t failed = 0;
    for (const ReportRow& r : rows) {
        html.push_back(report_row_html(r, report_pictures(run)));
        failed += r.failed ? 1 : 0;
    }
    return report_page(run, html, failed);
}

std::string report_page(const ReportRun& run, const std::vector<std::string>& rows,
                        std::size_t failed) {
    // failed must not exceed the number of rows, because the subtraction is unsigned and would
    // wrap round.
    const std::size_t done = rows.size() - failed;

    std::string state;
    const char* state_class = "state-running";
    switch (run.state) {
        case ReportRun::State::Running:
            // Failed scans count as processed here; the "Scans" entry further down separates them.
            state = "running, " + std::to_string(rows.size()) + " of " +
                    std::to_string(run.total) + " scans processed";
            break;
        case ReportRun::State::Finished:
            state = "finished";
            state_class = "state-finished";
            break;
        case ReportRun::State::Stopped:
            state = "stopped before the end";
            state_class = "state-stopped";
            break;
    }

    std::string h;
    // A rough estimate of the page's size that spares repeated growth of the string; a wrong guess
    // costs time, not correctness.
    h.reserve(4096 + rows.size() * 1600);
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // While the run goes on the page reloads itself to show the scans done since.
    if (run.state == ReportRun::State::Running) {
        h += "<meta http-equiv=\"refresh\" content=\"10\">\n";
    }
    h += "<title>" + html_escape("Lithoscribe run report: " + run.tool) + "</title>\n";
    h += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<header>\n";
    h += "<h1>Lithoscribe run report &middot; " + html_escape(run.tool) + "</h1>\n";
    h += "<dl class=\"run\">\n";
    // Escapes the name but inserts the value as markup, so that links and spans can be passed.
    // Callers have to escape plain values themselves.
    auto fact = [&h](const std::string& name, const std::string& value_html) {
        h += "<dt>" + html_escape(name) + "</dt><dd>" + value_html + "</dd>\n";
    };
    fact("Input folder", html_escape(run.input_folder));
    fact("Started", html_escape(run.started));
    if (!run.version.empty()) fact("Version", html_escape(run.version));
    if (!run.host.empty()) fact("Host", html_escape(run.host));
    for (const auto& [name, value] : run.settings) {
        fact(name, value.empty() ? "<span class=\"none\">&mdash;</span>" : html_escape(value));
    }
    fact("State", "<span class=\"" + std::string(state_class) + "\">" + html_escape(state) +
                      "</span>");
    fact("Scans", std::to_string(done) + " done, " + std::to_string(failed) + " failed");
    fact("Total time", html_escape(duration_words(run.seconds)));
    if (!run.summary.empty()) {
        const std::string name = fs::path(run.summary).filename().string();
        fact("Summary", "<a href=\"" + html_escape(url_path(run.summary)) + "\">" +
                            html_escape(name) + "</a>");
    }
    if (!run.record.empty()) {
        fact("Run record", "<a href=\"" + html_escape(url_path(run.record)) + "\">" +
                               html_escape(run.record) + "</a>");
    }
    h += "</dl>\n</header>\n";

    h += "<div class=\"bar\"><label><input type=\"checkbox\" id=\"failed-only\"> Failed only"
         "</label><span>Click a column title to sort by it.</span></div>\n";
    h += "<main>\n<table id=\"scans\">\n<thead><tr>"
         "<th data-key=\"n\">#</th><th data-key=\"scan\">Scan</th>"
         "<th>Depth</th><th>Normal</th><th>Blended (texture level)</th>"
         "<th>Blended (object level)</th>" +
         std::string(run.relief ? "<th>Relief composite</th>" : "") +
         "<th data-key=\"points\">Points</th><th data-key=\"res\">Resolution</th>"
         "<th data-key=\"rot\">Rotation</th><th data-key=\"size\">Image size</th>"
         "<th data-key=\"time\">Time</th></tr></thead>\n<tbody>\n";
    const std::size_t pictures = report_pictures(run);
    for (const std::string& row : rows) h += row;
    if (rows.empty()) {
        // The seven other columns are the number, the scan and the five values, so four picture
        // columns give a span of 11. This row has no class attribute, which keeps
        // report_page_rows() from taking it for a scan.
        h += "<tr><td colspan=\"" + std::to_string(pictures + 7) +
             "\" class=\"none\">No scan processed yet.</td></tr>\n";
    }
    // The script runs as soon as it is parsed and looks up the table by its id, so it has to
    // follow the table.
    h += "</tbody>\n</table>\n</main>\n<script>" + std::string(kScript) + "</script>\n";
    h += "</body>\n</html>\n";
    return h;
}

std::vector<std::string> report_page_rows(const std::string& page) {
    // A row starts with "<tr class=" and ends with "</tr>" and its line end; a
    // "<" inside the row's texts is always escaped.
    std::vector<std::string> rows;
    const std::size_t body = page.find("<tbody>");
    const std::size_t body_end = page.find("</tbody>");
    if (body == std::string::npos || body_end == std::string::npos) return rows;
    // A search that finds no further row returns npos, which is not below body_end and so ends the
    // loop. A page without both body tags, such as an empty one, has already given an empty list.
    for (std::size_t at = page.find("<tr class=\"", body); at < body_end;
         at = page.find("<tr class=\"", at)) {
        const std::size_t end = page.find("</tr>\n", at);
        // A row whose end is missing or lies outside the body is dropped, along with whatever
        // follows it.
        if (end == std::string::npos || end > body_end) break;
        // Six is the length of "</tr>" with its line end, so a row read back is byte for byte the
        // one that was written.
        rows.push_back(page.substr(at, end + 6 - at));
        at = end + 6;
    }
    return rows;
}

// Returns the value still escaped, so it has to be compared with escaped text. The result is empty
// both for an attribute that is absent and for one that is blank.
std::string report_row_attr(const std::string& row, const std::string& name) {
    const std::string key = " data-" + name + "=\"";
    const std::size_t head_end = row.find('>');
    const std::size_t at = row.find(key);
    // A match beyond the first '>' belongs to the row's contents and not to its opening tag.
    if (at == std::string::npos || at > head_end) return "";
    const std::size_t from = at + key.size();
    return row.substr(from, row.find('"', from) - from);
}

bool report_row_failed(const std::string& row) { return row.rfind("<tr class=\"failed\"", 0) == 0; }

// Changes the number in the attribute used for sorting and in the visible first cell. A row in
// which the old number is not found comes back as it was.
std::string renumbered_report_row(const std::string& row, std::size_t n) {
    const std::string old_n = report_row_attr(row, "n");
    const std::string number = std::to_string(n);
    std::string out = row;
    const std::string attr = " data-n=\"" + old_n + "\"";
    const std::size_t a = out.find(attr);
    if (a != std::string::npos) out.replace(a, attr.size(), " data-n=\"" + number + "\"");
    const std::string cell = "<td class=\"num\">" + old_n + "</td>";
    // The number cell comes first in the row, so the first match is the right one even if a later
    // value is the same, as in row 3 of a scan with 3 points.
    const std::size_t c = out.find(cell);
    if (c != std::string::npos) out.replace(c, cell.size(), "<td class=\"num\">" + number + "</td>");
    return out;
}

ReportRun report_run_of(const RunRequest& request) {
    ReportRun run;
    run.tool = request.tool == Tool::Cloudlight ? "Cloudlight" : "Meshlight";
    // The error code overload avoids an exception; if the path cannot be made absolute, the page
    // shows it as it was given.
    std::error_code ec;
    const fs::path input = fs::absolute(fs::path(request.data_path), ec);
    run.input_folder = ec ? request.data_path : input.lexically_normal().string();
    for (const auto& [name, cell] : setting_cells(request)) {
        // Settings go through the summary's cell_text(), so a Boolean reads "True" or "False" here
        // as it does in the CSV.
        run.settings.emplace_back(name, cell_text(cell));
    }
    run.total = request.files.size();
    run.relief = request.relief;
    return run;
}

// ---- keeping the page up to date ----

namespace {

// Texture before object, the order of the page's headings and of the labels in add_row().
const char* const kBlendKeys[] = {"texture_level", "object_level"};

// Null stands for an unknown or empty column, where MetaData::column() would throw for an unknown
// one. The last cell belongs to the current scan only if that scan has already filled the column;
// otherwise it is an earlier scan's.
const Cell* last_cell(const MetaData& meta, const std::string& column) {
    for (const auto& [name, cells] : meta.columns()) {
        if (name == column) return cells.empty() ? nullptr : &cells.back();
    }
    return nullptr;
}

// Booleans, texts and missing values give NaN, which the callers treat as "no number".
double cell_number(const Cell* c) {
    if (!c) return std::numeric_limits<double>::quiet_NaN();
    if (const auto* i = std::get_if<std::int64_t>(c)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(c)) return *d;
    if (const auto* t = std::get_if<Duration>(c)) return t->seconds;
    return std::numeric_limits<double>::quiet_NaN();
}

// A summary cell as shown: numbers in `format`, texts ("Auto-rotation skipped",
// "ERROR") as a dash that names them on hover.
ReportValue shown(const Cell* c, const char* format) {
    ReportValue v;
    v.sort = cell_number(c);
    if (std::isfinite(v.sort)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, format, v.sort);
        v.text = buf;
    } else if (c) {
        // A NoValue cell has an empty text and so leaves the title out as well.
        v.title = cell_text(*c);
    }
    return v;
}

}  // namespace

// The clock for the total time starts here. With request.resume set the constructor writes
// nothing, so an existing page is still there for resume() to read.
RunReport::RunReport(const RunRequest& request, std::string output_folder)
    : request_(request),
      folder_(base::join_path(output_folder, "")),
      start_(std::chrono::steady_clock::now()),
      run_(report_run_of(request)) {
    run_.started = time_stamp(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    run_.version = version_text();
    // The zeroed buffer and the size less one leave a terminating zero even if the host name is
    // cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) run_.host = host;
    run_.record = run_record_name(request.task_tag);
    run_.total = request.files.size();
    if (!request.resume) write();  // a resumed run's page is read first (resume())
}

// Takes over the old page's leading rows as long as both scan id and number agree, and returns how
// many. For ids A, B, C and a page with A, B, X it keeps two rows and returns 2. Without an output
// folder there is no page to compare, so it returns the full count.
std::size_t RunReport::resume(const std::vector<std::string>& scan_ids) {
    if (folder_.empty()) return scan_ids.size();
    // A page that cannot be opened reads as empty text, which gives no rows and a result of 0.
    std::ifstream f(folder_ + report_file_name(request_.task_tag), std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::vector<std::string> rows = report_page_rows(page);
    std::size_t n = 0;
    for (; n < scan_ids.size() && n < rows.size(); ++n) {
        // The attribute holds escaped text, so the id is escaped before the comparison; "a&b"
        // would otherwise not match its own row.
        if (report_row_attr(rows[n], "scan") != html_escape(scan_ids[n]) ||
            report_row_attr(rows[n], "n") != std::to_string(n + 1)) {
            break;
        }
        failed_ += report_row_failed(rows[n]) ? 1 : 0;
        rows_.push_back(rows[n]);
    }
    write();
    return n;
}

RunReport::~RunReport() {
    // The state is still Running if finish() was not reached, for instance when an exception ends
    // the driver. The last write then also drops the page's automatic reload.
    if (run_.state == ReportRun::State::Running) {
        run_.state = ReportRun::State::Stopped;
        write();
    }
}

// Compares the paths as text, so the file need not exist and links are not resolved: with folder
// "/out/", "/out/s1/a.png" becomes "s1/a.png". When no relative form exists, as between an
// absolute and a relative path, the path is returned unchanged.
std::string RunReport::relative(const std::string& path) const {
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(
        fs::path(folder_).lexically_normal());
    return rel.empty() ? path : rel.generic_string();
}

// The report owns the returned object, which lives until end_scan() or the next begin_scan(). Null
// means that no thumbnails are collected; the scan itself can go on.
pc_image::ThumbnailTap* RunReport::begin_scan(const ScanJob& job, const std::string& scan_folder) {
    wanted_.clear();
    tap_.reset();
    if (folder_.empty()) return nullptr;
    try {
        return prepare_tap(job, scan_folder);
    } catch (const std::exception& e) {
        warn(e.what());
        wanted_.clear();
        tap_.reset();
        return nullptr;
    }
}

pc_image::ThumbnailTap* RunReport::prepare_tap(const ScanJob& job, const std::string& scan_folder) {
    // The pictures a row shows, and the files their thumbnails are taken from:
    // the depth and normal images, and the blends of the colour set when it is
    // written, else those of the greyscale set.
    const std::string F = base::join_path(scan_folder, "");
    const std::string& I = job.scan_id;
    const std::string& T = request_.img_type;
    // The order of these entries sets the picture columns and has to match the headings and the
    // labels in add_row().
    wanted_.emplace_back("depth", F + pc_image::depth_map_name(I, T));
    wanted_.emplace_back("normal", F + pc_image::normal_map_name(I, T));
    for (const char* K : kBlendKeys) {
        wanted_.emplace_back(std::string("blended_") + K,
                             F + pc_image::blended_map_name(I, K, !request_.export_rgb, T));
    }
    if (request_.relief) {
        wanted_.emplace_back("relief_composite",
                             F + pc_image::relief_map_name(I, "relief_composite", T));
    }
    tap_ = std::make_unique<pc_image::ThumbnailTap>();
    // The name given here is the key under which add_row() looks for the finished thumbnail.
    for (const auto& [name, path] : wanted_) tap_->want(path, name);
    return tap_.get();
}

// Call it once the scan's cells, the id included, are in the summary, because the row is made from
// the last cell of each column it shows. If making the row fails, the tap is still released and
// the page is still written, without that row.
void RunReport::end_scan(const MetaData& meta, const ScanJob& job, bool failed,
                         const std::string& stage, const std::string& message,
                         const std::string& error_file) {
    try {
        add_row(meta, job, failed, stage, message, error_file);
    } catch (const std::exception& e) {
        warn(e.what());
    }
    tap_.reset();
    wanted_.clear();
    write();
}

void RunReport::warn(const std::string& what) {
    // One flag serves all kinds of report trouble, so a full disk does not repeat the message for
    // each scan.
    if (!warned_) std::cerr << "lithoscribe: cannot write the run report: " << what << "\n";
    warned_ = true;
}

void RunReport::add_row(const MetaData& meta, const ScanJob& job, bool failed,
                        const std::string& stage, const std::string& message,
                        const std::string& error_file) {
    if (folder_.empty()) return;
    ReportRow row;
    // With this scan's id already recorded, the row count is its number, starting at 1.
    row.number = meta.rows();
    row.scan_id = job.scan_id;
    // Shortens the path to the part below the data folder: with "/in/", "/in/a/b.ply" becomes
    // "a/b.ply". A path that does not start with the folder is shown in full.
    row.source = job.read_path.compare(0, request_.data_path.size(), request_.data_path) == 0 &&
                         !request_.data_path.empty()
                     ? job.read_path.substr(request_.data_path.size())
                     : job.read_path;
    row.failed = failed;
    row.points = shown(last_cell(meta, "pc_n_points"), "%.0f");
    row.resolution = shown(last_cell(meta, "pc_resolution"), "%.4g");
    row.rotation = shown(last_cell(meta, "rot_z_cc_deg"), "%.0f\u00B0");
    row.time = shown(last_cell(meta, "proc_time"), "%.1f s");
    const double w = cell_number(last_cell(meta, "img_width"));
    const double h = cell_number(last_cell(meta, "img_height"));
    if (std::isfinite(w) && std::isfinite(h)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f \u00D7 %.0f", w, h);
        // Image sizes sort by area, so 1200 × 800 sorts as 960000.
        row.image_size = {buf, w * h, ""};
    }
    if (failed) {
        row.stage = stage;
        row.message = message;
        if (!error_file.empty()) row.error_file = relative(error_file);
    } else {
        std::map<std::string, pc_image::Thumbnail> thumbs;
        if (tap_) thumbs = tap_->take();
        const std::string thumb_dir = folder_ + kReportThumbnailFolder + "/";
        std::error_code ec;
        // The error code is not looked at: a folder that could not be made shows up when the first
        // thumbnail is saved.
        if (!thumbs.empty()) fs::create_directories(thumb_dir, ec);
        char number[32];
        // Padded to four digits, so that scan 7 with tag "a1" gives "a1_0007_depth.png" and files
        // sort in scan order up to 9999. The tag keeps runs in one folder from overwriting each
        // other's thumbnails.
        std::snprintf(number, sizeof number, "%04zu_", row.number);
        const std::string prefix =
            (request_.task_tag.empty() ? "" : request_.task_tag + "_") + number;
        static const char* const labels[] = {"Depth", "Normal", "Blended, texture level",
                                             "Blended, object level", "Relief composite"};
        for (std::size_t i = 0; i < wanted_.size(); ++i) {
            const auto& [name, full] = wanted_[i];
            ReportPicture p;
            p.label = i < std::size(labels) ? labels[i] : name;
            p.full = relative(full);
            const auto it = thumbs.find(name);
            if (it != thumbs.end()) {
                // Relative to the output folder, so the same text serves as the image address in
                // the page and, after folder_, as the place to write.
                const std::string file = std::string(kReportThumbnailFolder) + "/" + prefix +
                                         name + ".png";
                try {
                    const pc_image::PngOptions options;  // the general writer's: fast
                    std::visit(
                        [&](const auto& image) {
                            pc_image::save_file(folder_ + file,
                                                pc_image::encode_png(file, image, options));
                            p.width = image.W;
                            p.height = image.H;
                        },
                        it->second);
                    // Set only after the file has been saved. If encoding or saving throws, the
                    // picture falls back to a text link and the remaining pictures are still
                    // tried.
                    p.thumb = file;
                } catch (const std::exception& e) {
                    warn(e.what());
                }
            } else if (!fs::exists(full, ec)) {
                p.full.clear();  // nothing to link to (a failed writer, say)
            }
            row.pictures.push_back(std::move(p));
        }
    }
    failed_ += row.failed ? 1 : 0;
    // The row is stored as finished HTML, so later rewrites of the page only join strings and need
    // neither the summary nor the images again.
    rows_.push_back(report_row_html(row, report_pictures(run_)));
}

void RunReport::finish() {
    run_.state = ReportRun::State::Finished;
    // The summary is linked only from here on; while the run goes on the page has no such entry.
    if (!request_.meta_data_path.empty()) run_.summary = relative(request_.meta_data_path);
    write();
}

void RunReport::write() {
    std::error_code ec;
    // Before the first scan folder is made the output folder may not exist yet;
    // the page then appears with the first scan.
    if (folder_.empty() || !fs::is_directory(folder_, ec)) return;
    // Measured afresh at each write from the creation of this object, so a resumed run shows only
    // the time since it was resumed.
    run_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::string name = report_file_name(request_.task_tag);
    const std::string path = folder_ + name;
    try {
        base::save_text(path, report_page(run_, rows_, failed_), kReportStage);
    } catch (const std::exception& e) {
        warn(e.what());
    }
}

}  // namespace lsc
