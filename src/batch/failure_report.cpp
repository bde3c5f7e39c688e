/*
 * Turns an exception into a type name and a message, prints both to standard error, then gives a
 * title and text to the installed handler, or to standard error when none is set. The handler is
 * shared by the whole process, so a mutex guards each access to it.
 */
#include "batch/failure_report.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "batch/frame.h"

namespace lsc {

namespace {

std::mutex g_handler_mutex;
ReportHandler g_handler;

}  // namespace

std::string exception_text(const std::string& type_name, const std::string& message,
                           bool expected) {
    return std::string("[") + (expected ? "EXPECTED" : "UNEXPECTED") + "] " + type_name + ": " +
           message;
}

void set_report_handler(ReportHandler handler) {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    g_handler = std::move(handler);
}

void report_failure(const std::exception_ptr& failure, bool expected) {
    const std::string type = exception_type_name(failure);
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = exception_text(type, e.what(), expected);
    } catch (...) {
        // Not an error but something that ended the run: reported as a plain text.
        text = exception_text("std::string", "An error occurred", expected);
    }
    std::cerr << "lithoscribe: the run stopped\n  " << type << ": " << exception_message(failure)
              << "\n";
    ReportHandler handler;
    {
        // The handler is copied under the lock but called after its release, so one that itself
        // calls set_report_handler does not deadlock.
        std::lock_guard<std::mutex> lock(g_handler_mutex);
        handler = g_handler;
    }
    const std::string title = "Lithoscribe: " + type;
    if (handler) {
        handler(title, text);
    } else {
        std::cerr << title << "\n" << text << "\n";
    }
}

}  // namespace lsc
