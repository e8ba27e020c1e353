#include "tests/devices/virtual/nonceengine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "crypto/blake256.h"
#include "crypto/blake2s.h"
#include "crypto/headerhash.h"
#include "crypto/k12.h"
#include "crypto/keccak.h"
#include "devices/vt01rules.h"
#include "utils/algotable.h"
#include "vlib/byteorder.h"
#include "vlib/sha256.h"

namespace {

// An older board shows its result no sooner than this after the work arrived (on the engine's clock),
// so the host's poll has seen the job running past its fresh-work grace first.
constexpr int64_t OLDER_MIN_RUN_NS = 15000000;
// The most real time one status read spends hashing on a board that states a rate.
constexpr std::chrono::milliseconds READ_WORK_LIMIT{250};

using byteorder::load32le;
using byteorder::store32le;

void swapWords(uint8_t* p, size_t n)
{
    for (size_t i = 0; i + 4 <= n; i += 4)
        swap32InPlace(p + i);
}

// Target of the word-swapped form (the eight words most significant first, each little-endian).
std::array<uint8_t, 32> fromWordSwapped(const uint8_t* t)
{
    std::array<uint8_t, 32> le{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            le[4 * (7 - i) + j] = t[4 * i + j];
    return le;
}

std::array<uint8_t, 32> fromBigEndian(const uint8_t* t)
{
    std::array<uint8_t, 32> le{};
    for (int k = 0; k < 32; ++k)
        le[31 - k] = t[k];
    return le;
}

// SHA-256 resumed from a midstate after 64 bytes, over the rest of the message.
std::array<uint8_t, 32> sha256Resume(const uint32_t state[8], const uint8_t* rest, size_t n)
{
    Sha256Context ctx;
    sha256Init(&ctx);
    std::memcpy(ctx.state, state, sizeof ctx.state);
    ctx.bitlen = 512;
    sha256Update(&ctx, rest, n);
    std::array<uint8_t, 32> out;
    sha256Final(&ctx, out.data());
    return out;
}

std::array<uint8_t, 32> sha256Of(const uint8_t* data, size_t n)
{
    ByteArray d = sha256(data, n);
    std::array<uint8_t, 32> out;
    std::copy(d.begin(), d.end(), out.begin());
    return out;
}

} // namespace

uint32_t engineReportedNonce(uint8_t algoId, uint32_t headerNonce)
{
    return vt01HeaderNonce(algoId, headerNonce); // the mapping is its own inverse
}

NonceEngine::NonceEngine(EngineSettings settings) : _settings(settings) {}

void NonceEngine::configure(const EngineSettings& settings)
{
    std::lock_guard<std::mutex> guard(_lock);
    _settings = settings;
}

std::vector<uint32_t> NonceEngine::found() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _found;
}

int NonceEngine::jobsStarted() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _jobs;
}

uint64_t NonceEngine::hashesDone() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _hashes;
}

