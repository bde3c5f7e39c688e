// Reading a run's outputs back in tests: the summary CSV, the files written,
// the error reports.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace lsc::testing {

/// RFC 4180 records: quoted fields may hold commas, doubled quotes and line breaks.
inline std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool field_started = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && !field_started) {
            quoted = true;
            field_started = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
            field_started = false;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            field_started = false;
        } else {
            field += c;
            field_started = true;
        }
    }
    if (field_started || !row.empty()) {
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// The summary as a header and rows; cell() finds a column by name.
struct SummaryTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    explicit SummaryTable(const std::filesystem::path& csv) {
        auto all = parse_csv(read_all(csv));
        if (all.empty()) return;
        header = all[0];
        rows.assign(all.begin() + 1, all.end());
    }
    std::size_t column(const std::string& name) const {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == name) return i;
        }
        return header.size();
    }
    /// The cell, or "<no column>" when the column is missing.
    std::string cell(std::size_t row, const std::string& name) const {
        const std::size_t c = column(name);
        return c < rows.at(row).size() ? rows.at(row)[c] : "<no column>";
    }
};

/// Every file below `folder`, as paths relative to it.
inline std::set<std::string> files_below(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), folder).string());
    }
    return out;
}

/// The error reports ("error_*") directly in `folder`.
inline std::vector<std::filesystem::path> error_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().filename().string().rfind("error_", 0) == 0) out.push_back(e.path());
    }
    return out;
}

}  // namespace lsc::testing
