#include "devices/idevice.h"

#include <fmt/format.h>

#include "utils/algotable.h"

uint32_t IDevice::clockSeconds() const
{
    return uint32_t(_clock() / 1000000000);
}

ShareStats IDevice::shareStats()
{
    const uint32_t now = clockSeconds();
    const int64_t since = _miningSince.load();
    // A board that never took work has proven nothing: its rates are over whole windows.
    const uint32_t mined = since < 0 ? SHARE_WINDOW_SECONDS : now - uint32_t(since);
    return updateShareStats(_shareHistoryLock, shareHistory, now, mined);
}

void IDevice::noteFound(uint64_t hashes)
{
    std::lock_guard<std::mutex> guard(_shareHistoryLock);
    shareHistory.push_back({clockSeconds(), hashes, false});
}

void IDevice::noteAccepted(uint64_t hashes)
{
    std::lock_guard<std::mutex> guard(_shareHistoryLock);
    shareHistory.push_back({clockSeconds(), hashes, true});
    acceptedHashes += hashes;
}

void IDevice::noteMining()
{
    const int64_t now = clockSeconds();
    const int64_t last = _lastWork.exchange(now);
    if (last < 0 || now - last > int64_t(SHARE_WINDOW_SECONDS))
        _miningSince = now;
}

namespace {

// needsImage on slot 0's name (null: none) and the count of configured slots.
bool needsImageFor(int algoCount, const char* current, const AString& algo)
{
    // Matched by algorithm id, not by name: "sha256" is not "sha256t" to a board ("keccak" and
    // "keccakc" share one id and one image). A slot 0 the table has no name for runs no algorithm
    // this program knows (a newer image, or a bad read), so it is no pool's.
    return algoCount == 0 || !current || algoId(current) != algoId(algo.c_str());
}

// miningAlgorithm on slot 0's name (null: none).
AString miningAlgorithmFor(const char* slot, const AString& poolAlgorithm)
{
    if (!slot)
        return "";
    return !poolAlgorithm.empty() && algoId(slot) == algoId(poolAlgorithm.c_str()) ? poolAlgorithm
                                                                                   : AString(slot);
}

} // namespace

bool needsImage(const IDevice& board, const AString& algo)
{
    return needsImageFor(board.algoCount(), board.algoName(0), algo);
}

bool needsImage(const BoardSnapshot& board, const AString& algo)
{
    return needsImageFor(board.algoCount, board.algo, algo);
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
    return uptimeOf(hasAlgo(0));
}

int IDevice::uptimeOf(bool holdsAlgo) const
{
    if (!holdsAlgo)
        return 0;
    const int64_t now = _clock() / 1000000000;
    std::lock_guard<std::mutex> guard(_fieldsLock);
    return int(elapsedSince(_openTime, now));
}

AString IDevice::extraString() const
{
    std::lock_guard<std::mutex> guard(_fieldsLock);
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
    setOpenTime(_clock() / 1000000000);
}
