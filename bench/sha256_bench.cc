// SHA-256 of the support library beside OpenSSL in the same run: digests of 80-byte headers and 64 KiB
// blocks, the double digest of a header (a share check) and one compression of a 64-byte block (a
// midstate). OpenSSL keeps one context, reused as a caller that hashes all day would.
#define OPENSSL_SUPPRESS_DEPRECATED // SHA256_Transform: the only public single-compression call
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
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

void ourDigest(uint8_t out[32], const uint8_t* data, size_t n)
{
    Sha256Context ctx;
    sha256Init(&ctx);
    sha256Update(&ctx, data, n);
    sha256Final(&ctx, out);
}

// The plain C compression alone over whole blocks: what a CPU without SHA extensions gets.
void portableBlocks(uint8_t out[32], const uint8_t* data, size_t n)
{
    Sha256Context ctx;
    sha256Init(&ctx);
    sha256BlocksPortable(ctx.state, data, n / 64);
    memcpy(out, ctx.state, 32);
}

void opensslDigest(uint8_t out[32], const uint8_t* data, size_t n)
{
    static thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    static const EVP_MD* md = EVP_sha256();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, out, nullptr);
}

template <void (*Digest)(uint8_t*, const uint8_t*, size_t)> void single(benchmark::State& state)
{
    auto data = buffer(size_t(state.range(0)));
    uint8_t out[32];
    for (auto _ : state) {
        Digest(out, data.data(), data.size());
        data[0] = out[0]; // each digest depends on the last
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

template <void (*Digest)(uint8_t*, const uint8_t*, size_t)> void twice(benchmark::State& state)
{
    auto header = buffer(80);
    uint8_t first[32], out[32];
    for (auto _ : state) {
        Digest(first, header.data(), header.size());
        Digest(out, first, sizeof first);
        header[76] = out[0];
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void ourMidstate(benchmark::State& state)
{
    auto block = buffer(64);
    Sha256Context ctx;
    for (auto _ : state) {
        sha256Init(&ctx);
        sha256Transform(&ctx, block.data());
        block[0] = uint8_t(ctx.state[0]);
        benchmark::DoNotOptimize(ctx.state);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void opensslMidstate(benchmark::State& state)
{
    auto block = buffer(64);
    SHA256_CTX ctx;
    for (auto _ : state) {
        SHA256_Init(&ctx);
        SHA256_Transform(&ctx, block.data());
        block[0] = uint8_t(ctx.h[0]);
        benchmark::DoNotOptimize(ctx.h);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(single<ourDigest>)->Name("vlib/sha256")->Arg(80)->Arg(65536);
BENCHMARK(single<opensslDigest>)->Name("openssl/sha256")->Arg(80)->Arg(65536);
BENCHMARK(single<portableBlocks>)->Name("portable/sha256")->Arg(65536);
BENCHMARK(twice<ourDigest>)->Name("vlib/sha256d/header80");
BENCHMARK(twice<opensslDigest>)->Name("openssl/sha256d/header80");
BENCHMARK(ourMidstate)->Name("vlib/midstate/block64");
BENCHMARK(opensslMidstate)->Name("openssl/midstate/block64");

} // namespace
