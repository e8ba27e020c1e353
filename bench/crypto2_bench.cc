// Throughput of Skein-512, JH-512 and ECHO-512 on 16 KiB buffers and 80-byte headers, and "tribus" checks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/echo.h"
#include "crypto/headerhash.h"
#include "crypto/jh.h"
#include "crypto/skein512.h"

namespace {

template <class Ctx, void (*Init)(Ctx&), void (*Update)(Ctx&, const void*, uint32_t),
          void (*Close)(Ctx&, void*)>
void digest(benchmark::State& state)
{
    const std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
    Ctx ctx;
    Init(ctx);
    uint8_t out[64];
    for (auto _ : state) {
        Update(ctx, data.data(), uint32_t(data.size()));
        Close(ctx, out);
        benchmark::DoNotOptimize(out);
    }
    // 16 KiB: the rate counter is bytes per second; 80 bytes: digests per second as items.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(digest<Skein512Context, skein512Init, skein512Update, skein512Close>)
    ->Name("Skein512")
    ->Arg(16384)
    ->Arg(80)
    ->Arg(64);
BENCHMARK(digest<JhContext, jh512Init, jh512Update, jh512Close>)->Name("JH512")->Arg(16384)->Arg(80);
BENCHMARK(digest<EchoContext, echo512Init, echo512Update, echo512Close>)
    ->Name("ECHO512")
    ->Arg(16384)
    ->Arg(80)
    ->Arg(64);

// One board-result check: the chain over the header with a fresh nonce.
void tribus(benchmark::State& state)
{
    uint8_t header[80];
    for (int i = 0; i < 80; i++)
        header[i] = uint8_t(i * 13);
    uint32_t nonce = 0;
    uint8_t out[64];
    for (auto _ : state) {
        memcpy(header + 76, &nonce, 4);
        nonce++;
        tribusHash(out, header);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(tribus)->Name("TribusCheck");

} // namespace
