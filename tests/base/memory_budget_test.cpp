// The memory budget: sizes as --max-memory reads them, and the default found
// from a made-up /proc and /sys (physical memory, cgroup v2 and v1 limits along
// the process's group path, the address-space limit).
#include "base/memory_budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using lsc::base::default_memory_budget;
using lsc::base::parse_memory_size;

namespace {

constexpr std::uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("lsc_budget_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        write(root / "proc/meminfo", "MemTotal:       16384000 kB\nMemFree:        1000 kB\n");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

}  // namespace

TEST(MemorySize, GoodAndBadValues) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"8G", 8 * GB},           {"8g", 8 * GB},          {"512M", 512 * MB},
        {"512MB", 512 * MB},      {"512MiB", 512 * MB},    {"1.5G", 3 * GB / 2},
        {" 2T ", 2048 * GB},      {"64K", 64 * KB},        {"1073741824", GB},
        {"0", std::nullopt},      {"0G", std::nullopt},    {"-1G", std::nullopt},
        {"", std::nullopt},       {"G", std::nullopt},     {"8X", std::nullopt},
        {"8GG", std::nullopt},    {"1.5", std::nullopt},   {"eight", std::nullopt},
        {"1e9", std::nullopt},    {"8 G B x", std::nullopt}, {"99999999999T", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_memory_size(c.text), c.bytes) << c.text;
}

TEST_F(FakeRoot, DefaultIsThreeQuartersOfTheLeastLimit) {
    // Physical memory alone.
    write(root / "proc/self/cgroup", "0::/\n");
    auto b = default_memory_budget(root, std::nullopt);
    EXPECT_EQ(b.bytes, 16384000 * KB / 4 * 3);
    EXPECT_EQ(b.source, "3/4 of the 15.6 GB of physical memory");

    // cgroup v2: the least limit along the group's path (a parent's holds too);
    // "max" is no limit.
    write(root / "proc/self/cgroup", "0::/slurm/job_7/step_0\n");
    write(root / "sys/fs/cgroup/slurm/memory.max", "max\n");
    write(root / "sys/fs/cgroup/slurm/job_7/memory.max", std::to_string(8 * GB) + "\n");
    write(root / "sys/fs/cgroup/slurm/job_7/step_0/memory.max", "max\n");
    b = default_memory_budget(root, std::nullopt);
    EXPECT_EQ(b.bytes, 6 * GB);
    EXPECT_EQ(b.source, "3/4 of the 8.0 GB of the control group's memory limit");

    // The address-space limit when it is the least.
    b = default_memory_budget(root, 4 * GB);
    EXPECT_EQ(b.bytes, 3 * GB);
    EXPECT_EQ(b.source, "3/4 of the 4.0 GB of the address-space limit");
}

TEST_F(FakeRoot, CgroupV1MemoryHierarchyAndItsNoLimitValue) {
    write(root / "proc/self/cgroup",
          "4:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n0::/\n");
    write(root / "sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
    write(root / "sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes",
          std::to_string(2 * GB) + "\n");
    EXPECT_EQ(lsc::base::read_cgroup_memory_limit(root), 2 * GB);
    EXPECT_EQ(default_memory_budget(root, std::nullopt).bytes, 3 * GB / 2);

    // Inside a container the group's path is not below the mount: the mount's own
    // limit holds; the v1 "no limit" value is none.
    fs::remove_all(root / "sys/fs/cgroup/memory/docker");
    write(root / "sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(GB) + "\n");
    EXPECT_EQ(lsc::base::read_cgroup_memory_limit(root), GB);
    write(root / "sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
    EXPECT_EQ(lsc::base::read_cgroup_memory_limit(root), std::nullopt);

    // Nothing to read at all: no budget.
    fs::remove_all(root);
    EXPECT_EQ(default_memory_budget(root, std::nullopt).bytes, 0u);
}

TEST(MemoryBudgetOfThisProcess, IsAShareOfSomethingReal) {
    const auto& b = default_memory_budget();
    EXPECT_GT(b.bytes, 64 * MB);
    EXPECT_EQ(b.source.rfind("3/4 of the ", 0), 0u) << b.source;
    EXPECT_EQ(lsc::base::run_memory_budget(512 * MB).source, "--max-memory");
    EXPECT_EQ(lsc::base::run_memory_budget(0).bytes, b.bytes);
}
