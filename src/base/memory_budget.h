// The memory budget of one scan: how much a scan may plan to hold at once.
//
// A corrupted file can describe a raster of hundreds of millions of cells;
// made, it takes the machine's memory and the kernel ends the whole run. The
// stages that size their arrays by the data compare what the scan will need
// with this budget first, and fail that scan alone when it would not fit.
//
// By default the budget is a share of the least of: the machine's physical
// memory, the memory limit of the process's control group (a scheduler's job
// or a container; cgroup v2 or v1) and the address-space limit (ulimit -v).
// The readers take a root folder, so tests hand them a made-up /proc and /sys.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lsc::base {

struct MemoryBudget {
    std::uint64_t bytes = 0;  ///< 0: no budget (nothing could be found out)
    std::string source;       ///< where it comes from, for messages ("--max-memory", ...)
};

/// The part of the memory the process may use that a scan may plan for: the
/// rest covers what the measured estimates leave out (library buffers, the
/// allocator's slack, other threads' scratch) and what other programs hold.
inline constexpr double kDefaultMemoryShare = 0.75;

/// Limits at or above this are "no limit" (cgroup v1 writes 2^63 rounded to pages).
inline constexpr std::uint64_t kNoMemoryLimit = std::uint64_t{1} << 60;

/// "512.0 MB", "6.0 GB" (powers of 1024, as --max-memory reads them).
inline std::string format_memory_size(double bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 6) bytes /= 1024.0, ++u;
    char text[48];
    if (u == 0) {
        std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[u]);
    }
    return text;
}

/// Reads a size: a whole or decimal number with an optional unit K, M, G or T
/// (powers of 1024; case ignored; "B", "iB" may follow), e.g. "8G", "512M",
/// "1.5GB"; a plain number is bytes and must be whole. Nothing for text that is
/// no such size, for 0 and for sizes of 2^60 bytes or more.
inline std::optional<std::uint64_t> parse_memory_size(const std::string& text) {
    std::size_t i = 0;
    const auto blank = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    blank();
    const std::size_t number_start = i;
    bool dot = false, digits = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (!digits) return std::nullopt;
    const std::string number = text.substr(number_start, i - number_start);
    blank();
    double scale = 1.0;
    if (i < text.size()) {
        switch (text[i] | 0x20) {  // lower case
            case 'k': scale = 1024.0; ++i; break;
            case 'm': scale = 1024.0 * 1024.0; ++i; break;
            case 'g': scale = 1024.0 * 1024.0 * 1024.0; ++i; break;
            case 't': scale = 1024.0 * 1024.0 * 1024.0 * 1024.0; ++i; break;
            default: break;
        }
        if (scale > 1.0 && i < text.size() && (text[i] | 0x20) == 'i') ++i;
        if (i < text.size() && (text[i] | 0x20) == 'b') ++i;
    }
    blank();
    if (i != text.size()) return std::nullopt;
    if (scale == 1.0 && dot) return std::nullopt;  // a fraction of a byte
    double value = 0;
    try {
        value = std::stod(number);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    const double bytes = std::floor(value * scale);
    if (!(bytes >= 1.0) || !(bytes < static_cast<double>(kNoMemoryLimit))) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
}

namespace detail {

inline std::optional<std::uint64_t> read_limit_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string word;
    if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;  // missing, "max" (cgroup v2's no limit) or unreadable
    try {
        const std::uint64_t v = std::stoull(word);
        if (v >= kNoMemoryLimit) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

/// The least limit in `file` of the folder `base`/`cgroup_path` and each
/// folder above it up to `base` (a parent's limit holds for its children; in a
/// container the process's path may not exist below the mount, and the
/// mount's own limit is the container's).
inline std::optional<std::uint64_t> least_limit_along(const std::filesystem::path& base,
                                                      std::string cgroup_path,
                                                      const char* file) {
    std::optional<std::uint64_t> least;
    for (;;) {
        while (!cgroup_path.empty() && cgroup_path.back() == '/') cgroup_path.pop_back();
        const std::filesystem::path dir =
            cgroup_path.empty() ? base : base / cgroup_path.substr(cgroup_path[0] == '/' ? 1 : 0);
        if (const auto v = read_limit_file(dir / file)) least = least ? std::min(*least, *v) : *v;
        if (cgroup_path.empty()) return least;
        const std::size_t slash = cgroup_path.rfind('/');
        cgroup_path = slash == std::string::npos ? std::string() : cgroup_path.substr(0, slash);
    }
}

}  // namespace detail

/// MemTotal of `root`/proc/meminfo, in bytes.
inline std::optional<std::uint64_t> read_physical_memory(const std::filesystem::path& root) {
    std::ifstream in(root / "proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kb = 0;
        if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kb) == 1 && kb > 0)
            return static_cast<std::uint64_t>(kb) * 1024u;
    }
    return std::nullopt;
}

