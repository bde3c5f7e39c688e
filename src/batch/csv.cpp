/*
 * Turns fields into CSV text and CSV text back into records. csv_line passes each field through
 * csv_quoted, and split_csv undoes that quoting in one pass over the characters, keeping the raw
 * text of each record beside its fields.
 */
#include "batch/csv.h"

#include <utility>

namespace lsc {

std::string csv_quoted(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string csv_line(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += csv_quoted(fields[i]);
    }
    return out + "\n";
}

std::vector<CsvRecord> split_csv(const std::string& text) {
    std::vector<CsvRecord> records;
    CsvRecord rec;
    std::string field;
    bool quoted = false, in_record = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        in_record = true;
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote is one literal quote, so "a""b" reads as a"b; a
                // single one ends the quoting.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rec.fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n' || c == '\r') {
            std::size_t end = i;
            // Skips the second half of "\r\n", which would otherwise end a second, empty record.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            rec.fields.push_back(std::move(field));
            field.clear();
            rec.raw = text.substr(start, end - start);
            records.push_back(std::move(rec));
            rec = CsvRecord{};
            start = i + 1;
            in_record = false;
        } else {
            field += c;
        }
    }
    // Keeps a last record that has no line end, even with its quote still open; text ending in a
    // line break adds nothing here.
    if (in_record) {
        rec.fields.push_back(std::move(field));
        rec.raw = text.substr(start);
        records.push_back(std::move(rec));
    }
    return records;
}

}  // namespace lsc
