/*
 * Prints a label to stderr with the seconds elapsed since the first call.
 */
#pragma once
#include <chrono>
#include <cstdio>
inline void tmark(const char* what) {
    static const auto t0 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "[t] %7.3f %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), what);
}
