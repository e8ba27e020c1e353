// Ratio report of the benchmarks: each of our runs beside the same case run by a reference library in
// the same process, with the ratio of the two rates.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Benchmark names read "<implementation>/<case>[/<argument>...]". Runs whose implementation is a
// reference library ("openssl", "botan", "nlohmann") are matched with every other implementation's
// run of the same case; the report then prints one line per pair: both rates and ours / reference
// (above 1: ours is faster).
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    // Rate of each run by implementation, then case: bytes, else items, else runs per CPU second.
    std::map<std::string, std::map<std::string, double>> _rates;
    std::map<std::string, bool> _bytes; // the case's rate is in bytes per second
};

// True for the implementation names of reference libraries.
bool isReferenceImplementation(const std::string& name);

// Initialises Google Benchmark with the command line, runs the registered benchmarks with the ratio
// report and returns the exit status.
int runBenchmarksWithRatios(int argc, char** argv);
