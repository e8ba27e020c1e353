/*
 * Turns a pool job into one unit of board work in two steps. prepareWork checks the job and takes
 * the extranonce2 text from the job's counter, then steps the counter. It builds either the job's
 * blob or an 80-byte header from the coinbase hash, merkle root and job fields, and derives a
 * 32-byte share target from the pool difficulty. fillPayload clears the 256-byte payload and picks
 * a layout for the algorithm: a midstate or header, a tail and the target, in that core's byte
 * order, with the length in payloadLength and, for most layouts, a header copy in deviceHeader.
 * buildWork runs the two in that order, because fillPayload reads the header and target that
 * prepareWork made.
 */
#include "mining/workbuilder.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "crypto/blake256.h"
#include "crypto/blake2s.h"
#include "crypto/jh.h"
#include "crypto/keccak.h"
#include "crypto/skein512.h"
#include "pools/jobcheck.h"
#include "utils/algotable.h"
#include "utils/difficulty.h"
#include "utils/format.h"
#include "vlib/byteorder.h"
#include "vlib/logging.h"
#include "vlib/sha256.h"

namespace {

using byteorder::store32be;
using byteorder::store32le;
using byteorder::store64le;

constexpr size_t headerSize = 80;
constexpr size_t payloadSize = 256;
constexpr size_t targetSize = 32;
// With the 4 leading payload bytes, a 220-byte blob plus a 32-byte tail ends exactly at byte 256
// of the payload.
static_assert(maxBlob + 36 == payloadSize, "the \"k12\" tail and the generic target both need 36 bytes");

// Reverses the bytes of each whole 4-byte word in [p, p + len).
void swapWords(uint8_t* p, size_t len)
{
    // A trailing part of 1 to 3 bytes is left as it is; for example, a length of 10 swaps bytes
    // 0..7 only.
    for (size_t i = 0; i + 4 <= len; i += 4) {
        std::swap(p[i], p[i + 3]);
        std::swap(p[i + 1], p[i + 2]);
    }
}

// The first 80 header bytes with each word reversed, optionally with the nonce word cleared.
ByteArray swappedHeader(const ByteArray& header, bool clearNonce)
{
    ByteArray sw(header.begin(), header.begin() + headerSize);
    swapWords(sw.data(), headerSize);
    if (clearNonce)
        std::memset(sw.data() + 76, 0, 4);
    return sw;
}

bool isBlobAlgo(const AString& algo)
{
    return algo == "k12" || algo == "zp";
}

// Refuses, with a warning, a job whose fields could make the builder read or write out of bounds or
// build garbage the board would hash for nothing; the checks are the pool layer's own.
bool jobFits(StratumJob& job)
{
    const char* bad = workDefect(job);
    if (bad)
        logWarning("[{}] job {} refused: bad {}", job.algorithm, printableText(job.jobId), bad);
    return bad == nullptr;
}

// SHA-256 of the bytes, 32 bytes even for none (ByteArray::hash gives nothing for empty input, which
// would leave a header short of its merkle root).
ByteArray sha256Of(const ByteArray& data)
{
    return sha256(data.data(), data.size());
}

ByteArray sha256d(const ByteArray& data)
{
    return sha256Of(sha256Of(data));
}

ByteArray coinbaseHash(const AString& algo, const ByteArray& coinbase)
{
    // These algorithms hash the coinbase once with SHA-256; "sha3d" uses its own 32-byte hash;
    // every other algorithm uses double SHA-256.
    if (algo == "keccak" || algo == "blakecoin" || algo == "groestl")
        return sha256Of(coinbase);
    if (algo == "sha3d") {
        ByteArray h(32, 0);
        sha3dHash(h.data(), coinbase.data(), coinbase.size());
        return h;
    }
    return sha256d(coinbase);
}

// Folds the branches (checked by jobFits) into the coinbase hash, each read under the job's branch lock.
void merkleRoot(StratumJob& job, ByteArray& h)
{
    // The branch count is read again on each round. The lock covers only the copy of one branch,
    // so a writer waits for at most one copy and never for the hashing.
    for (size_t i = 0;; ++i) {
        AString branch;
        {
            std::lock_guard<std::mutex> lock(job.merkleMutex);
            if (i >= job.merkleBranches.size())
                break;
            branch = job.merkleBranches[i];
        }
        h.append(ByteArray::fromHex(branch));
        h = sha256d(h);
    }
    // The root's words are reversed before it goes into the header.
    swapWords(h.data(), h.size());
}

// The 80-byte block header of a job that passed jobFits.
ByteArray blockHeader(StratumJob& job, const AString& extranonce2)
{
    ByteArray root = coinbaseHash(job.algorithm, buildCoinbase(job, extranonce2));
    merkleRoot(job, root);

    // With the sizes jobFits checks, the header is 4 + 32 + 32 + 4 + 4 + 4 = 80 bytes, and the
    // nonce word at 76..79 is zero.
    ByteArray header = ByteArray::fromHex(job.version);
    header.append(ByteArray::fromHex(job.prevHash));
    header.append(root);
    header.append(ByteArray::fromHex(job.ntime));
    header.append(ByteArray::fromHex(job.nbits));
    header.append(ByteArray(4, 0));
    if (job.algorithm == "blakecoin" || job.algorithm == "skein2")
        swapWords(header.data(), header.size());
    return header;
}

AString extranonce2Text(const StratumJob& job)
{
    ByteArray e2;
    // The counter is little-endian and the text puts the most significant byte first. For example,
    // counter bytes {01, 00, 00, 00} with length 4 give "00000001".
    for (int i = job.extranonce2Length - 1; i >= 0; --i)
        e2.push_back(job.extranonce2Counter[i]);
    return e2.toHex();
}

void stepCounter(StratumJob& job)
{
    // Adds one with carry from byte 0. For example, {FF, 00} becomes {00, 01}; a counter of all FF
    // bytes wraps to all zero.
    for (uint8_t& byte : job.extranonce2Counter)
        if (++byte != 0)
            break;
}

// Copies the header into the payload at 4 and the target right behind it.
void genericPayload(WorkUnit& w)
{
    // For an 80-byte header, the header fills bytes 4..83, the target fills 84..115 and the length
    // is 116.
    std::memcpy(w.payload + 4, w.header.data(), w.header.size());
    std::memcpy(w.payload + 4 + w.header.size(), w.target.data(), targetSize);
    w.payloadLength = uint16_t(4 + w.header.size() + targetSize);
}

// Header words 68..71, 64..67, 76..79, 72..75: the tail order the Skein and JH cores expect.
void storeTail(uint8_t* out, const uint8_t* header)
{
    static const int order[4] = {68, 64, 76, 72};
    for (int i = 0; i < 4; ++i)
        std::memcpy(out + 4 * i, header + order[i], 4);
}

void k12Payload(WorkUnit& w, StratumJob& job)
{
    // The blob is at least 47 bytes, so bytes 39..46 exist. The nonce base is written before the
    // header is copied to the payload and to deviceHeader, so both carry it.
    store64le(w.header.data() + 39, job.nonceBase);
    size_t len = w.header.size();
    std::memcpy(w.payload + 4, w.header.data(), len);
    store64le(w.payload + 4 + len, job.target64);
    // The payload after the header holds the 8-byte little-endian target followed by 24 bytes of
    // FF; then the first 88 payload bytes after byte 4 get their words reversed.
    std::memset(w.payload + 4 + len + 8, 0xFF, 24);
    swapWords(w.payload + 4, 88);
    // This is 4 + len + 32, so a 220-byte blob gives 256.
    w.payloadLength = uint16_t(len + 36);
    w.deviceHeader = w.header;
    w.words[0] = 0;
    // The unit's nonce base is split into its two halves with a low half of zero, and the step
    // below gives the next unit of this job the next high word.
    w.words[1] = uint32_t(job.nonceBase >> 32);
    w.words[2] = uint32_t(job.target64);
    w.words[3] = uint32_t(job.target64 >> 32);
    w.sessionId = job.sessionId;
    job.nonceBase += uint64_t(1) << 32;
}

void blakecoinPayload(WorkUnit& w)
{
    Blake256Context ctx;
    blake256r8Init(ctx);
    // Hashes only the first 64-byte block. The midstate goes big-endian into bytes 4..35, bytes
    // 36..67 stay zero from fillPayload's clear, and the 12 header bytes after the block, without
    // the nonce, go to 68..79.
    blake256r8Update(ctx, w.header.data(), 64);
    for (int i = 0; i < 8; ++i)
        store32be(w.payload + 4 + 4 * i, ctx.h[i]);
    std::memcpy(w.payload + 68, w.header.data() + 64, 12);
    std::memcpy(w.payload + 84, w.target.data(), targetSize);
    w.payloadLength = 116;
    // The board's copy of the header has its nonce word cleared.
    w.deviceHeader = ByteArray(w.header.begin(), w.header.begin() + headerSize);
    std::memset(w.deviceHeader.data() + 76, 0, 4);
}

void blake2sPayload(WorkUnit& w)
{
    // Both the midstate and the tail come from the word-swapped header with its nonce cleared. The
    // tail is bytes 64..79, including the zero nonce word, and it goes to 68..83.
    ByteArray sw = swappedHeader(w.header, true);
    Blake2sState s;
    blake2sInit(s, 32);
    blake2sUpdate(s, sw.data(), 64);
    blake2sMidstate80(s);
    for (int i = 0; i < 8; ++i)
        store32le(w.payload + 4 + 4 * i, s.h[i]);
    std::memcpy(w.payload + 68, sw.data() + 64, 16);
    std::memcpy(w.payload + 84, w.target.data(), targetSize);
    w.payloadLength = 116;
    w.deviceHeader = sw;
}

void blake2bPayload(WorkUnit& w)
{
    w.deviceHeader = swappedHeader(w.header, false);
    // This swaps only the first 19 words of the unit's own header, in place, and leaves the nonce
    // word as it is. deviceHeader was taken before the swap, with all 20 words swapped.
    swapWords(w.header.data(), 76);
    std::memcpy(w.payload + 4, w.header.data(), headerSize);
    std::memcpy(w.payload + 84, w.target.data(), targetSize);
    w.payloadLength = 116;
}

void skeinPayload(WorkUnit& w)
{
    Skein512Context ctx;
    skein512Init(ctx);
    skein512Update(ctx, w.header.data(), headerSize);
    skein512Midstate(ctx);
    const uint64_t words[9] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4, ctx.h5, ctx.h6, ctx.h7, ctx.h8};
    for (int i = 0; i < 9; ++i) {
        // Each of the 9 64-bit words is stored as its high 32 bits then its low 32 bits, each
        // little-endian, filling bytes 4..75.
        store32le(w.payload + 4 + 8 * i, uint32_t(words[i] >> 32));
        store32le(w.payload + 8 + 8 * i, uint32_t(words[i]));
    }
    storeTail(w.payload + 76, w.header.data());
    std::memcpy(w.payload + 92, w.target.data(), targetSize);
    // The target's words are reversed here, on top of the order shareTarget gave.
    swapWords(w.payload + 92, targetSize);
    w.payloadLength = 124;
    w.deviceHeader = w.header;
}

