/*
 * Works out three numbers for a board's result: the difficulty a pool's target is recorded at, how
 * many hashes a share at that target stands for, and the difficulty the result actually reached.
 * Only "k12" is rescaled, by K12_SCALE, and shareHashes builds on that rescaled value.
 * shareDifficulty reads the board's hex result for "k12" and otherwise rehashes the job's header
 * per algorithm. A short header or an unlisted algorithm scores as the pool difficulty itself.
 */
#include "mining/sharescore.h"

#include <cmath>
#include <cstring>

#include "crypto/blake2s.h"
#include "crypto/headerhash.h"
#include "crypto/keccak.h"
#include "devices/devicejob.h"
#include "utils/difficulty.h"
#include "vlib/bytearray.h"
#include "vlib/byteorder.h"
#include "vlib/sha256.h"

namespace {

// Byte offset in the job's header where the nonce is written little-endian before rehashing.
constexpr size_t NONCE_OFFSET = 76;
constexpr double K12_SCALE = 1000000.0;

// Each of the first words 32-bit words of the digest byte-reversed, then its difficulty.
double swappedWordsDifficulty(uint8_t* digest, int words)
{
    for (int i = 0; i < words; ++i)
        swap32InPlace(digest + 4 * i);
    return difficultyFromHash(digest);
}

} // namespace

double recordedPoolDifficulty(const AString& algorithm, double poolDifficulty)
{
    return algorithm == "k12" ? poolDifficulty * K12_SCALE : poolDifficulty;
}

uint64_t shareHashes(const AString& algorithm, double poolDifficulty)
{
    double hashes = recordedPoolDifficulty(algorithm, poolDifficulty) * hashesPerDifficulty(algorithm);
    // A pool's difficulty is outside input: no NaN, negative or overflowing count.
    if (!(hashes > 0))
        return 0;
    // The test above returns 0 for NaN, zero and negative products. Rounding gives whole hashes,
    // so 2.6 becomes 3.
    const double whole = std::round(hashes);
    // 2^64 is the first value uint64_t cannot hold; anything at or above it saturates instead of
    // overflowing the conversion.
    return whole >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(whole);
}

double shareDifficulty(const AString& algorithm, DeviceJob& job, double poolDifficulty)
{
    if (algorithm == "k12") {
        ByteArray digest = ByteArray::fromHex(job.resultHex);
        // A hex result shorter than 32 bytes scores 0 rather than reading past its end.
        if (digest.size() < 32)
            return 0;
        return difficultyFromHash(digest.data()) * 10000 * K12_SCALE;
    }
    if (job.header.size() < HEADER_HASH_INPUT)
        return poolDifficulty;
    uint8_t* header = job.header.data();
    if (algorithm == "sha256csm") { // the board's result check has put the nonce in place already
        // The hashed block is the header followed by 32 zero bytes.
        uint8_t block[HEADER_HASH_INPUT + 32] = {};
        std::memcpy(block, header, HEADER_HASH_INPUT);
        ByteArray once = sha256(block, sizeof block);
        return difficultyFromHash(sha256(once.data(), once.size()).data());
    }
    bool known = algorithm == "keccak" || algorithm == "keccakc" || algorithm == "sha3d" ||
                 algorithm == "sha256" || algorithm == "sha256t" || algorithm == "blake2s" ||
                 algorithm == "tribus";
    if (!known)
        return poolDifficulty;
    // This writes into job.header itself, so the nonce stays in the job after the call.
    byteorder::store32le(header + NONCE_OFFSET, job.nonce);
    uint8_t digest[64] = {};
    if (algorithm == "keccak" || algorithm == "keccakc") {
        keccak256Hash80(digest, header);
        return difficultyFromHash(digest) / targetFactor(algorithm);
    }
    if (algorithm == "sha3d") {
        sha3dHash(digest, header, job.header.size());
        return difficultyFromHash(digest);
    }
    if (algorithm == "blake2s") {
        Blake2sState state;
        blake2sInit(state, 32);
        blake2sUpdate(state, header, HEADER_HASH_INPUT);
        blake2sFinal(state, digest, 32);
        return difficultyFromHash(digest);
    }
    if (algorithm == "tribus") { // its digest is the number itself, as the result check reads it
        tribusHash(digest, header);
        return difficultyFromHash(digest);
    }
    // "sha256" and "sha256t" share these two rounds; only "sha256t" goes on to a third.
    ByteArray hash = sha256(header, HEADER_HASH_INPUT);
    hash = sha256(hash.data(), hash.size());
    if (algorithm == "sha256")
        return difficultyFromHash(hash.data());
    hash = sha256(hash.data(), hash.size()); // "sha256t": three rounds
    std::memcpy(digest, hash.data(), 32);
    return swappedWordsDifficulty(digest, 8);
}
