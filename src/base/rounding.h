// Rounding to whole numbers in hot loops. On the baseline x86-64 instruction
// set std::floor and std::ceil are library calls; these are a conversion and a
// compare, with the same results wherever they are defined.
#pragma once

namespace lsc::base {

/// std::floor(x) as an integer. Values beyond +-2^62 (and NaN) saturate.
inline long long floor_to_ll(double x) {
    constexpr double kLimit = 4611686018427387904.0;  // 2^62
    if (!(x > -kLimit)) return -(1LL << 62);
    if (!(x < kLimit)) return 1LL << 62;
    const auto t = static_cast<long long>(x);  // toward zero
    return static_cast<double>(t) > x ? t - 1 : t;
}

/// std::ceil(x) as an integer. Values beyond +-2^62 (and NaN) saturate.
inline long long ceil_to_ll(double x) {
    constexpr double kLimit = 4611686018427387904.0;
    if (!(x > -kLimit)) return -(1LL << 62);
    if (!(x < kLimit)) return 1LL << 62;
    const auto t = static_cast<long long>(x);
    return static_cast<double>(t) < x ? t + 1 : t;
}

}  // namespace lsc::base
