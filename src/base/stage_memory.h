// Heap in use per stage, for measuring where a run's memory goes.
//
// With LSC_STAGE_MEMORY set in the environment, a thread samples the heap's
// bytes in use every few milliseconds, and each change of stage writes the
// stage just ended with its highest sample to standard error:
//     [memory] Creating images: peak 1034.2 MB in use, 1101.9 MB resident
// The resident size is the process's high-water mark so far: freed memory is
// kept for reuse (see memory.h), so it never falls, and only the heap in use
// tells one stage from the next. Off, it costs one getenv per process.
#pragma once

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace lsc::base {

class StageMemory {
public:
    static StageMemory& instance() {
        static StageMemory tracker;
        return tracker;
    }

    /// Ends the stage under way (printing its peak) and starts `label`.
    void begin(const std::string& label) {
        if (!enabled_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        report_locked();
        label_ = label;
        peak_.store(in_use(), std::memory_order_relaxed);
    }

    /// Ends the stage under way without starting another.
    void end() {
        if (!enabled_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        report_locked();
        label_.clear();
    }

    ~StageMemory() {
        if (!enabled_) return;
        end();
        stop_.store(true);
        if (sampler_.joinable()) sampler_.join();
    }

private:
    StageMemory() : enabled_(std::getenv("LSC_STAGE_MEMORY") != nullptr) {
        if (enabled_) sampler_ = std::thread([this] { sample(); });
    }

    static std::size_t in_use() {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    }

    static double resident_peak_mb() {
        double mb = 0;
        if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                unsigned long kb = 0;
                if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) mb = static_cast<double>(kb) / 1024.0;
            }
            std::fclose(f);
        }
        return mb;
    }

    void sample() {
        while (!stop_.load()) {
            const std::size_t now = in_use();
            std::size_t seen = peak_.load(std::memory_order_relaxed);
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }

    void report_locked() {
        if (label_.empty()) return;
        const std::size_t now = in_use();
        const double peak = static_cast<double>(std::max(now, peak_.load())) / (1024.0 * 1024.0);
        std::fprintf(stderr, "[memory] %s: peak %.1f MB in use, %.1f MB resident\n", label_.c_str(),
                     peak, resident_peak_mb());
    }

    const bool enabled_;
    std::mutex mutex_;
    std::string label_;
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

}  // namespace lsc::base
