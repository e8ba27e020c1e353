/*
 * Checks the system information helpers against fixture trees that stand for a host's files, with
 * lsb_release replaced by a shell command. The cases cover distribution text from the first source
 * that answers, architecture names, processor count and clock, memory, swap and load from a
 * sysinfo record, process load between two samples, and a usage cache driven by a caller's clock.
 * The last test reads the real host from four threads at once.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "utils/systeminfo.h"

namespace {

// Each folder below is read as a host's root, so each case names the root it runs against.
const AString fixtures = VELTRA_SOURCE_DIR "/tests/utils/fixtures/systeminfo/";
// A command that cannot run and prints nothing, so the lsb source never answers.
const AString noLsb = "/nonexistent/lsb_release -d -s 2>/dev/null";

TEST(SystemInfo, DistributionTakesTheFirstSourceThatAnswers)
{
    struct Case
    {
        const char* root;
        AString lsbCommand;
        // The system name is taken when no file or command answers; with it empty too, the result
        // is Unknown.
        const char* sysName;
        const char* want;
    } cases[] = {
        // The lsb command wins over every file; its code name goes.
        {"ubuntu", "printf 'Debian GNU/Linux 10 (buster)\\n'", "Linux", "Debian GNU/Linux 10"},
        // lsb-release wins over os-release; quotes and "=" removed.
        {"ubuntu", noLsb, "Linux", "Ubuntu 22.04.3 LTS"},
        // os-release: double quotes, and the code name in parentheses stays.
        {"debian", noLsb, "Linux", "Debian GNU/Linux 12 (bookworm)"},
        {"alpine", noLsb, "Linux", "Alpine Linux v3.18"},
        {"slackware", noLsb, "Linux", "Slackware 15.0\n"},
        {"none", noLsb, "Linux", "Linux"},
        {"none", "true", "", "Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemInfo::distribution(fixtures + c.root, c.lsbCommand, c.sysName), c.want) << c.root;
}

TEST(SystemInfo, LsbDescriptionTrimsQuotesAndCodeName)
{
    struct Case
    {
        const char* output;
        const char* want;
    } cases[] = {
        {"Debian GNU/Linux 10 (buster)\\n", "Debian GNU/Linux 10"},
        {"\"Ubuntu 22.04.3 LTS\"\\n", "Ubuntu 22.04.3 LTS"},
        {"Ubuntu 22.04.3 LTS\\n", "Ubuntu 22.04.3 LTS"},
        {"(none)\\n", "(none)"},
        {"\\n", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemInfo::lsbDescription(AString("printf '") + c.output + "'"), c.want) << c.output;
    EXPECT_EQ(SystemInfo::lsbDescription(noLsb), "");
}

TEST(SystemInfo, ReleaseFileUnquoted)
{
    auto r =
        SystemInfo::parseReleaseFile(fixtures + "debian/etc/os-release", "ID", "VERSION_ID", "PRETTY_NAME");
    EXPECT_EQ(r.description, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(r.release, "12");
    auto missing =
        SystemInfo::parseReleaseFile(fixtures + "none/etc/os-release", "ID", "VERSION_ID", "PRETTY_NAME");
    EXPECT_EQ(missing.description, "");
}

TEST(SystemInfo, ArchitectureNames)
{
    struct Case
    {
        const char* machine;
        const char* want;
    } cases[] = {
        {"x86_64", "x86_64"},
        {"amd64", "x86_64"},
        {"i686", "i386"},
        {"i586", "i386"},
        {"i68", "i68"},
        {"aarch64", "arm64"},
        {"arm64", "arm64"},
        {"armv7l", "arm"},
        {"ppc64le", "ppc"},
        {"powerpc", "powerpc"},
        {"Power Macintosh", "power"},
        {"sun4u", "sparcv9"},
        {"sparc64", "sparcv9"},
        {"sparc32", "sparc"},
        {"riscv64", "riscv64"},
    };
    // Names outside the known families come back unchanged, as i68 shows; ppc64le folds to ppc
    // while powerpc stays.
    for (const auto& c : cases)
        EXPECT_EQ(SystemInfo::architecture(c.machine), c.want) << c.machine;
}

TEST(SystemInfo, ProcessorsAndClockFromFixtures)
{
    EXPECT_EQ(SystemInfo::cpuCount(fixtures + "debian"),
              4); // a flags line ending in "processor" is no processor
    EXPECT_EQ(SystemInfo::cpuCount(fixtures + "none"), 0);
    EXPECT_EQ(SystemInfo::cpuMaxGHz(fixtures + "debian"), 0.0); // no cpufreq file
    EXPECT_DOUBLE_EQ(SystemInfo::cpuMaxGHz(fixtures + "ubuntu"), 1.5);
    EXPECT_EQ(SystemInfo::cpuDescription(4, 0.0), "4x0.0GHz");
    EXPECT_EQ(SystemInfo::cpuDescription(2, 1.5), "2x1.5GHz");
}

TEST(SystemInfo, MeasureUses64BitFiguresAndSaneFallbacks)
{
    struct sysinfo si = {};
    si.mem_unit = 4096;
    // 4 << 20 units of 4096 bytes is 2^22 * 2^12 = 2^34 bytes, 16 GiB; freeram of 2^20 units is 4
    // GiB, leaving 12 GiB used.
    si.totalram = 4u << 20; // 16 GiB in 4 KiB units
    si.freeram = 1u << 20;
    // Swap feeds the vram figures: 2 << 20 units make 8 GiB in all, and 1 << 19 free units make 2
    // GiB, so 6 GiB are used.
    si.totalswap = 2u << 20;
    si.freeswap = 1u << 19;
    si.loads[0] = 1000ul << 16; // load 1000: x100 overflows 32 bits

    // No MemAvailable: free RAM from sysinfo; no VmSwap: 0; VmRSS of 3 GiB stays whole.
    SystemUsage u = SystemInfo::measure(si, fixtures + "debian", 4);
    EXPECT_EQ(u.ramTotal, int64_t(16) << 30);
    EXPECT_EQ(u.ramUsed, int64_t(12) << 30);
    EXPECT_EQ(u.ramProcess, int64_t(3) << 30);
    EXPECT_EQ(u.vramTotal, int64_t(8) << 30);
    EXPECT_EQ(u.vramUsed, int64_t(6) << 30);
    EXPECT_EQ(u.vramProcess, 0);
    // Load 1000 times 100, over 4 processors: 25000.
    EXPECT_DOUBLE_EQ(u.cpuAll, 25000.0);

    u = SystemInfo::measure(si, fixtures + "ubuntu", 0); // no processor count: no division by 0
    // The ubuntu fixture's MemAvailable of 500000 kB replaces free RAM; its status gives 512 kB of
    // swap and 10240 kB resident.
    EXPECT_EQ(u.ramUsed, (int64_t(16) << 30) - 500000 * 1024LL);
    EXPECT_EQ(u.vramProcess, 512 * 1024);
    EXPECT_EQ(u.ramProcess, 10240 * 1024);
    // With 0 processors the load is divided as if by 1: 1000 x 100.
    EXPECT_DOUBLE_EQ(u.cpuAll, 100000.0);

    // A key absent from the file reads as -1.
    EXPECT_EQ(SystemInfo::procValue(fixtures + "none/proc/meminfo", "MemAvailable:"), -1);
}

TEST(SystemInfo, ProcessCpuLoad)
{
    struct Case
    {
        CpuSample previous, now;
        int processors;
        double want;
    } cases[] = {
        {{100, 10, 10}, {100, 20, 20}, 1, 0.1}, // no time passed
        {{100, 10, 10}, {200, 20, 5}, 1, 0.1},  // system ticks went back
        {{100, 30, 10}, {200, 20, 20}, 1, 0.1}, // user ticks went back
        {{100, 10, 10}, {200, 40, 30}, 2, 25.0}, {{100, 10, 10}, {200, 40, 30}, 0, 50.0},
    };
    // Read the first figure as elapsed ticks: in the last two cases, 30 + 20 busy ticks of 100 are
    // 50 percent, halved over 2 processors, with 0 taken as 1. No elapsed time, or ticks going
    // back, gives 0.1.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(SystemInfo::cpuLoad(c.previous, c.now, c.processors), c.want);
}

// A sample is handed out again for up to the maximum age, then a new one is taken.
TEST(SystemInfo, UsageFiguresAreKeptForUpToTheMaximumAge)
{
    UsageCache cache;
    int samples = 0;
    auto take = [&samples] {
        SystemUsage u;
        u.ramProcess = ++samples;
        return u;
    };
    const struct
    {
        int64_t nowMs;
        int64_t sample; // the sample handed out
    } steps[] = {
        {5000, 1}, {5000, 1}, {5500, 1}, {5999, 1}, // younger than 1000 ms: the same figures
        {6000, 2}, {6999, 2},                       // a second old: a new sample
        {9000, 3},                                  // long after: a new one at once
        {8500, 4}, {8600, 4},                       // a clock that went back: taken again
    };
    for (const auto& step : steps)
        EXPECT_EQ(SystemInfo::cachedUsage(cache, step.nowMs, 1000, take).ramProcess, step.sample) << step.nowMs;
    EXPECT_EQ(samples, 4);
}

TEST(SystemInfo, ProcValuesReadSeveralKeysAtOnce)
{
    const AString status = fixtures + "ubuntu/proc/self/status";
    EXPECT_EQ(SystemInfo::procValues(status, {"VmRSS:", "VmSwap:", "Missing:"}),
              (std::vector<int64_t>{10240, 512, -1}));
    EXPECT_EQ(SystemInfo::procValues(fixtures + "none/proc/self/status", {"VmRSS:"}), std::vector<int64_t>{-1});
}

TEST(SystemInfo, RealHostFromSeveralThreadsAtOnce)
{
    std::vector<std::unique_ptr<SystemUsage>> samples(4);
    std::vector<std::thread> threads;
    for (auto& s : samples)
        threads.emplace_back([&s] { s = SystemInfo::usage(); });
    for (auto& t : threads)
        t.join();
    for (const auto& s : samples) {
        ASSERT_TRUE(s);
        EXPECT_GT(s->ramTotal, 0);
        EXPECT_GT(s->ramUsed, 0);
        EXPECT_LE(s->ramUsed, s->ramTotal);
        EXPECT_GT(s->ramProcess, 0);
        EXPECT_GE(s->vramUsed, 0);
        EXPECT_GE(s->cpuAll, 0.0);
        EXPECT_GE(s->cpuProcess, 0.0);
    }
    // These two expectations hold only on a Linux x86_64 host.
    EXPECT_EQ(SystemInfo::osNameText(), "linux");
    EXPECT_EQ(SystemInfo::architectureText(), "x86_64");
    EXPECT_FALSE(SystemInfo::kernelText().empty());
    EXPECT_FALSE(SystemInfo::distributionText().empty());
    EXPECT_TRUE(SystemInfo::ramTotalText().ends_with("GB") || SystemInfo::ramTotalText().ends_with("MB"));
    EXPECT_FALSE(SystemInfo::vramTotalText().empty());
    // The processor text is a count of at least 1, an x, and a clock with one decimal.
    EXPECT_TRUE(std::regex_match(SystemInfo::cpuText(), std::regex("[1-9][0-9]*x[0-9]+\\.[0-9]GHz")))
        << SystemInfo::cpuText();
}

} // namespace
