// heap_on_huge_pages: when a program starts again on a heap of huge pages, and
// that the environment it then runs with is the one it was given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/memory.h"

namespace {

// The probe: this executable run with --heap-probe starts the way the programs
// do, then prints what it sees.
int probe(char** argv) {
    lsc::base::heap_on_huge_pages(argv);
    // The environment this process image was started with.
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string started((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool rerun = started.find(std::string("\0LSC_HEAP_RERUN=", 16)) != std::string::npos ||
                       started.rfind("LSC_HEAP_RERUN=", 0) == 0;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::cout << "rerun=" << rerun << " tunables=" << (tunables != nullptr ? tunables : "(unset)")
              << " marker=" << (std::getenv("LSC_HEAP_RERUN") != nullptr)
              << " wanted=" << lsc::base::huge_pages_wanted() << "\n";
    return 0;
}

std::string run_probe(const std::string& environment) {
    const std::string cmd = "env -u GLIBC_TUNABLES -u LD_PRELOAD -u LSC_HEAP_RERUN " + environment +
                            " /proc/" + std::to_string(getpid()) + "/exe --heap-probe";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    return out;
}

TEST(HeapOnHugePages, StartsAgainOnlyWhenItPaysAndRestoresTheEnvironment) {
    struct Case {
        const char* environment;
        const char* expected;
    };
    const Case cases[] = {
        // Wanted: started again with the tunable, which is then taken away.
        {"LSC_HUGE_PAGES=1", "rerun=1 tunables=(unset) marker=0 wanted=1\n"},
        // The user's own tunables come back as they were.
        {"LSC_HUGE_PAGES=1 GLIBC_TUNABLES=glibc.malloc.tcache_count=7",
         "rerun=1 tunables=glibc.malloc.tcache_count=7 marker=0 wanted=1\n"},
        {"LSC_HUGE_PAGES=1 GLIBC_TUNABLES=", "rerun=1 tunables= marker=0 wanted=1\n"},
        // Not wanted, or the heap's setting already chosen, or a preloaded library.
        {"LSC_HUGE_PAGES=0", "rerun=0 tunables=(unset) marker=0 wanted=0\n"},
        {"LSC_HUGE_PAGES=1 GLIBC_TUNABLES=glibc.malloc.hugetlb=0",
         "rerun=0 tunables=glibc.malloc.hugetlb=0 marker=0 wanted=1\n"},
        {"LSC_HUGE_PAGES=1 LD_PRELOAD=libm.so.6", "rerun=0 tunables=(unset) marker=0 wanted=1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_probe(c.environment), c.expected) << c.environment;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--heap-probe") return probe(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
