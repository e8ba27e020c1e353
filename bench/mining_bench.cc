// Time to build one unit of board work, per algorithm: extranonce2, coinbase, merkle root, header,
// target and payload, from a job with two merkle branches.
#include <benchmark/benchmark.h>

#include "mining/workbuilder.h"

namespace {

// Every case gets this same job with only the algorithm changed, so the timings compare the
// builders on equal input; the two branches make the merkle root take two steps.
void fillJob(StratumJob& job, const char* algo)
{
    job.algorithm = algo;
    job.coinbase1 = std::string(120, '1');
    job.coinbase2 = std::string(160, '2');
    job.extranonce1 = "0a0b0c0d";
    job.extranonce2Length = 4;
    job.prevHash = std::string(64, 'a');
    job.version = "20000000";
    job.nbits = "1d00ffff";
    job.ntime = "5f5e1000";
    job.blob = std::string(152, '3');
    job.difficulty = 16;
    job.addBranch(std::string(64, 'b'));
    job.addBranch(std::string(64, 'c'));
}

// The job is filled once outside the loop, so only buildWork is timed; DoNotOptimize keeps its
// result from being discarded.
void BM_BuildWork(benchmark::State& state, const char* algo)
{
    StratumJob job;
    fillJob(job, algo);
    for (auto _ : state)
        benchmark::DoNotOptimize(buildWork(job));
}

} // namespace

// BENCHMARK_CAPTURE passes the quoted string as algo and names the case BM_BuildWork/sha256; the
// case name must be an identifier, so hyphenated algorithms such as blake2b-glt use underscores
// there while the string keeps the hyphen.
BENCHMARK_CAPTURE(BM_BuildWork, sha256, "sha256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, sha256t, "sha256t")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, sha256csm, "sha256csm")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, keccak, "keccak")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, keccakc, "keccakc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, sha3d, "sha3d")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, blakecoin, "blakecoin")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, blake2s, "blake2s")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, blake2b_glt, "blake2b-glt")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, blake2b_tnet, "blake2b-tnet")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, skein2, "skein2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, groestl, "groestl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, myrgr, "myrgr")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, odo, "odo")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, tribus, "tribus")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BuildWork, k12, "k12")->Unit(benchmark::kMicrosecond);
