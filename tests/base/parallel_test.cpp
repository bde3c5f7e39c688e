// Worker helpers: every share runs once, failures come back to the caller.
// Rounding helpers: the library's floor and ceil, as integers.
#include "base/parallel.h"
#include "base/rounding.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using lsc::base::parallel_chunks;
using lsc::base::run_workers;

TEST(RunWorkers, EveryChunkRunsOnceAndTheFirstFailureComesBack) {
    std::vector<std::atomic<int>> hits(10000);
    parallel_chunks(hits.size(), [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) ++hits[i];
    });
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);

    EXPECT_THROW(run_workers(4,
                             [](unsigned w) {
                                 if (w == 2) throw std::runtime_error("worker 2");
                             }),
                 std::runtime_error);
}

// Runs eight workers with the address space capped about 20 MiB above what the
// process uses, so that only the first two or so of the thread stacks can be mapped; exits 0 when that
// comes back as an exception.
[[noreturn]] void run_workers_without_room_for_threads() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = used + (rlim_t{20} << 20);
    setrlimit(RLIMIT_AS, &cap);
    try {
        run_workers(8, [](unsigned) {});
    } catch (const std::system_error&) {
        _exit(0);
    } catch (...) {
        _exit(2);
    }
    _exit(1);
}

// Regression: a thread that could not be started (thread or memory limit) used
// to leave the threads already started unjoined, so the program terminated
// instead of failing the one scan.
TEST(RunWorkersDeathTest, ThreadThatCannotStartIsAnErrorNotATermination) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(run_workers_without_room_for_threads(), testing::ExitedWithCode(0), "");
}

// Items are used in order; a failure comes back at its own item, after every
// item before it and before any after it, whether made on threads or inline.
TEST(MakeInOrder, UsesItemsInOrderAndStopsAtTheFirstFailure) {
    for (unsigned workers : {1u, 2u, 4u}) {
        std::vector<std::size_t> used;
        try {
            lsc::base::make_in_order<std::vector<int>>(
                50, workers, 3,
                [](std::size_t k) {
                    if (k == 17) throw std::runtime_error("item 17");
                    std::this_thread::sleep_for(std::chrono::microseconds(k % 5 * 200));
                    return std::vector<int>(k + 1, static_cast<int>(k));
                },
                [&](std::size_t k, std::vector<int> item) {
                    EXPECT_EQ(item, std::vector<int>(k + 1, static_cast<int>(k)));
                    used.push_back(k);
                });
            ADD_FAILURE() << "no failure came back";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 17");
        }
        std::vector<std::size_t> expected(17);
        for (std::size_t k = 0; k < 17; ++k) expected[k] = k;
        EXPECT_EQ(used, expected) << workers << " workers";
    }
}

// The workers use the items themselves, one at a time: a use never overlaps
// another, and a failing use stops the run there.
TEST(MakeInOrder, UsesAreOneAtATimeAndAFailingUseStopsThere) {
    for (unsigned workers : {2u, 4u}) {
        std::vector<std::size_t> used;
        std::atomic<int> inside{0};
        bool overlapped = false;
        try {
            lsc::base::make_in_order<std::size_t>(
                60, workers, 4, [](std::size_t k) { return k; },
                [&](std::size_t k, std::size_t item) {
                    overlapped = overlapped || inside.fetch_add(1) != 0;
                    std::this_thread::sleep_for(std::chrono::microseconds(k % 3 * 300));
                    EXPECT_EQ(item, k);
                    used.push_back(k);
                    inside.fetch_sub(1);
                    if (k == 23) throw std::runtime_error("use 23");
                });
            ADD_FAILURE() << "no failure came back";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "use 23");
        }
        EXPECT_FALSE(overlapped) << workers << " workers";
        std::vector<std::size_t> expected(24);
        for (std::size_t k = 0; k < 24; ++k) expected[k] = k;
        EXPECT_EQ(used, expected) << workers << " workers";
    }
}

TEST(Rounding, FloorAndCeilAgreeWithTheLibrary) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    for (double x : {0.0,
                     -0.0,
                     tiny,
                     -tiny,
                     0.5,
                     -0.5,
                     1.0,
                     -1.0,
                     2.999999999999999,
                     -2.999999999999999,
                     3.0,
                     -3.0,
                     1e15 + 0.5,
                     -1e15 - 0.5,
                     4503599627370497.0,
                     -4503599627370497.0,
                     std::nextafter(7.0, 0.0),
                     std::nextafter(-7.0, 0.0),
                     1e18,
                     -1e18}) {
        EXPECT_EQ(lsc::base::floor_to_ll(x), static_cast<long long>(std::floor(x))) << x;
        EXPECT_EQ(lsc::base::ceil_to_ll(x), static_cast<long long>(std::ceil(x))) << x;
    }
    // Beyond the integer range, and NaN, the value saturates instead of overflowing.
    EXPECT_EQ(lsc::base::floor_to_ll(1e300), 1LL << 62);
    EXPECT_EQ(lsc::base::ceil_to_ll(-1e300), -(1LL << 62));
    EXPECT_EQ(lsc::base::floor_to_ll(std::numeric_limits<double>::quiet_NaN()), -(1LL << 62));
}

}  // namespace
