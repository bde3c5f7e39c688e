/*
 * Keeps the run summary as named columns that grow one cell at a time and turns them into CSV
 * text. Callers append with record(), even out the columns with fill_missing_with_error() or
 * keep_rows(), then render the table whole or line by line. The "id" column alone sets the number
 * of rows, so a scan's id has to be recorded before its other columns are padded. Both ways of
 * rendering share cell_text(), which picks the text form from the type the cell holds.
 */
#include "batch/meta_data.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/safe_write.h"

namespace lsc {

MetaData::MetaData(const std::vector<std::string>& column_names) {
    for (const auto& name : column_names) columns_.emplace_back(name, std::vector<Cell>{});
}

// The first column with a matching name takes the cell, so a name given twice to the constructor
// would leave the second column empty. Nothing here keeps the columns equally long; between calls
// they may differ.
void MetaData::record(const std::string& column, Cell cell) {
    for (auto& [name, cells] : columns_) {
        if (name == column) {
            cells.push_back(std::move(cell));
            return;
        }
    }
    throw std::out_of_range("summary has no column \"" + column + "\"");
}

const std::vector<Cell>& MetaData::column(const std::string& name) const {
    for (const auto& [n, cells] : columns_) {
        if (n == name) return cells;
    }
    throw std::out_of_range("summary has no column \"" + name + "\"");
}

std::size_t MetaData::rows() const { return column("id").size(); }

// Shorter columns stay as they are: with n = 2, column lengths 3, 3 and 2 all end at 2.
void MetaData::keep_rows(std::size_t n) {
    for (auto& column : columns_) {
        if (column.second.size() > n) column.second.resize(n);
    }
}

// The target length is that of "id": with three ids, a column of two cells gets one "ERROR" and a
// column of three gets none.
void MetaData::fill_missing_with_error() {
    const std::size_t n = rows();
    for (auto& [name, cells] : columns_) {
        while (cells.size() < n) cells.emplace_back(std::string("ERROR"));
    }
}

namespace {

// Shortest round-trip form, spelled the way the summary's readers expect floats:
// "1.0", "0.25", "1e-05", "1.5e+16", "inf"; NaN is an empty field.
std::string double_text(double v) {
    if (std::isnan(v)) return "";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    // Asking for scientific form yields one digit before the point and an exponent, which the code
    // below lays out anew.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const std::size_t epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::stoi(sci.substr(epos + 1));
    const bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant) {
        if (c != '.') digits.push_back(c);
    }
    std::string out;
    // The decimal point falls after digit exp + 1. 0.25 is digits "25" with exp -1 and gives
    // "0.25"; 100 is "1" with exp 2 and gives "100.0"; 1234.5 is "12345" with exp 3 and gives
    // "1234.5".
    if (exp >= -5 && exp < 16) {
        if (exp < 0) {
            out.assign("0.");
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (static_cast<int>(digits.size()) <= exp + 1) {
            out = digits;
            out.append(exp + 1 - digits.size(), '0');
            out += ".0";
        } else {
            out.assign(digits, 0, exp + 1);
            out += '.';
            out.append(digits, exp + 1, std::string::npos);
        }
        // Emptying the text sends it to the exponent branch below, so 0.00001 becomes "1e-05".
        if (exp == -5) {  // repr switches to exponent form below 1e-04
            out.clear();
        }
    }
    if (out.empty()) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += e;
    }
    if (neg) out.insert(out.begin(), '-');
    return out;
}

std::string duration_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Rounding to whole microseconds before splitting lets the carry reach the larger units:
    // 59.9999999 s becomes 60000000 and prints as "0 days 00:01:00".
    auto micros = static_cast<long long>(std::llround(seconds * 1e6));
    const long long days = micros / 86400000000LL;
    micros %= 86400000000LL;
    const long long h = micros / 3600000000LL;
    micros %= 3600000000LL;
    const long long m = micros / 60000000LL;
    micros %= 60000000LL;
    const long long s = micros / 1000000LL;
    micros %= 1000000LL;
    char buf[64];
    if (micros == 0) {
        std::snprintf(buf, sizeof buf, "%lld days %02lld:%02lld:%02lld", days, h, m, s);
    } else {
        std::snprintf(buf, sizeof buf, "%lld days %02lld:%02lld:%02lld.%06lld", days, h, m, s,
                      micros);
    }
    return buf;
}

}  // namespace

std::string cell_text(const Cell& cell) {
    struct Visitor {
        std::string operator()(const NoValue&) const { return ""; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return double_text(v); }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(const Duration& d) const { return duration_text(d.seconds); }
    };
    // The visitor needs an overload for each alternative of Cell; a type added there does not
    // compile until it gets its text form here.
    return std::visit(Visitor{}, cell);
}

std::string MetaData::header_csv() const {
    std::vector<std::string> fields;
    fields.reserve(columns_.size());
    for (const auto& [name, cells] : columns_) fields.push_back(name);
    return csv_line(fields);
}

std::string MetaData::row_csv(std::size_t r) const {
    std::vector<std::string> fields;
    fields.reserve(columns_.size());
    for (const auto& [name, cells] : columns_) {
        // A column that ends before row r gives an empty field, so the later fields keep their
        // places under the header.
        fields.push_back(r < cells.size() ? cell_text(cells[r]) : std::string());
    }
    return csv_line(fields);
}

std::string MetaData::to_csv() const {
    std::string out = header_csv();
    const std::size_t n = rows();
    for (std::size_t r = 0; r < n; ++r) out += row_csv(r);
    return out;
}

void write_summary_file(const std::string& path, const std::string& text) {
    base::save_text(path, text, kSummaryStage);
}

void MetaData::write_csv(const std::string& path) const { write_summary_file(path, to_csv()); }

const std::vector<std::string>& mesh_columns() {
    static const std::vector<std::string> cols{
        "id",           "mesh_edge_resolution", "coord_units_updated", "mesh_n_vertices",
        "pc_n_points",  "pc_cleaned_n_points",  "n_wrong_n_dir",       "rot_z_cc_deg",
        "scale",        "scan_width",           "scan_height",         "scan_depth",
        "scan_depth_per_m2", "pc_resolution",   "img_width",           "img_height",
        "proc_time",    "rotation",             "cleaning",            "downsampling"};
    return cols;
}

const std::vector<std::string>& point_columns() {
    // Built once from the mesh columns, so a column added there also appears here, ahead of the
    // extra last one.
    static const std::vector<std::string> cols = [] {
        auto c = mesh_columns();
        c.push_back("final_pc_resolution");
        return c;
    }();
    return cols;
}

}  // namespace lsc
