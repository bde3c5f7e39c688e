// Process-wide memory settings for runs over large rasters.
#pragma once

#include <malloc.h>

#include <climits>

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

/// Returns the heap's free memory to the system (after a run, in the window,
/// and as each stage of a scan starts).
inline void release_free_memory() { malloc_trim(0); }

}  // namespace lsc::base
