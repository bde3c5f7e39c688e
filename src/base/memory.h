// Process-wide memory settings for runs over large rasters.
#pragma once

#include <malloc.h>

namespace lsc::base {

/// Serves every block of 8 MiB or more (rasters, images, compressed files) from
/// its own mapping, returned to the system when freed. By default the allocator
/// raises that limit to the largest block freed so far (up to 32 MiB), after
/// which freed image buffers stay in the heaps of the worker threads: on a
/// 1M-vertex scan that held some 50 MB more at the peak, for no measurable gain
/// in time. Call once at program start.
inline void map_large_blocks_directly() { mallopt(M_MMAP_THRESHOLD, 8 << 20); }

}  // namespace lsc::base
