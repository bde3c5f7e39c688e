// Splits a range of rows over the machine's cores. Internal to scan imaging.
#pragma once

#include <algorithm>
#include <cstddef>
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

}  // namespace lsc::pc_image::detail
