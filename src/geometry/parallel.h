// Splitting geometry work over the machine's cores. Internal to geometry.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace lsc::pc_mesh::detail {

/// Worker threads worth starting for `items` items when each worker should get
/// at least `min_per_worker` of them (at least 1, at most the core count, 8 at most).
inline unsigned workers_for(std::size_t items, std::size_t min_per_worker) {
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const std::size_t useful = min_per_worker == 0 ? items : items / min_per_worker;
    return static_cast<unsigned>(std::clamp<std::size_t>(useful, 1, cores));
}

/// First item of worker w's contiguous share of [0, n) among `workers`.
inline std::size_t share_begin(std::size_t n, unsigned workers, unsigned w) {
    return n / workers * w + std::min<std::size_t>(w, n % workers);
}

/// Calls body(w) for w = 0 .. workers-1, worker 0 on the calling thread, and
/// waits for all. The first exception thrown by any worker is rethrown here.
template <class Body>
void run_workers(unsigned workers, Body&& body) {
    if (workers <= 1) {
        body(0u);
        return;
    }
    std::vector<std::exception_ptr> errors(workers);
    std::vector<std::thread> threads;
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
    try {
        body(0u);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

/// Calls body(begin, end) on one contiguous share of [0, n) per worker.
template <class Body>
void for_shares(std::size_t n, unsigned workers, Body&& body) {
    run_workers(workers, [&](unsigned w) {
        const std::size_t b = share_begin(n, workers, w), e = share_begin(n, workers, w + 1);
        if (b < e) body(b, e);
    });
}

/// An uninitialised working array of n plain values. Large ones are backed by
/// huge pages where the system allows it: on a fresh array of tens of megabytes
/// the first touch of every ordinary page costs more than the work done on it.
template <class T>
class ScratchArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    ScratchArray() = default;
    explicit ScratchArray(std::size_t n) : size_(n) {
        constexpr std::size_t kHuge = std::size_t{2} << 20;
        const std::size_t bytes = std::max<std::size_t>(n * sizeof(T), 1);
        if (bytes >= 2 * kHuge) {
            data_ = static_cast<T*>(std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge));
            if (data_) madvise(data_, (bytes + kHuge - 1) / kHuge * kHuge, MADV_HUGEPAGE);
        } else {
            data_ = static_cast<T*>(std::malloc(bytes));
        }
        if (!data_) throw std::bad_alloc();
    }
    ~ScratchArray() { std::free(data_); }
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;
    ScratchArray(ScratchArray&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    ScratchArray& operator=(ScratchArray&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace lsc::pc_mesh::detail