void NonceEngine::start(BoardState& state, const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> guard(_lock);
    _running = false;
    _hash = nullptr;
    state.progress = 0;
    uint8_t id = state.algoIds[0];
    const uint8_t* p = payload.data();
    size_t n = payload.size();
    std::array<uint8_t, 32> target{};

    // An all-zero payload, or one too short for the algorithm, stops the core.
    bool blank = std::all_of(payload.begin(), payload.end(), [](uint8_t b) { return b == 0; });
    if (blank)
        return;

    switch (algoFactsById(id).layout) {
    case PayloadLayout::Sha256: { // SHA-256 midstate (words 7..0), header tail as built, target
        if (n < 84 || (id != 7 && id != 10 && id != 18))
            return;
        uint32_t mid[8];
        for (int k = 0; k < 8; ++k)
            mid[7 - k] = load32le(p + 4 + 4 * k);
        std::array<uint8_t, 48> tail{}; // header bytes 64..79, then the 32 zero bytes of "sha256csm"
        std::memcpy(tail.data(), p + 36, 16);
        swapWords(tail.data(), 16);
        target = fromWordSwapped(p + 52);
        _hash = [id, tail, m = std::to_array(mid)](uint32_t nonce, uint8_t out[32]) mutable {
            store32le(tail.data() + 12, nonce);
            auto h = sha256Resume(m.data(), tail.data(), id == 18 ? 48 : 16);
            h = sha256Of(h.data(), 32);
            if (id == 10) {
                h = sha256Of(h.data(), 32);
                swapWords(h.data(), 32);
            }
            std::memcpy(out, h.data(), 32);
        };
        break;
    }
    case PayloadLayout::Generic: { // the header as built, target
        if (n < 116 || (id != 1 && id != 19))
            return;
        std::array<uint8_t, 80> header;
        std::memcpy(header.data(), p + 4, 80);
        swapWords(header.data(), 80);
        target = fromWordSwapped(p + 84);
        _hash = [id, header](uint32_t nonce, uint8_t out[32]) mutable {
            store32le(header.data() + 76, nonce);
            if (id == 1)
                keccak256Hash80(out, header.data());
            else
                sha3dHash(out, header.data(), 80);
        };
        break;
    }
    case PayloadLayout::Blake256: { // BLAKE-256/8 midstate (big-endian words), tail, big-endian target
        if (n < 116)
            return;
        uint32_t mid[8];
        for (int k = 0; k < 8; ++k)
            mid[k] = swap32(load32le(p + 4 + 4 * k));
        std::array<uint8_t, 16> tail;
        std::memcpy(tail.data(), p + 68, 16);
        target = fromBigEndian(p + 84);
        _hash = [tail, m = std::to_array(mid)](uint32_t nonce, uint8_t out[32]) mutable {
            Blake256Context ctx;
            uint8_t skip[64] = {};
            blake256r8Init(ctx);
            blake256r8Update(ctx, skip, sizeof skip); // counts the first block
            std::memcpy(ctx.h, m.data(), sizeof ctx.h);
            store32le(tail.data() + 12, nonce);
            blake256r8Update(ctx, tail.data(), 16);
            blake256r8Close(ctx, out);
        };
        break;
    }
    case PayloadLayout::Blake2s: { // BLAKE2s midstate, swapped header tail, target
        if (n < 116)
            return;
        uint32_t mid[8];
        for (int k = 0; k < 8; ++k)
            mid[k] = load32le(p + 4 + 4 * k);
        std::array<uint8_t, 64> last{};
        std::memcpy(last.data(), p + 68, 16);
        target = fromWordSwapped(p + 84);
        _hash = [last, m = std::to_array(mid)](uint32_t nonce, uint8_t out[32]) mutable {
            Blake2sState s{};
            std::memcpy(s.h, m.data(), sizeof s.h);
            s.t[0] = 80;
            s.f[0] = 0xFFFFFFFF;
            store32le(last.data() + 12, nonce);
            blake2sCompress(s, last.data());
            for (int i = 0; i < 8; ++i)
                store32le(out + 4 * i, s.h[i]);
        };
        break;
    }
    case PayloadLayout::Blake2b: { // the swapped header, target
        if (n < 116)
            return;
        std::array<uint8_t, 80> header;
        std::memcpy(header.data(), p + 4, 80);
        target = fromWordSwapped(p + 84);
        uint32_t digestLength = algoFactsById(id).check == ResultCheck::Blake2b512 ? 64 : 32;
        _hash = [digestLength, header](uint32_t nonce, uint8_t out[32]) mutable {
            store32le(header.data() + 76, nonce);
            uint8_t digest[64];
            blake2bHeaderHash(digest, digestLength, header.data());
            std::memcpy(out, digest, 32);
        };
        break;
    }
    case PayloadLayout::Tribus: { // JH-512 state (pairs swapped) after the first block, header tail, target
        if (n < 180)
            return;
        uint32_t state32[32];
        for (int k = 0; k < 16; ++k) {
            state32[2 * k] = load32le(p + 4 + 8 * k + 4);
            state32[2 * k + 1] = load32le(p + 4 + 8 * k);
        }
        std::array<uint8_t, 16> tail;
        std::memcpy(tail.data(), p + 136, 4);
        std::memcpy(tail.data() + 4, p + 132, 4);
        std::memcpy(tail.data() + 8, p + 144, 4);
        std::memcpy(tail.data() + 12, p + 140, 4);
        target = fromWordSwapped(p + 148);
        _hash = [tail, st = std::to_array(state32)](uint32_t nonce, uint8_t out[32]) mutable {
            uint8_t skip[64] = {}, digest[64];
            JhContext jh;
            jh512Init(jh);
            jh512Update(jh, skip, sizeof skip); // counts the first block
            std::memcpy(jh.state, st.data(), sizeof jh.state);
            store32le(tail.data() + 12, nonce);
            jh512Update(jh, tail.data(), 16);
            tribusFinish(digest, jh);
            std::memcpy(out, digest, 32);
        };
        break;
    }
    case PayloadLayout::K12: { // blob with the nonce base, target64, 0xFF filler; bytes 4..91 word-reversed
        if (n < 36 + 47 || n < 92)
            return;
        std::vector<uint8_t> raw(payload);
        swapWords(raw.data() + 4, 88);
        size_t blobLength = n - 36;
        std::vector<uint8_t> blob(raw.begin() + 4, raw.begin() + 4 + long(blobLength));
        // The payload holds the pool's threshold byte-reversed (the job's target64); the board
        // compares the hash's top eight bytes, read little-endian, with the threshold itself.
        const uint8_t* target64 = raw.data() + 4 + blobLength;
        for (int i = 0; i < 8; ++i)
            target[size_t(24 + i)] = target64[7 - i];
        _hash = [blob](uint32_t nonce, uint8_t out[32]) mutable {
            store32le(blob.data() + 39, nonce);
            k12Hash(out, blob.data(), blob.size());
        };
        break;
    }
    default:
        return;
    }

    if (_settings.target)
        target = fromBigEndian(_settings.target->data());
    _target = target;
    _algoId = id;
    _whileRunning = vt01ReportsWhileRunning(id, uint16_t(state.versionMajor << 8 | state.versionMinor));
    _running = true;
    _next = _settings.firstNonce;
    _reads = 0;
    _startedNs = _settings.clock();
    _result.reset();
    state.progress = ENGINE_RUNNING;
    ++_jobs;
}