void sha256Payload(WorkUnit& w)
{
    ByteArray sw = swappedHeader(w.header, false);
    Sha256Context ctx;
    sha256Init(&ctx);
    sha256Transform(&ctx, sw.data());
    for (int i = 0; i < 8; ++i)
        store32le(w.payload + 4 + 4 * i, ctx.state[7 - i]);
    std::memcpy(w.payload + 36, w.header.data() + 64, 16);
    std::memcpy(w.payload + 52, w.target.data(), targetSize);
    w.payloadLength = 84;
    w.deviceHeader = sw;
}

void odoPayload(WorkUnit& w)
{
    // This swaps the unit's header in place except for the nonce word, and the payload gets 76
    // bytes with no nonce.
    swapWords(w.header.data(), 76);
    std::memcpy(w.payload + 4, w.header.data(), 76);
    std::memcpy(w.payload + 80, w.target.data(), targetSize);
    w.payloadLength = 112;
}

void tribusPayload(WorkUnit& w)
{
    ByteArray sw = swappedHeader(w.header, true);
    JhContext ctx;
    jh512Init(ctx);
    jh512Update(ctx, sw.data(), headerSize);
    for (int i = 0; i < 32; ++i)
        store32le(w.payload + 4 + 4 * i, ctx.state[i ^ 1]);
    storeTail(w.payload + 132, sw.data());
    std::memcpy(w.payload + 148, w.target.data(), targetSize);
    w.payloadLength = 180;
    w.deviceHeader = sw;
}

} // namespace

