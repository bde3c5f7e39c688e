// The run summary table: ordered named columns, one cell per scan, written as CSV.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "batch/csv.h"

namespace lsc {

/// Stage of every error raised while the run summary is written.
inline constexpr const char* kSummaryStage = "Saving summary";

struct NoValue {
    bool operator==(const NoValue&) const = default;
};
struct Duration {
    double seconds = 0;
    bool operator==(const Duration&) const = default;
};

/// A summary cell: no value, whole number, double, Boolean, text or duration.
using Cell = std::variant<NoValue, std::int64_t, double, bool, std::string, Duration>;

class MetaData {
public:
    explicit MetaData(const std::vector<std::string>& column_names);

    /// Appends a cell to the named column (throws std::out_of_range for unknown names).
    void record(const std::string& column, Cell cell);
    /// Gives every column shorter than "id" one "ERROR" cell.
    void fill_missing_with_error();

    std::size_t rows() const;  ///< the length of the "id" column
    /// Drops every cell beyond the first `n` rows (a scan stopped half-way leaves no row).
    void keep_rows(std::size_t n);
    const std::vector<std::pair<std::string, std::vector<Cell>>>& columns() const {
        return columns_;
    }
    const std::vector<Cell>& column(const std::string& name) const;

    /// The table as CSV text: header line, one line per scan, "\n" line ends.
    std::string to_csv() const;
    /// The header line and the line of row r, each with its "\n".
    std::string header_csv() const;
    std::string row_csv(std::size_t r) const;
    /// Writes to_csv() to path (replacing it), as write_summary_file().
    void write_csv(const std::string& path) const;

private:
    std::vector<std::pair<std::string, std::vector<Cell>>> columns_;
};

/// Puts `text` at `path` whole (base::save_text): written under a temporary name
/// beside it, every write checked, then renamed over it, so the path only ever
/// holds a complete file. Throws LscError (stage "Saving summary") on failure.
void write_summary_file(const std::string& path, const std::string& text);

/// Text form of one cell in the CSV (before quoting).
std::string cell_text(const Cell& cell);

/// The columns of a mesh run (20) and of a point run (21), in order.
const std::vector<std::string>& mesh_columns();
const std::vector<std::string>& point_columns();

}  // namespace lsc
