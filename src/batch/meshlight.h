// The Meshlight batch driver, and the entry points of the run-failure report
// (failure_report.h) and of the scan folder (frame.h) that both tools use.
#pragma once

#include <exception>
#include <string>

#include "batch/run_request.h"

namespace lsc::meshlight {

/// Runs a mesh batch (request.tool must be Meshlight).
void start_ml(const RunRequest& request, ProgressSink& progress_text);

/// Reports a failure that left a driver (report_failure in failure_report.h).
void log_exception(const std::exception_ptr& failure, bool expected = true);

/// Creates a scan folder (see create_panel_folder in frame.h).
void create_panel_folder(const std::string& path, bool array);

}  // namespace lsc::meshlight
