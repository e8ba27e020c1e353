// Throughput of the Keccak, KangarooTwelve and BLAKE digests on 16 KiB buffers and 80-byte headers, beside
// OpenSSL on the same buffers where it has the function: SHA3-256 for Keccak-256 (the same permutation and
// rate; only the padding byte differs), SHA3-256 twice for the "sha3d" digest, BLAKE2b-512, BLAKE2s-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/blake256.h"
#include "crypto/blake2b.h"
#include "crypto/blake2s.h"
#include "crypto/blake512.h"
#include "crypto/k12.h"
#include "crypto/keccak.h"

namespace {

using DigestFn = void (*)(uint8_t* out, const uint8_t* in, size_t len);

// Runs the usual three-call digest as one pass: init, a single update over the whole buffer, then
// close into out. Len is deduced from each update function, so the same template serves updates
// whose length parameter differs, and the size is converted to that type before the call.
template <class Ctx, class Len>
void streaming(uint8_t* out, const uint8_t* in, size_t len, void (*init)(Ctx&),
               void (*update)(Ctx&, const void*, Len), void (*close)(Ctx&, void*))
{
    Ctx ctx;
    init(ctx);
    update(ctx, in, Len(len));
    close(ctx, out);
}

// OpenSSL's digest of the given name, fetched once; the context is reused as a caller of it would.
void openssl(uint8_t* out, const uint8_t* in, size_t len, const EVP_MD* md)
{
    // One context per thread, made on that thread's first call and reused for every digest after
    // it; EVP_DigestInit_ex resets it each time, so no state carries over from the previous
    // digest.
    static thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in, len);
    EVP_DigestFinal_ex(ctx, out, nullptr);
}

// Aborts when the provider has no digest of that name, so a registered case never runs with a null
// digest.
const EVP_MD* fetched(const char* name)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md)
        std::abort();
    return md;
}

// SHA3-256 twice, as the "sha3d" digest runs Keccak-256 twice.
void opensslTwice(uint8_t* out, const uint8_t* in, size_t len, const EVP_MD* md)
{
    // 32 bytes is the SHA3-256 output; the second pass hashes just those 32 bytes, not the input
    // again.
    uint8_t first[32];
    openssl(first, in, len, md);
    openssl(out, first, sizeof first, md);
}

// Our digests by case name; a reference of the same case name runs as "openssl/<case>".
const struct
{
    const char* name;
    DigestFn fn;
} digests[] = {
    {"keccak224", [](uint8_t* o, const uint8_t* i,
                     size_t n) { streaming(o, i, n, keccak224Init, keccak224Update, keccak224Close); }},
    {"keccak256", [](uint8_t* o, const uint8_t* i,
                     size_t n) { streaming(o, i, n, keccak256Init, keccak256Update, keccak256Close); }},
    {"keccak384", [](uint8_t* o, const uint8_t* i,
                     size_t n) { streaming(o, i, n, keccak384Init, keccak384Update, keccak384Close); }},
    {"keccak512", [](uint8_t* o, const uint8_t* i,
                     size_t n) { streaming(o, i, n, keccak512Init, keccak512Update, keccak512Close); }},
    {"keccak256Hash80", [](uint8_t* o, const uint8_t* i, size_t) { keccak256Hash80(o, i); }},
    {"sha3dHash", [](uint8_t* o, const uint8_t* i, size_t n) { sha3dHash(o, i, n); }},
    {"k12Hash", [](uint8_t* o, const uint8_t* i, size_t n) { k12Hash(o, i, n); }},
    {"blake2s256", [](uint8_t* o, const uint8_t* i, size_t n) { blake2sHash(o, i, nullptr, 32, n, 0); }},
    {"blake2b512",
     [](uint8_t* o, const uint8_t* i, size_t n) {
         // Output length 64 and no key gives BLAKE2b-512, the same digest the OpenSSL reference
         // fetches.
         Blake2bContext ctx;
         blake2bInit(ctx, 64, nullptr, 0);
         blake2bUpdate(ctx, i, uint32_t(n));
         blake2bFinal(ctx, o);
     }},
    {"blake256r8", [](uint8_t* o, const uint8_t* i,
                      size_t n) { streaming(o, i, n, blake256r8Init, blake256r8Update, blake256r8Close); }},
    {"blake224", [](uint8_t* o, const uint8_t* i,
                    size_t n) { streaming(o, i, n, blake224Init, blake224Update, blake224Close); }},
    {"blake256", [](uint8_t* o, const uint8_t* i,
                    size_t n) { streaming(o, i, n, blake256Init, blake256Update, blake256Close); }},
    {"blake384", [](uint8_t* o, const uint8_t* i,
                    size_t n) { streaming(o, i, n, blake384Init, blake384Update, blake384Close); }},
    {"blake512", [](uint8_t* o, const uint8_t* i,
                    size_t n) { streaming(o, i, n, blake512Init, blake512Update, blake512Close); }},
};