// Traced for a factor of 1 and difficulty 1: a = 1, so the loop does not run and n stays 6. v =
// 4294901760 is stored little-endian at bytes 24..31, and the reverse moves it big-endian to bytes
// 0..7. Each 2^32 step of a moves the value one word nearer the end.
ByteArray shareTarget(double difficulty, const AString& algo)
{
    const long double factor = targetFactor(algo);

    ByteArray target(targetSize, 0xFF);
    long double a = (long double)difficulty * factor;
    if (!std::isfinite(a) || a < 0)
        return target;
    int n = 6;
    while (n > 0 && a > 1) {
        a = std::ldexp(a, -32);
        --n;
    }
    // A difficulty of 0 gives v = 0, which with n = 6 takes the easiest-target return below. A
    // very small positive a gives a v of at least 2^64, which takes the same return.
    long double v = a == 0 ? 0 : 4294901760.0L / a;
    if (v >= 18446744073709551616.0L || (n == 6 && v < 1)) // no 64-bit value: easiest target
        return target;

    uint64_t value = uint64_t(v);
    std::fill(target.begin(), target.end(), 0);
    for (int i = 0; i < 8; ++i)
        target[4 * n + i] = uint8_t(value >> (8 * i));
    target.reverse();
    // Only these three algorithms keep the whole-array byte order; every other algorithm also has
    // its words reversed.
    if (algo != "blakecoin" && algo != "skein2" && algo != "sha3")
        swapWords(target.data(), targetSize);
    return target;
}

