/*
 * Checks the count of CPUs the server works with from two sides. Made-up cgroup trees are written
 * under a temporary folder and read through cgroupCpuQuota, which takes the root and the group
 * text as arguments, so those cases do not depend on the machine's own cgroups. usableCpus is then
 * run against the test's real affinity mask, which is narrowed to one CPU for a moment and put
 * back.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A cgroup tree in a temporary folder: files by path under the root, and the text of
// /proc/self/cgroup that names the process's group.
struct Layout {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string selfCgroup;
    // The expected quota in whole CPUs, rounded up: 150000 / 100000 is 1.5 and gives 2, 10000 /
    // 100000 is 0.1 and gives 1. Zero is kept for "no quota found", be it unset, without a file or
    // unparsable.
    unsigned cpus;
};

const Layout layouts[] = {
    {"version 2, two CPUs", {{"/pod/app/cpu.max", "200000 100000\n"}}, "0::/pod/app\n", 2},
    {"version 2, no quota", {{"/pod/app/cpu.max", "max 100000\n"}}, "0::/pod/app\n", 0},
    {"version 2, a CPU and a half is two", {{"/app/cpu.max", "150000 100000\n"}}, "0::/app\n", 2},
    {"version 2, a tenth of a CPU is one", {{"/app/cpu.max", "10000 100000\n"}}, "0::/app\n", 1},
    {"version 2, a parent's smaller quota holds",
     {{"/pod/cpu.max", "100000 100000\n"}, {"/pod/app/cpu.max", "max 100000\n"}},
     "0::/pod/app\n",
     1},
    {"version 2, quotas on the group and its parent: the smaller, the group's",
     {{"/pod/cpu.max", "300000 100000\n"}, {"/pod/app/cpu.max", "200000 100000\n"}},
     "0::/pod/app\n",
     2},
    {"version 2, quotas on the group and its parent: the smaller, the parent's",
     {{"/pod/cpu.max", "100000 100000\n"}, {"/pod/app/cpu.max", "200000 100000\n"}},
     "0::/pod/app\n",
     1},
    {"version 2, in a container: its own group mounted at the root",
     {{"/cpu.max", "300000 100000\n"}},
     "0::/machine.slice/libpod-1.scope\n",
     3},
    {"version 1, cpu beside cpuacct",
     {{"/cpu,cpuacct/app/cpu.cfs_quota_us", "400000\n"},
      {"/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
     "5:memory:/app\n4:cpu,cpuacct:/app\n1:name=systemd:/app\n",
     4},
    {"version 1, no quota",
     {{"/cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
      {"/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
     "4:cpu,cpuacct:/app\n",
     0},
    {"version 1 with the unified tree beside it (hybrid): the cpu controller's",
     {{"/cpu,cpuacct/app/cpu.cfs_quota_us", "200000\n"},
      {"/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
     "4:cpu,cpuacct:/app\n0::/app\n",
     2},
    {"cpuacct alone is no cpu controller",
     {{"/cpuacct/app/cpu.cfs_quota_us", "200000\n"},
      {"/cpuacct/app/cpu.cfs_period_us", "100000\n"}},
     "4:cpuacct:/app\n",
     0},
    {"nothing mounted", {}, "0::/app\n", 0},
    {"a file that does not parse", {{"/app/cpu.max", "lots 100000\n"}}, "0::/app\n", 0},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.what;
}

class CgroupCpuQuota : public testing::TestWithParam<Layout> {
  protected:
    // The process id keeps test processes that run at once apart. Cases within one process share
    // the name, so TearDown has to empty it before the next.
    fs::path root = fs::temp_directory_path() / ("cgroup-" + std::to_string(::getpid()));
    void SetUp() override {
        for (const auto& [path, text] : GetParam().files) {
            // Joined as strings because the paths begin with a slash, and fs::path's own operator
            // would then drop the root. For "/cpu.max" the folder part is empty and the root
            // itself is created.
            fs::create_directories((root.string() + path.substr(0, path.rfind('/'))));
            std::ofstream(root.string() + path) << text;
        }
    }
    void TearDown() override { fs::remove_all(root); }
};

TEST_P(CgroupCpuQuota, InWholeCpusRoundedUp) {
    EXPECT_EQ(server::cgroupCpuQuota(root.string(), GetParam().selfCgroup), GetParam().cpus)
        << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Layouts, CgroupCpuQuota, testing::ValuesIn(layouts));

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    unsigned cpus = server::usableCpus();
    EXPECT_GE(cpus, 1u);
    EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
    // A mask of one CPU, as taskset gives it: one.
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first CPU of the current mask, not CPU 0, which this process may not be allowed to
    // use; the kernel refuses a mask without a permitted CPU.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // EXPECT, not ASSERT: a failure here must still reach the next line, which restores the mask.
    EXPECT_EQ(server::usableCpus(), 1u);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    // Without a quota on this process's group, every CPU of the mask.
    std::ifstream self("/proc/self/cgroup");
    std::string selfCgroup(std::istreambuf_iterator<char>(self), {});
    // The count compared here was taken before the mask was narrowed. With a quota in force only
    // the bounds checked above apply.
    if (server::cgroupCpuQuota("/sys/fs/cgroup", selfCgroup) == 0) {
        EXPECT_EQ(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
    }
}

} // namespace
