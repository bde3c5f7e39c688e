// Splits a range of rows over the machine's cores. Internal to scan imaging.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace lsc::pc_image::detail {

/// Number of worker threads for whole-raster loops (at least 1).
inline unsigned worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1u : std::min(n, 8u);
}

/// Calls body(begin, end, worker) on contiguous chunks of [0, n), one chunk per
/// worker, and waits for all. Small ranges run on the calling thread. The first
/// exception thrown by any chunk is rethrown here.
template <class Body>
void parallel_chunks(std::size_t n, Body&& body, std::size_t min_chunk = 64) {
    unsigned workers = worker_count();
    if (n < 2 * min_chunk || workers == 1) {
        if (n > 0) body(std::size_t{0}, n, 0u);
        return;
    }
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, n / min_chunk));
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(workers);
    const std::size_t step = (n + workers - 1) / workers;
    for (unsigned w = 1; w < workers; ++w) {
        const std::size_t b = w * step, e = std::min(n, b + step);
        if (b >= e) break;
        threads.emplace_back([&, b, e, w] {
            try {
                body(b, e, w);
            } catch (...) {
                errors[w] = std::current_exception();
            }
        });
    }
    try {
        body(std::size_t{0}, std::min(n, step), 0u);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (auto& t : threads) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

/// reserve_large: v.reserve(n); assign_large: v becomes n copies of value. Large arrays are backed
/// by huge pages where the system allows it: each ordinary page costs a fault on first touch, which
/// is a noticeable share of the time spent on a raster of millions of cells.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (n * sizeof(T) >= 2 * kHuge) {
        const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
        const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
        const std::uintptr_t last = (begin + n * sizeof(T)) & ~(kHuge - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

template <class T>
void assign_large(std::vector<T>& v, std::size_t n, const T& value) {
    std::vector<T> fresh;
    reserve_large(fresh, n);
    fresh.assign(n, value);
    v.swap(fresh);
}

}  // namespace lsc::pc_image::detail
