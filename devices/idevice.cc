/*
 * Implements the bookkeeping that every board shares. Share history and counters live under
 * _shareHistoryLock, mined time under _minedLock, and open time and extra text under _fieldsLock.
 * Times come from the replaceable nanosecond _clock. shareReading reads that clock once and
 * derives milliseconds and seconds from the one value. Free helpers compare slot 0's algorithm
 * with a pool's by algorithm id. The virtual defaults give null, -1 or 0.0 for a board without
 * slots or sensors.
 */
#include "devices/idevice.h"

#include <fmt/format.h>

#include "utils/algotable.h"

uint32_t IDevice::clockSeconds() const
{
    // Whole seconds, truncated: 5,900,000,000 ns gives 5.
    return uint32_t(_clock() / 1000000000);
}

namespace {

// The second of a millisecond of the clock; -1 stays -1 (none).
int64_t secondsOrNone(int64_t ms)
{
    return ms < 0 ? -1 : ms / 1000;
}

} // namespace

ShareStats IDevice::shareStats()
{
    return shareReading().stats;
}

IDevice::ShareReading IDevice::shareReading()
{
    // One reading serves mined time and statistics alike, e.g. 7,250,000,000 ns gives nowMs 7250
    // and second 7.
    const int64_t nowNs = _clock();
    const int64_t nowMs = nowNs / 1000000;
    ShareReading r;
    MinedSeconds mined;
    int64_t sinceMs;
    {
        // The three reads of _mined share one lock hold, so they agree with each other.
        std::lock_guard<std::mutex> guard(_minedLock);
        mined = minedSeconds(_mined, nowMs);
        r.minedMs = minedTotalMs(_mined, nowMs);
        sinceMs = miningSinceMs(_mined);
    }
    r.miningSince = secondsOrNone(sinceMs);
    // Runs after _minedLock is released, so this method never holds both locks at once.
    r.stats = updateShareStats(_shareHistoryLock, shareHistory, uint32_t(nowNs / 1000000000), mined);
    return r;
}

void IDevice::noteFound(uint64_t hashes)
{
    const uint32_t now = clockSeconds();
    std::lock_guard<std::mutex> guard(_shareHistoryLock);
    // The flag separates a sent share (false) from an accepted one (true) in the one history.
    shareHistory.push_back({now, hashes, false});
    lastFound = now;
}

void IDevice::noteAccepted(uint64_t hashes)
{
    const uint32_t now = clockSeconds();
    std::lock_guard<std::mutex> guard(_shareHistoryLock);
    shareHistory.push_back({now, hashes, true});
    // Updated under the history lock, so the counter moves together with the entry.
    acceptedHashes += hashes;
    lastAccepted = now;
}

void IDevice::noteRejected()
{
    // Only the time stamp changes: a rejection adds no history entry.
    lastRejected = clockSeconds();
}

void IDevice::noteWork(bool holding)
{
    // The global ::noteWork is the free function over MinedTime, not this member.
    const int64_t nowMs = _clock() / 1000000;
    std::lock_guard<std::mutex> guard(_minedLock);
    ::noteWork(_mined, nowMs, holding);
}

uint64_t IDevice::minedMs()
{
    const int64_t nowMs = _clock() / 1000000;
    std::lock_guard<std::mutex> guard(_minedLock);
    return minedTotalMs(_mined, nowMs);
}

int64_t IDevice::miningSince()
{
    std::lock_guard<std::mutex> guard(_minedLock);
    return secondsOrNone(miningSinceMs(_mined));
}

namespace {

// miningAlgorithm on slot 0's name (null: none).
AString miningAlgorithmFor(const char* slot, const AString& poolAlgorithm)
{
    // A slot without a known name yields empty text.
    if (!slot)
        return "";
    // The pool's name wins only on an equal id; an empty pool name falls back to the slot's name.
    return !poolAlgorithm.empty() && algoId(slot) == algoId(poolAlgorithm.c_str()) ? poolAlgorithm
                                                                                   : AString(slot);
}

} // namespace

bool needsImage(const IDevice& board, const AString& algo)
{
    // Matched by algorithm id, not by name: "sha256" is not "sha256t" to a board ("keccak" and
    // "keccakc" share one id and one image). A slot 0 the table has no name for runs no algorithm
    // this program knows (a newer image, or a bad read), so it is no pool's.
    const char* current = board.algoName(0);
    return board.algoCount() == 0 || !current || algoId(current) != algoId(algo.c_str());
}

AString miningAlgorithm(const IDevice& board, const AString& poolAlgorithm)
{
    return miningAlgorithmFor(board.algoName(0), poolAlgorithm);
}

AString miningAlgorithm(const BoardSnapshot& board, const AString& poolAlgorithm)
{
    return miningAlgorithmFor(board.algo, poolAlgorithm);
}

AString slotAlgoText(const IDevice& board)
{
    const char* name = board.algoName(0);
    // An unnamed slot with id 5 reads "an unknown algorithm (id 0x05)".
    return name ? AString(name)
                : AString(fmt::format("an unknown algorithm (id 0x{:02X})", board.slotAlgoId(0)));
}

IDevice::IDevice() : _openTime(monotonicSec()) {}

const char* IDevice::algoName(int) const
{
    return nullptr;
}

int IDevice::algoIndex(const AString&) const
{
    return -1;
}

double IDevice::temperature(int) const
{
    return 0.0;
}

double IDevice::voltage(int) const
{
    return 0.0;
}

double IDevice::hashrate(int) const
{
    return 0.0;
}

double IDevice::nominalHashrate(int) const
{
    return 0.0;
}

int IDevice::uptime() const
{
    // hasAlgo is pure virtual, so each board type decides whether the count runs.
    return uptimeOf(hasAlgo(0));
}

int IDevice::uptimeOf(bool holdsAlgo) const
{
    if (!holdsAlgo)
        return 0;
    const int64_t now = _clock() / 1000000000;
    std::lock_guard<std::mutex> guard(_fieldsLock);
    // _fieldsLock is held because a reopen may write _openTime meanwhile.
    return int(elapsedSince(_openTime, now));
}

AString IDevice::extraString() const
{
    std::lock_guard<std::mutex> guard(_fieldsLock);
    // The copy is taken under the lock.
    return _extraText;
}

void IDevice::setExtraText(const AString& text)
{
    std::lock_guard<std::mutex> guard(_fieldsLock);
    _extraText = text;
}

int64_t IDevice::openTime() const
{
    std::lock_guard<std::mutex> guard(_fieldsLock);
    return _openTime;
}

void IDevice::setOpenTime(int64_t seconds)
{
    std::lock_guard<std::mutex> guard(_fieldsLock);
    _openTime = seconds;
}

void IDevice::markOpened()
{
    // Nanoseconds cut to whole seconds, stored under _fieldsLock by setOpenTime.
    setOpenTime(_clock() / 1000000000);
}
