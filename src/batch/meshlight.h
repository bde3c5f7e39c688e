// The Meshlight batch driver and the run-failure report shared by both tools.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "batch/run_request.h"

namespace lsc::meshlight {

/// Runs a mesh batch (request.tool must be Meshlight).
void start_ml(const RunRequest& request, ProgressSink& progress_text);

/// "[EXPECTED] type: message" ("UNEXPECTED" when !expected).
std::string exception_text(const std::string& type_name, const std::string& message,
                           bool expected);

/// Where log_exception shows its report: (title, text). The window installs a
/// modal message box; the default prints both to standard error.
using ReportHandler = std::function<void(const std::string& title, const std::string& text)>;
void set_report_handler(ReportHandler handler);

/// Reports a failure that left a driver: the trace to standard error, then the
/// report handler with title "Lithoscribe: " + type and the exception text.
/// A failure that is not a std::exception is reported as "An error occurred".
void log_exception(const std::exception_ptr& failure, bool expected = true);

/// Creates a scan folder (see create_panel_folder in frame.h).
void create_panel_folder(const std::string& path, bool array);

}  // namespace lsc::meshlight
