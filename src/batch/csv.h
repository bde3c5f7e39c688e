// The CSV text of the run summary and the run plans: one quoting rule, one
// writer of lines and one reader of records.
//
// A field is written as it is, or quoted (inner quotes doubled) when it holds a
// comma, a quote or a line break; lines end with "\n". The reader takes "\n",
// "\r\n" and "\r" line ends and quoted fields spanning lines.
#pragma once

#include <string>
#include <vector>

namespace lsc {

/// A CSV field: the text itself, or quoted (inner quotes doubled) when it holds a
/// comma, a quote or a line break.
std::string csv_quoted(const std::string& text);

/// One CSV line of `fields`, each quoted as csv_quoted(), ending with "\n".
std::string csv_line(const std::vector<std::string>& fields);

/// CSV records of `text` (quoted fields may hold commas, quotes and line breaks).
/// Each record keeps its raw text without the line end, and its unquoted fields.
struct CsvRecord {
    std::string raw;
    std::vector<std::string> fields;
};
std::vector<CsvRecord> split_csv(const std::string& text);

}  // namespace lsc