bool NonceEngine::meetsTarget(const uint8_t digest[32]) const
{
    for (int i = 31; i >= 0; --i)
        if (digest[i] != _target[i])
            return digest[i] < _target[i];
    return true;
}

void NonceEngine::publish(BoardState& state, uint32_t nonce)
{
    _found.push_back(nonce);
    state.nonce = engineReportedNonce(_algoId, nonce);
}

uint64_t NonceEngine::budget(const BoardState& state) const
{
    if (state.nominalRate == 0)
        return _settings.noncesPerRead;
    const double seconds = double(_settings.clock() - _startedNs) / 1e9;
    const double due = double(state.nominalRate) * seconds - double(_next - _settings.firstNonce);
    return uint64_t(std::clamp(due, 0.0, 2.0 * state.nominalRate));
}

void NonceEngine::advance(BoardState& state)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (!_running)
        return;
    ++_reads;
    state.progress = ENGINE_RUNNING | (uint32_t(_reads) & 0xFFFFFF);
    if (_settings.fault == EngineSettings::NeverFinish)
        return;

    bool wrong = _settings.fault == EngineSettings::WrongNonces;
    const uint64_t allowed = budget(state);
    // A board that states a rate hashes at most READ_WORK_LIMIT of real time a read: an algorithm slower
    // than its rate on this host falls behind, as its nonces then show, and never holds up the host's poll.
    const auto readStart = std::chrono::steady_clock::now();
    for (uint64_t tried = 0; tried < allowed && _next <= _settings.lastNonce && !_result; ++tried) {
        if (state.nominalRate != 0 && tried % 64 == 63 &&
            std::chrono::steady_clock::now() - readStart >= READ_WORK_LIMIT)
            break;
        uint32_t nonce = uint32_t(_next++);
        uint8_t digest[32];
        _hash(nonce, digest);
        ++_hashes;
        if (meetsTarget(digest) == wrong)
            continue;
        if (_whileRunning) {
            publish(state, nonce);
            return; // one result per read: the host takes one per poll
        }
        _result = nonce;
    }

    bool exhausted = _next > _settings.lastNonce;
    if (_whileRunning) {
        if (exhausted) {
            state.progress = ENGINE_FINISHED;
            _running = false;
        }
        return;
    }
    // An older board finishes on a later read than the first one that showed it running.
    if ((_result || exhausted) && _reads >= 2 && _settings.clock() - _startedNs >= OLDER_MIN_RUN_NS) {
        if (_result)
            publish(state, *_result);
        else
            state.nonce = ENGINE_NO_RESULT;
        state.progress = ENGINE_FINISHED;
        _running = false;
    }
}
