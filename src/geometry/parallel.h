// Splitting geometry work over the machine's cores. Internal to geometry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/parallel.h"

namespace lsc::pc_mesh::detail {

/// Worker threads worth starting for `items` items when each worker should get
/// at least `min_per_worker` of them (at least 1, at most the core count, 8 at most).
inline unsigned workers_for(std::size_t items, std::size_t min_per_worker) {
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const std::size_t useful = min_per_worker == 0 ? items : items / min_per_worker;
    return static_cast<unsigned>(std::clamp<std::size_t>(useful, 1, cores));
}

using base::run_workers;
using base::share_begin;

/// Calls body(begin, end) on one contiguous share of [0, n) per worker.
template <class Body>
void for_shares(std::size_t n, unsigned workers, Body&& body) {
    run_workers(workers, [&](unsigned w) {
        const std::size_t b = share_begin(n, workers, w), e = share_begin(n, workers, w + 1);
        if (b < e) body(b, e);
    });
}

/// An uninitialised working array of n plain values. Large ones are aligned to
/// 2 MiB and backed by huge pages when those are wanted (base::huge_pages_wanted).
template <class T>
class ScratchArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    ScratchArray() = default;
    explicit ScratchArray(std::size_t n) : size_(n) {
        constexpr std::size_t kHuge = std::size_t{2} << 20;
        const std::size_t bytes = std::max<std::size_t>(n * sizeof(T), 1);
        if (bytes >= 2 * kHuge) {
            const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
            data_ = static_cast<T*>(std::aligned_alloc(kHuge, rounded));
            if (data_) base::advise_huge_pages(data_, rounded);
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
