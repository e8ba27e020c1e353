// SystemInfo: what the host is (OS, kernel, architecture, distribution, CPU) and how much memory and CPU
// the host and this process use.
#pragma once

#include <sys/sysinfo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vlib/astring.h"

// One sample of memory and CPU use; byte figures are 64-bit.
struct SystemUsage
{
    int64_t vramTotal = 0;   // host swap, bytes
    int64_t vramUsed = 0;    // host swap in use
    int64_t vramProcess = 0; // this process's swap
    int64_t ramTotal = 0;    // host RAM
    int64_t ramUsed = 0;     // host RAM not available to new work
    int64_t ramProcess = 0;  // this process's resident memory
    double cpuAll = 0;       // host load: one-minute load average x 100 / online processors
    double cpuProcess = 0;   // this process's CPU percent since the previous sample
};

// One reading of times(): elapsed ticks and this process's user and system ticks.
struct CpuSample
{
    int64_t elapsed = 0;
    int64_t user = 0;
    int64_t system = 0;
};

// The figures of the last sample and when they were taken (monotonic ms).
struct UsageCache
{
    bool filled = false;
    int64_t takenMs = 0;
    SystemUsage figures;
};

namespace SystemInfo {

// How long usage() hands the same figures out again: a burst of report requests costs one reading
// of /proc, and the process's CPU share is measured over at least this long.
constexpr int64_t usageMaxAgeMs = 1000;

// A new record of the figures of a sample at most usageMaxAgeMs old. The first call (once, even
// when several threads call at the same time) also fills the description texts below and takes the
// first CPU sample, so its cpuProcess is 0.1.
std::unique_ptr<SystemUsage> usage();

// The cached figures while they are younger than maxAgeMs at nowMs, else take()'s, which are kept
// as taken at nowMs. A clock that went back counts as too old.
SystemUsage cachedUsage(UsageCache& cache, int64_t nowMs, int64_t maxAgeMs,
                        const std::function<SystemUsage()>& take);

// Description texts; empty until the first usage() has returned.
const AString& osNameText();       // uname system name, lower-cased; "unknown"
const AString& kernelText();       // uname release; empty when unknown
const AString& architectureText(); // see architecture()
const AString& distributionText(); // see distribution()
const AString& cpuText();          // "{processors}x{max GHz:.1f}GHz", e.g. 4x1.5GHz
const AString& vramTotalText();    // formatBytes of the host's total swap
const AString& ramTotalText();     // formatBytes of the host's total RAM

// The parts below read their files under root ("" = this host), so they also run on a fixture tree.

// The integer after key on the first line that begins with key (the kB figures of /proc); -1 when the
// file or the line is missing.
int64_t procValue(const AString& path, const AString& key);
// procValue of each key, from one reading of the file.
std::vector<int64_t> procValues(const AString& path, const std::vector<AString>& keys);

// Lines of root/proc/cpuinfo that begin with "processor".
int cpuCount(const AString& root);

// cpu0's maximum clock in GHz from cpufreq; 0 when the file is missing or holds no number.
double cpuMaxGHz(const AString& root);

// The CPU text: "{processors}x{max GHz:.1f}GHz".
AString cpuDescription(int processors, double maxGHz);

// The architecture name for a uname machine field: i686 gives i386, aarch64 arm64, armv7l arm, ...
AString architecture(const AString& machine);

// The first line that the lsb command prints, without its quotes and a trailing " (codename)"; empty when
// the command cannot run or prints nothing.
AString lsbDescription(const AString& command);

// The key/value texts of a release file (the lsb-release or os-release form); empty when unreadable.
struct Release
{
    AString id, release, description;
};
Release parseReleaseFile(const AString& path, const AString& idKey, const AString& releaseKey,
                         const AString& descriptionKey);

// The distribution text, first found: lsbDescription(lsbCommand), the description of root/etc/lsb-release,
// else of root/etc/os-release, else root/etc/slackware-version whole, then sysName, then "Unknown".
AString distribution(const AString& root, const AString& lsbCommand, const AString& sysName);

// The whole file into content; false when it cannot be read.
bool readFile(const AString& path, AString& content);

// Memory and host load from a sysinfo record and root's /proc files; cpuProcess is left 0.
// Figures missing from /proc count as 0, and a missing "MemAvailable:" falls back to sysinfo's free RAM.
SystemUsage measure(const struct sysinfo& si, const AString& root, long onlineProcessors);

// This process's CPU percent between two samples, spread over the processors; 0.1 when no time passed
// or a counter went back.
double cpuLoad(const CpuSample& previous, const CpuSample& now, int processors);

} // namespace SystemInfo