uint32_t parseNtime(const AString& text)
{
    const char* p = text.c_str();
    // Blanks are skipped here so that the minus check sees the first character that is not a
    // blank.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    // strtoull would accept a minus and negate the value, so a sign of minus gives 0 instead.
    if (*p == '-')
        return 0;
    char* end = nullptr;
    errno = 0;
    // Base 16 lets strtoull take a leading "+" and a "0x" prefix. For example, "123456789" parses
    // to a value above 0xFFFFFFFF and gives 0.
    unsigned long long v = std::strtoull(p, &end, 16);
    if (end == p || errno == ERANGE || v > 0xFFFFFFFFull)
        return 0;
    return uint32_t(v);
}

std::unique_ptr<WorkUnit> prepareWork(StratumJob& job)
{
    // The check comes before anything else, so a refused job's counter and nonce base are left
    // untouched.
    if (!jobFits(job))
        return nullptr;
    auto w = std::make_unique<WorkUnit>();
    w->algo = job.algorithm;
    w->jobId = job.jobId;
    w->connection = job.connection;
    w->ntime = job.ntime;
    w->extranonce2 = extranonce2Text(job);

    if (isBlobAlgo(job.algorithm)) {
        w->header = ByteArray::fromHex(job.blob);
        // The three random words go to bytes 84..95, which exist because a "zp" blob is at least
        // 96 bytes.
        if (job.algorithm == "zp")
            for (int i = 0; i < 3; ++i)
                store32le(w->header.data() + 84 + 4 * i, uint32_t(std::rand()));
    } else {
        w->header = blockHeader(job, w->extranonce2);
    }
    // Read once: a pool that re-sends the job after a new difficulty changes the record meanwhile.
    w->difficulty = job.difficulty;
    w->target = shareTarget(w->difficulty, job.algorithm);
    // For "sha3" the counter is never stepped, so every unit of the job carries the same
    // extranonce2. For other algorithms, this unit keeps the text taken above and the next unit
    // gets the stepped value.
    if (job.algorithm != "sha3")
        stepCounter(job);
    return w;
}

ByteArray buildCoinbase(const StratumJob& job, const AString& extranonce2)
{
    ByteArray coinbase = ByteArray::fromHex(job.coinbase1);
    coinbase.append(ByteArray::fromHex(job.extranonce1));
    coinbase.append(ByteArray::fromHex(extranonce2));
    coinbase.append(ByteArray::fromHex(job.coinbase2));
    return coinbase;
}

void fillPayload(WorkUnit& w, StratumJob& job)
{
    // The clear leaves bytes 0..3, any gaps a layout skips, and every byte past payloadLength
    // zero.
    std::memset(w.payload, 0, sizeof w.payload);
    switch (algoFacts(w.algo).layout) {
    case PayloadLayout::K12:
        k12Payload(w, job);
        break;
    case PayloadLayout::Blake256:
        blakecoinPayload(w);
        break;
    case PayloadLayout::Blake2s:
        blake2sPayload(w);
        break;
    case PayloadLayout::Blake2b:
        blake2bPayload(w);
        break;
    case PayloadLayout::Skein:
        skeinPayload(w);
        break;
    case PayloadLayout::Sha256:
        sha256Payload(w);
        break;
    case PayloadLayout::Groestl:
        genericPayload(w);
        break;
    case PayloadLayout::Odo:
        odoPayload(w);
        break;
    case PayloadLayout::Tribus:
        tribusPayload(w);
        break;
    case PayloadLayout::Generic:
        // Unlike the "Groestl" case, which writes the same payload, this layout also records the
        // word-swapped header with its nonce cleared.
        genericPayload(w);
        w.deviceHeader = swappedHeader(w.header, true);
        break;
    }
}

std::unique_ptr<WorkUnit> buildWork(StratumJob& job)
{
    std::unique_ptr<WorkUnit> w = prepareWork(job);
    if (w)
        fillPayload(*w, job);
    return w;
}
