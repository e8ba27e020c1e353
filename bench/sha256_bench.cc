// SHA-256 MB/s of the support library beside OpenSSL's SHA256 on the same buffers (80-byte headers
// and 64 KiB blocks); OpenSSL appears only here.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <vector>

#include "vlib/sha256.h"

namespace {

std::vector<uint8_t> buffer(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 13 + 7);
    return b;
}

void ours(benchmark::State& state)
{
    auto data = buffer(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(sha256(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void openssl(benchmark::State& state)
{
    auto data = buffer(size_t(state.range(0)));
    uint8_t out[32];
    for (auto _ : state) {
        SHA256(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(ours)->Name("sha256/vlib")->Arg(80)->Arg(65536);
BENCHMARK(openssl)->Name("sha256/openssl")->Arg(80)->Arg(65536);

} // namespace
