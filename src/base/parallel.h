// Splitting work over the machine's cores, shared by every part of the core.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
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

/// Makes items 0 .. n-1 with make(k) on up to `workers` threads, at most `ahead`
/// items beyond the last one used, and hands them to use(k, item) strictly in
/// order, one at a time: the worker that makes the item the next use waits for
/// uses it and the made items after it, while the others go on making (no
/// thread waits on the side to use them, and none falls behind the makers).
/// The caller is one of the workers. Each item is dropped once used. When
/// make(k) or use(k) throws, that failure is rethrown here once the workers
/// are done: every item before k has been used and none after it. With one
/// worker, or when no thread can be started, the caller makes and uses each
/// item itself.
template <class T, class Make, class Use>
void make_in_order(std::size_t n, unsigned workers, std::size_t ahead, Make&& make, Use&& use) {
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, n));
    if (workers <= 1) {
        for (std::size_t k = 0; k < n; ++k) use(k, make(k));
        return;
    }
    std::vector<T> items(n);
    std::vector<std::exception_ptr> errors(n);
    std::vector<char> done(n, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0, used = 0;
    bool using_now = false, stop = false;

    std::exception_ptr failure;
    auto work = [&] {
        for (;;) {
            std::size_t k = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || next >= n || next < used + ahead; });
                if (stop || next >= n) return;
                k = next++;
            }
            T item{};
            std::exception_ptr error;
            try {
                item = make(k);
            } catch (...) {
                error = std::current_exception();
            }
            std::unique_lock lock(mutex);
            items[k] = std::move(item);
            errors[k] = error;
            done[k] = 1;
            if (using_now || stop || k != used) continue;
            // This item is the next to use: use it and every made one after it.
            using_now = true;
            try {
                while (!stop && used < n && done[used]) {
                    const std::size_t u = used;
                    if (errors[u]) std::rethrow_exception(errors[u]);
                    T ready = std::move(items[u]);
                    lock.unlock();
                    use(u, std::move(ready));
                    lock.lock();
                    used = u + 1;
                    changed.notify_all();
                }
            } catch (...) {
                if (!lock.owns_lock()) lock.lock();
                stop = true;
                using_now = false;
                failure = std::current_exception();
                changed.notify_all();
                return;
            }
            using_now = false;
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    } catch (...) {
        // The threads that started share the work with the caller.
    }
    work();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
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

/// Seconds taken to make `bytes` of fresh memory usable, touching every 4 KiB
/// page, with huge pages asked for or refused; negative when no memory could be
/// mapped. Stops early, returning what it took so far, once that passes `limit`.
inline double first_touch_seconds(std::size_t bytes, bool huge, double limit = 1e9) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    void* m = mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return -1.0;
    const auto begin = (reinterpret_cast<std::uintptr_t>(m) + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
    auto* p = reinterpret_cast<volatile char*>(begin);
    madvise(reinterpret_cast<void*>(begin), bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    const auto t0 = std::chrono::steady_clock::now();
    double took = 0.0;
    for (std::size_t i = 0; i < bytes && took <= limit;) {
        for (const std::size_t end = std::min(bytes, i + (std::size_t{64} << 12)); i < end; i += 4096) p[i] = 1;
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    munmap(m, bytes + kHuge);
    return took;
}

/// Set in the environment of a process that heap_on_huge_pages started again,
/// to what GLIBC_TUNABLES was before ("=" and its value, or empty when unset).
inline constexpr const char* kHeapRerunVariable = "LSC_HEAP_RERUN";

/// Whether large arrays ask for huge pages. LSC_HUGE_PAGES=1 or 0 decides;
/// otherwise the first call measures which is cheaper on this machine. A fresh
/// ordinary page costs a fault each 4 KiB, a huge page one fault and a 2 MiB
/// clear each 2 MiB, and machines differ widely: on some, faults are dear and
/// whole runs are much faster on huge pages; on others, the host hands out a
/// fresh huge page far slower than the same memory in ordinary pages, and runs
/// are slower with them (the README's benchmark section has the figures). The
/// measurement touches 4 MiB of each kind twice, and costs little where faults
/// are cheap or huge pages are.
/// Systems with transparent huge pages off never ask. A process that
/// heap_on_huge_pages (base/memory.h) started again takes the answer its first
/// start measured (kHeapRerunVariable is set then).
inline bool huge_pages_wanted() {
    static const bool wanted = [] {
        if (const char* v = std::getenv("LSC_HUGE_PAGES"); v != nullptr && v[0] != '\0') {
            return v[0] == '1' && v[1] == '\0';
        }
        if (std::getenv(kHeapRerunVariable) != nullptr) return true;
        if (std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
            char mode[128] = {};
            const std::size_t got = std::fread(mode, 1, sizeof mode - 1, f);
            std::fclose(f);
            mode[got] = '\0';
            if (std::strstr(mode, "[never]") != nullptr) return false;
        } else {
            return false;
        }
        // Huge pages first; each ordinary-page probe stops once it has taken
        // longer than they did.
        constexpr std::size_t kProbe = std::size_t{4} << 20;
        const double huge = std::min(first_touch_seconds(kProbe, true), first_touch_seconds(kProbe, true));
        if (huge < 0.0) return false;
        const double small = std::min(first_touch_seconds(kProbe, false, huge), first_touch_seconds(kProbe, false, huge));
        return small >= 0.0 && huge < small;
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

/// size_large: v holds n elements, not filled where T leaves them so (numbers
/// are zeroed, Eigen vectors are not): for arrays written in parallel, each page
/// first touched by the worker that writes it.
template <class T>
void size_large(std::vector<T>& v, std::size_t n) {
    reserve_large(v, n);
    v.resize(n);
}

template <class T>
void assign_large(std::vector<T>& v, std::size_t n, const T& value) {
    std::vector<T> fresh;
    reserve_large(fresh, n);
    fresh.assign(n, value);
    v.swap(fresh);
}

}  // namespace lsc::base