/// The memory limit of the process's control group as `root`/proc/self/cgroup
/// names it: memory.max (cgroup v2) or memory.limit_in_bytes (v1, the "memory"
/// hierarchy), the least along the group's path. Nothing when there is none.
inline std::optional<std::uint64_t> read_cgroup_memory_limit(const std::filesystem::path& root) {
    std::ifstream in(root / "proc/self/cgroup");
    std::string line;
    std::optional<std::uint64_t> least;
    const auto take = [&](std::optional<std::uint64_t> v) {
        if (v) least = least ? std::min(*least, *v) : *v;
    };
    while (std::getline(in, line)) {
        // "hierarchy-id:controller-list:path"
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            take(detail::least_limit_along(root / "sys/fs/cgroup", path, "memory.max"));
        } else {
            std::stringstream list(controllers);
            std::string c;
            while (std::getline(list, c, ',')) {
                if (c == "memory") {
                    take(detail::least_limit_along(root / "sys/fs/cgroup/memory", path,
                                                   "memory.limit_in_bytes"));
                }
            }
        }
    }
    return least;
}

/// The process's address-space limit (RLIMIT_AS), nothing when unlimited.
inline std::optional<std::uint64_t> address_space_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
    if (static_cast<std::uint64_t>(r.rlim_cur) >= kNoMemoryLimit) return std::nullopt;
    return static_cast<std::uint64_t>(r.rlim_cur);
}

/// The default budget: kDefaultMemoryShare of the least of physical memory,
/// the control group's limit and the address-space limit, as seen from `root`.
/// Its source names the share and the limit that set it.
inline MemoryBudget default_memory_budget(const std::filesystem::path& root,
                                          std::optional<std::uint64_t> address_space) {
    std::optional<std::uint64_t> least;
    std::string what;
    const auto take = [&](std::optional<std::uint64_t> v, const char* name) {
        if (v && (!least || *v < *least)) least = v, what = name;
    };
    take(read_physical_memory(root), "physical memory");
    take(read_cgroup_memory_limit(root), "the control group's memory limit");
    take(address_space, "the address-space limit");
    if (!least) return {};
    MemoryBudget budget;
    budget.bytes = static_cast<std::uint64_t>(static_cast<double>(*least) * kDefaultMemoryShare);
    budget.source =
        "3/4 of the " + format_memory_size(static_cast<double>(*least)) + " of " + what;
    return budget;
}

/// The default budget of this process (read once, the limits do not change
/// while a program runs).
inline const MemoryBudget& default_memory_budget() {
    static const MemoryBudget budget = default_memory_budget("/", address_space_limit());
    return budget;
}

/// The budget of a run: `max_memory_bytes` when set (given as --max-memory),
/// otherwise the default.
inline MemoryBudget run_memory_budget(std::uint64_t max_memory_bytes) {
    if (max_memory_bytes > 0) return {max_memory_bytes, "--max-memory"};
    return default_memory_budget();
}

}  // namespace lsc::base
