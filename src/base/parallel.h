// Splitting work over the machine's cores, shared by every part of the core.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace lsc::base {

/// Number of worker threads for whole-raster loops (at least 1).
inline unsigned worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1u : std::min(n, 8u);
}

/// First item of worker w's contiguous share of [0, n) among `workers`.
inline std::size_t share_begin(std::size_t n, unsigned workers, unsigned w) {
    return n / workers * w + std::min<std::size_t>(w, n % workers);
}

/// Calls body(w) for w = 0 .. workers-1, worker 0 on the calling thread, and
/// waits for all. The first exception thrown by any worker is rethrown here.
/// When a thread cannot be started (thread limit, memory), the threads already
/// running are joined before that failure is rethrown, so it fails the work
/// in hand like any other exception instead of ending the program. A worker
/// whose thread could not start has not run its share.
template <class Body>
void run_workers(unsigned workers, Body&& body) {
    if (workers <= 1) {
        body(0u);
        return;
    }
    std::vector<std::exception_ptr> errors(workers);
    std::vector<std::thread> threads;
    std::exception_ptr start_failure;
    try {
        threads.reserve(workers - 1);
        for (unsigned w = 1; w < workers; ++w) {
            threads.emplace_back([&, w] {
                try {
                    body(w);
                } catch (...) {
                    errors[w] = std::current_exception();
                }
            });
        }
    } catch (...) {
        start_failure = std::current_exception();
    }
    if (!start_failure) {
        try {
            body(0u);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (std::thread& t : threads) t.join();
    if (start_failure) std::rethrow_exception(start_failure);
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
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
    const std::size_t step = (n + workers - 1) / workers;
    run_workers(workers, [&](unsigned w) {
        const std::size_t b = w * step, e = std::min(n, b + step);
        if (b < e) body(b, e, w);
    });
}

/// Whether large arrays ask for huge pages: only when LSC_HUGE_PAGES is set to
/// 1. On a machine with memory to spare, huge pages save the fault of every
/// ordinary page on first touch. On the virtual machines we measure on, the
/// host hands out a fresh huge page some ten times slower than the same memory
/// in ordinary pages (memory the guest gave back comes back in 2 MiB blocks),
/// and whole runs were 10-25 % slower with them.
inline bool huge_pages_wanted() {
    static const bool wanted = [] {
        const char* v = std::getenv("LSC_HUGE_PAGES");
        return v != nullptr && v[0] == '1' && v[1] == '\0';
    }();
    return wanted;
}

/// Asks for huge pages on the whole 2 MiB pages inside [p, p + bytes), when
/// huge_pages_wanted() and the system allows it.
inline void advise_huge_pages(void* p, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHuge || !huge_pages_wanted()) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// reserve_large: v.reserve(n); assign_large: v becomes n copies of value. Large
/// arrays are backed by huge pages where the system allows it.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
}

template <class T>
void assign_large(std::vector<T>& v, std::size_t n, const T& value) {
    std::vector<T> fresh;
    reserve_large(fresh, n);
    fresh.assign(n, value);
    v.swap(fresh);
}

}  // namespace lsc::base
