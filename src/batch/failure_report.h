// The report of a failure that left a driver, shared by both tools: the trace
// to standard error, then a titled text through the report handler (the
// window shows it in a modal message box).
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace lsc {

/// "[EXPECTED] type: message" ("UNEXPECTED" when !expected).
std::string exception_text(const std::string& type_name, const std::string& message,
                           bool expected);

/// Where report_failure shows its report: (title, text). The window installs
/// a modal message box; the default prints both to standard error.
using ReportHandler = std::function<void(const std::string& title, const std::string& text)>;
void set_report_handler(ReportHandler handler);

/// Reports a failure that left a driver: the trace to standard error, then the
/// report handler with title "Lithoscribe: " + type and the exception text.
/// A failure that is not a std::exception is reported as "An error occurred".
void report_failure(const std::exception_ptr& failure, bool expected = true);

}  // namespace lsc