// Names match entries of digests, so for example "openssl/keccak256/16KiB" is registered beside
// "veltra/keccak256/16KiB" on the same input.
const struct
{
    const char* name;
    DigestFn fn;
} references[] = {
    {"keccak256",
     [](uint8_t* o, const uint8_t* i, size_t n) {
         // Function-local static: the fetch happens on the first call, inside the first timed
         // iteration of whichever case calls it first, and is reused after that.
         static const EVP_MD* md = fetched("SHA3-256");
         openssl(o, i, n, md);
     }},
    {"sha3dHash",
     [](uint8_t* o, const uint8_t* i, size_t n) {
         static const EVP_MD* md = fetched("SHA3-256");
         opensslTwice(o, i, n, md);
     }},
    {"blake2b512",
     [](uint8_t* o, const uint8_t* i, size_t n) {
         static const EVP_MD* md = fetched("BLAKE2B-512");
         openssl(o, i, n, md);
     }},
    {"blake2s256",
     [](uint8_t* o, const uint8_t* i, size_t n) {
         static const EVP_MD* md = fetched("BLAKE2S-256");
         openssl(o, i, n, md);
     }},
};

// Input bytes are i*131+7 truncated to a byte: in[0]=7, in[1]=138, in[2]=13. The 64-byte out holds
// the largest digest here, 512 bits.
void run(benchmark::State& state, DigestFn fn, size_t len)
{
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; ++i)
        in[i] = uint8_t(i * 131 + 7);
    uint8_t out[64];
    for (auto _ : state) {
        fn(out, in.data(), len);
        // Feeding a digest byte back into the input stops successive calls from being hoisted or
        // overlapped.
        in[0] = out[0]; // each digest depends on the last
        benchmark::DoNotOptimize(out);
    }
    // Bytes per iteration is len; for example 1000 iterations of the 16KiB case report 16,384,000
    // bytes.
    state.SetBytesProcessed(int64_t(state.iterations() * len));
    // kIsRate divides the iteration count by elapsed time, giving digests per second.
    state.counters["digests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void registerDigest(const std::string& impl, const std::string& name, DigestFn fn)
{
    // keccak256Hash80 ignores the length and always hashes 80 bytes, so it gets only the header80
    // case.
    if (name != "keccak256Hash80")
        benchmark::RegisterBenchmark((impl + "/" + name + "/16KiB").c_str(), run, fn, 16384);
    benchmark::RegisterBenchmark((impl + "/" + name + "/header80").c_str(), run, fn, 80);
}

// Runs during static initialization, so every case is registered before the benchmark main runs;
// ours come first, then the OpenSSL references, each in table order.
const bool registered = [] {
    for (const auto& d : digests)
        registerDigest("veltra", d.name, d.fn);
    for (const auto& r : references)
        registerDigest("openssl", r.name, r.fn);
    return true;
}();

} // namespace
