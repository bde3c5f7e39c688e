// Fixed-size fields of LAS/LAZ data: little-endian values at any byte offset,
// read and written by copying their bytes (no alignment needed).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace lsc::las {

static_assert(std::endian::native == std::endian::little,
              "LAS fields and records are little-endian and are copied as they are");

/// The value of type T stored at `p`.
template <class T>
T load(const std::uint8_t* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

/// Stores `value` at `p`.
template <class T>
void store(std::uint8_t* p, T value) noexcept {
    std::memcpy(p, &value, sizeof value);
}

}  // namespace lsc::las
