/*
 * Collects one rate per implementation and case while the console report prints each run, then at
 * the end prints a line for every pairing of a reference implementation with another
 * implementation that ran the same case. Finalize only reads the maps that ReportRuns filled, so
 * it has something to print only after the runs were reported.
 */
#include "bench/ratio.h"

#include <cstdio>

bool isReferenceImplementation(const std::string& name)
{
    return name == "openssl" || name == "botan" || name == "nlohmann";
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
        // Errored runs and aggregate rows (mean, median, stddev) are skipped, so only plain
        // iteration runs give rates.
        if (run.error_occurred || run.run_type != Run::RT_Iteration)
            continue;
        std::string name = run.benchmark_name();
        size_t slash = name.find('/');
        if (slash == std::string::npos)
            continue;
        // For example "openssl/sha256/80" gives the implementation "openssl" and the case
        // "sha256/80", so arguments stay part of the case.
        std::string impl = name.substr(0, slash), kase = name.substr(slash + 1);
        double rate = 0;
        if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
            rate = it->second;
            _bytes[kase] = true;
        } else if (auto items = run.counters.find("items_per_second"); items != run.counters.end()) {
            rate = items->second;
        } else if (run.GetAdjustedCPUTime() > 0) {
            rate = 1.0 / run.GetAdjustedCPUTime();
        }
        // A later run of the same implementation and case overwrites the earlier rate.
        _rates[impl][kase] = rate;
    }
}

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    bool header = false;
    for (const auto& [ref, refCases] : _rates) {
        if (!isReferenceImplementation(ref))
            continue;
        for (const auto& [ours, ourCases] : _rates) {
            if (isReferenceImplementation(ours))
                continue;
            for (const auto& [kase, refRate] : refCases) {
                auto mine = ourCases.find(kase);
                // A case the other implementation never ran, or a reference rate of zero, is
                // skipped, so the ratio never divides by zero.
                if (mine == ourCases.end() || refRate <= 0)
                    continue;
                if (!header)
                    printf("\n%-36s %-10s %14s %-10s %14s %7s\n", "case", "ours", "rate", "reference", "rate",
                           "ratio");
                header = true;
                bool bytes = _bytes.count(kase) != 0;
                // The bytes flag is kept per case, whichever implementation set it; byte rates
                // print in decimal MB/s, so 250e6 prints as 250.0.
                double scale = bytes ? 1e6 : 1.0;
                const char* unit = bytes ? "MB/s" : "/s";
                printf("%-36s %-10s %9.1f %-4s %-10s %9.1f %-4s %7.2f\n", kase.c_str(), ours.c_str(),
                       mine->second / scale, unit, ref.c_str(), refRate / scale, unit,
                       mine->second / refRate);
            }
        }
    }
    fflush(stdout);
}

int runBenchmarksWithRatios(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Flags the library does not know make the program return 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
