/*
 * Describes the host and samples its memory and CPU use. The first usage() call, under stateMutex,
 * fills the description texts through describeHost and takes the first CPU sample. Every usage()
 * call goes through cachedUsage, which hands back figures younger than usageMaxAgeMs or else runs
 * takeUsage to read sysinfo and /proc and measure the process's CPU share since the previous
 * sample. The text getters read the shared strings without the lock and hold their values only
 * once the first usage() has returned. The parsing helpers read their files under a root prefix.
 */
#include "utils/systeminfo.h"

#include <fmt/format.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "utils/format.h"
#include "vlib/stopwatch.h"

namespace SystemInfo {

namespace {

// Process-wide state: written under stateMutex; the texts only once, before usage() first returns.
std::mutex stateMutex;
// Set only after the totals texts are formatted, so no later caller runs describeHost again.
bool initialised = false;
UsageCache lastUsage;
// The baseline of the next cpuLoad: the sample of the last takeUsage, or describeHost's first one.
CpuSample lastSample;
// Counted from cpuinfo; it divides the process's CPU share, while the load average is divided by
// sysconf's online count.
int processorCount = 0;
AString osName, kernel, arch, distro, cpu, vramTotal, ramTotal;

// Error output is discarded: a missing command prints nothing, and lsbDescription then gives "".
const char* const lsbCommandText = "/usr/bin/lsb_release -d -s 2>/dev/null";

CpuSample takeSample()
{
    struct tms t = {};
    CpuSample s;
    s.elapsed = int64_t(times(&t));
    s.user = int64_t(t.tms_utime);
    s.system = int64_t(t.tms_stime);
    return s;
}

bool lineStartsWith(const std::string& line, const AString& key)
{
    // A line shorter than key compares unequal; an empty key matches every line.
    return line.compare(0, key.size(), key) == 0;
}

// Fills the description texts; runs once, under stateMutex.
void describeHost()
{
    // The first takeUsage follows this sample almost at once, so its cpuLoad usually sees no
    // elapsed tick and gives 0.1.
    processorCount = cpuCount("");
    lastSample = takeSample();
    struct utsname u = {};
    bool haveUname = uname(&u) == 0;
    arch = haveUname ? architecture(u.machine) : AString("unknown");
    osName = haveUname ? AString(u.sysname).toLower() : AString("unknown");
    kernel = haveUname ? AString(u.release) : AString();
    distro = distribution("", lsbCommandText, haveUname ? AString(u.sysname) : AString());
    cpu = cpuDescription(processorCount, cpuMaxGHz(""));
}

// A new sample of this host and process; runs under stateMutex.
SystemUsage takeUsage()
{
    struct sysinfo si = {};
    // A failed call leaves a zero record: zero totals, and measure takes its mem_unit of 0 as 1.
    if (sysinfo(&si) != 0)
        si = {};
    SystemUsage u = measure(si, "", sysconf(_SC_NPROCESSORS_ONLN));
    CpuSample now = takeSample();
    // Replacing the baseline after each measure makes each share cover the time since the previous
    // sample, which the cache keeps at least usageMaxAgeMs long.
    u.cpuProcess = cpuLoad(lastSample, now, processorCount);
    lastSample = now;
    return u;
}

} // namespace

std::unique_ptr<SystemUsage> usage()
{
    std::lock_guard lock(stateMutex);
    // Decided under the lock, so only one thread runs describeHost.
    bool first = !initialised;
    if (first)
        describeHost();
    // takeUsage runs only when the cache is empty or stale; the caller gets its own copy of the
    // figures.
    auto u = std::make_unique<SystemUsage>(cachedUsage(lastUsage, monotonicMs(), usageMaxAgeMs, takeUsage));
    if (first) {
        // The totals texts come from the first sample only.
        vramTotal = formatBytes(uint64_t(u->vramTotal));
        ramTotal = formatBytes(uint64_t(u->ramTotal));
        initialised = true;
    }
    return u;
}

SystemUsage cachedUsage(UsageCache& cache, int64_t nowMs, int64_t maxAgeMs,
                        const std::function<SystemUsage()>& take)
{
    // Taken at 5000, a call at 5999 gets the cached figures; at 6000, or at 4000 after a clock
    // step back, a new sample.
    if (cache.filled && nowMs >= cache.takenMs && nowMs - cache.takenMs < maxAgeMs)
        return cache.figures;
    cache.figures = take();
    cache.takenMs = nowMs;
    cache.filled = true;
    return cache.figures;
}

const AString& osNameText()
{
    return osName;
}

const AString& kernelText()
{
    return kernel;
}

const AString& architectureText()
{
    return arch;
}

const AString& distributionText()
{
    return distro;
}

const AString& cpuText()
{
    return cpu;
}

const AString& vramTotalText()
{
    return vramTotal;
}

const AString& ramTotalText()
{
    return ramTotal;
}

int64_t procValue(const AString& path, const AString& key)
{
    return procValues(path, {key})[0];
}

std::vector<int64_t> procValues(const AString& path, const std::vector<AString>& keys)
{
    // Each key takes only its first matching line; reading stops once every key is found.
    std::vector<int64_t> values(keys.size(), -1);
    std::vector<bool> seen(keys.size(), false);
    size_t left = keys.size();
    std::ifstream in(path);
    std::string line;
    while (left > 0 && std::getline(in, line)) {
        for (size_t i = 0; i < keys.size(); ++i) {
            if (seen[i] || !lineStartsWith(line, keys[i]))
                continue;
            seen[i] = true;
            --left;
            // "VmRSS:\t  1234 kB" gives 1234; a line with no digit still counts as found and
            // leaves -1.
            size_t digit = line.find_first_of("0123456789", keys[i].size());
            if (digit != std::string::npos)
                values[i] = std::strtoll(line.c_str() + digit, nullptr, 10);
        }
    }
    return values;
}

int cpuCount(const AString& root)
{
    std::ifstream in(root + "/proc/cpuinfo");
    std::string line;
    int count = 0;
    while (std::getline(in, line))
        count += lineStartsWith(line, "processor") ? 1 : 0;
    return count;
}

double cpuMaxGHz(const AString& root)
{
    FILE* f = std::fopen((root + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq").c_str(), "r");
    if (!f)
        return 0;
    int kHz = 0;
    int got = std::fscanf(f, "%d", &kHz);
    std::fclose(f);
    // The file holds kHz: 1500000 gives 1.5.
    return got == 1 ? kHz / 1000000.0 : 0;
}

AString cpuDescription(int processors, double maxGHz)
{
    return fmt::format("{:d}x{:.1f}GHz", processors, maxGHz);
}

AString architecture(const AString& machine)
{
    const AString& m = machine;
    if (m == "aarch64" || m == "arm64")
        return "arm64";
    if (m.startsWith("armv"))
        return "arm";
    if (m.startsWith("ppc"))
        return "ppc";
    if (m.startsWith("powerpc"))
        return "powerpc";
    if (m == "Power Macintosh")
        return "power";
    if (m == "sun4u" || m == "sparc64")
        return "sparcv9";
    if (m == "sparc32")
        return "sparc";
    // i386, i486, i586 and i686 all match; the second character is not checked.
    if (m.size() == 4 && m[0] == 'i' && m[2] == '8' && m[3] == '6')
        return "i386";
    if (m == "amd64")
        return "x86_64";
    // Anything else, x86_64 among them, passes through unchanged.
    return m;
}

AString lsbDescription(const AString& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char buffer[128] = {};
    // Only the first line is read, at most 127 bytes of it.
    bool got = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    pclose(pipe);
    AString text = got ? AString(buffer) : AString();
    if (!text.empty() && text[0] == '"')
        text.erase(0, 1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\n'))
        text.pop_back();
    // "Debian GNU/Linux 10 (buster)" drops the code name and the blank before it.
    int paren = text.indexOf("(");
    // The character before "(" goes with it whatever it is; a "(" at the start keeps the whole
    // text.
    if (paren > 0)
        text = text.left(size_t(paren - 1));
    return text;
}

Release parseReleaseFile(const AString& path, const AString& idKey, const AString& releaseKey,
                         const AString& descriptionKey)
{
    Release r;
    AString content;
    if (!readFile(path, content))
        return r;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        // Plain prefixes, as the files are written: "ID" also takes an "ID_LIKE" line.
        if (lineStartsWith(line, idKey))
            r.id = line.substr(idKey.size());
        if (lineStartsWith(line, releaseKey))
            r.release = line.substr(releaseKey.size());
        if (lineStartsWith(line, descriptionKey))
            r.description = line.substr(descriptionKey.size());
    }
    // Every quote, apostrophe and "=" goes, wherever it stands: the line PRETTY_NAME="Debian
    // GNU/Linux 12" leaves Debian GNU/Linux 12.
    for (AString* text : {&r.description, &r.release, &r.id})
        for (const char* strip : {"\"", "'", "="})
            text->replaceAll(strip, "");
    return r;
}

AString distribution(const AString& root, const AString& lsbCommand, const AString& sysName)
{
    AString text = lsbDescription(lsbCommand);
    if (!text.empty())
        return text;
    // Once lsb-release is readable, os-release is not tried, even when the description comes out
    // empty.
    if (access((root + "/etc/lsb-release").c_str(), R_OK) == 0)
        text = parseReleaseFile(root + "/etc/lsb-release", "DISTRIB_ID", "DISTRIB_RELEASE",
                                "DISTRIB_DESCRIPTION")
                   .description;
    else if (access((root + "/etc/os-release").c_str(), R_OK) == 0)
        text = parseReleaseFile(root + "/etc/os-release", "ID", "VERSION_ID", "PRETTY_NAME").description;
    else
        readFile(root + "/etc/slackware-version", text);
    if (!text.empty())
        return text;
    return sysName.empty() ? AString("Unknown") : sysName;
}

bool readFile(const AString& path, AString& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    // An empty file gives empty content and true.
    all << in.rdbuf();
    content = all.str();
    return !in.bad();
}

SystemUsage measure(const struct sysinfo& si, const AString& root, long onlineProcessors)
{
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    // /proc figures are kB; a missing one (-1) counts as 0.
    auto kB = [](int64_t v) { return v < 0 ? 0 : v * 1024; };
    SystemUsage u;
    u.vramTotal = int64_t(uint64_t(si.totalswap) * unit);
    u.vramUsed = u.vramTotal - int64_t(uint64_t(si.freeswap) * unit);
    // Both keys from one read of status: process[0] is swap, process[1] resident memory.
    const std::vector<int64_t> process = procValues(root + "/proc/self/status", {"VmSwap:", "VmRSS:"});
    u.vramProcess = kB(process[0]);
    u.ramTotal = int64_t(uint64_t(si.totalram) * unit);
    u.ramProcess = kB(process[1]);
    int64_t available = procValue(root + "/proc/meminfo", "MemAvailable:");
    // Total 8 GiB with MemAvailable 2097152 kB gives 6 GiB used.
    u.ramUsed = u.ramTotal - (available < 0 ? int64_t(uint64_t(si.freeram) * unit) : available * 1024);
    // sysinfo's load averages carry 16 fraction bits: 131072 (a load of 2.0) on 4 processors gives
    // 50.
    u.cpuAll = double(si.loads[0]) * 100.0 / 65536.0 / double(onlineProcessors > 0 ? onlineProcessors : 1);
    return u;
}

double cpuLoad(const CpuSample& previous, const CpuSample& now, int processors)
{
    if (previous.elapsed >= now.elapsed || now.system < previous.system || previous.user > now.user)
        return 0.1;
    double ticks = double((now.system - previous.system) + (now.user - previous.user));
    // 50 user and 50 system ticks over 200 elapsed ticks on 2 processors: 100 / 200 / 2 × 100 =
    // 25.
    return ticks / double(now.elapsed - previous.elapsed) / double(processors > 0 ? processors : 1) * 100.0;
}

} // namespace SystemInfo
