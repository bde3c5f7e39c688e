// Process-wide memory settings for runs over large rasters.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/parallel.h"

namespace lsc::base {

/// Keeps freed memory in the process for the next allocation instead of
/// returning it to the system. A run allocates and frees rasters, images and
/// compressed files of tens of megabytes stage after stage; every fresh page
/// the system hands out is zeroed first, which on the machines we run on costs
/// more than the work done on most rasters. So: no block is served from its
/// own mapping, freed memory at the top of the heap is not handed back, and all
/// threads share one heap, so a raster freed by one worker serves the next
/// worker's allocation. The peak stays close to what the run holds at once.
/// `release_free_memory` hands the free memory back between stages and runs. Call once at
/// program start, before any thread starts.
inline void reuse_freed_memory() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_ARENA_MAX, 1);
}

/// Starts the program again, in place (same process, arguments and
/// environment), with the C library's heap on transparent huge pages, when
/// huge_pages_wanted() says they pay here. Large arrays ask for huge pages
/// themselves (reserve_large), but everything else the heap hands out (growing
/// arrays, buffers, the records of a triangulation) is faulted in a 4 KiB page
/// at a time, and on the machines where huge pages win, those faults cost
/// about 10 µs each: some 10,000 of them in a 1M-vertex run. The heap's setting
/// (glibc's malloc.hugetlb tunable) is read only as a process starts, hence the
/// second start. The environment is put back as it was before anything else
/// runs, so programs started from here see what the user set. Nothing happens
/// when the tunable is already set either way, when a library is preloaded (an
/// allocator or a checking tool owns the heap then), or on a C library without
/// the tunable; when the new start fails, this one goes on as before. Call
/// first thing, before any thread starts and before anything is printed.
inline void heap_on_huge_pages(char** argv) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    constexpr const char* kTunables = "GLIBC_TUNABLES";
    constexpr const char* kHugeHeap = "glibc.malloc.hugetlb=1";
    // `saved` is what the marker holds: "=" and the user's tunables, or empty
    // when they had none.
    const auto restore = [&](const std::string& saved) {
        unsetenv(kHeapRerunVariable);
        if (saved.empty()) {
            unsetenv(kTunables);
        } else {
            setenv(kTunables, saved.c_str() + 1, 1);
        }
    };
    if (const char* rerun = std::getenv(kHeapRerunVariable); rerun != nullptr) {
        // The second start: fix the answer, then restore the user's variables.
        (void)huge_pages_wanted();
        restore(rerun);
        return;
    }
    const char* tunables = std::getenv(kTunables);
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.hugetlb") != nullptr) return;
    if (const char* preload = std::getenv("LD_PRELOAD"); preload != nullptr && preload[0] != '\0') return;
    if (argv == nullptr || argv[0] == nullptr || !huge_pages_wanted()) return;
    const std::string saved = tunables != nullptr ? std::string("=") + tunables : std::string();
    const std::string wanted =
        tunables != nullptr && tunables[0] != '\0' ? std::string(tunables) + ":" + kHugeHeap : std::string(kHugeHeap);
    if (setenv(kHeapRerunVariable, saved.c_str(), 1) != 0) return;
    if (setenv(kTunables, wanted.c_str(), 1) == 0) execv("/proc/self/exe", argv);
    // Not started again: this process goes on with the environment it had.
    restore(saved);
#else
    (void)argv;
#endif
}

/// Returns the heap's free memory to the system (after a run, in the window,
/// and as each stage of a scan starts).
inline void release_free_memory() { malloc_trim(0); }

}  // namespace lsc::base
