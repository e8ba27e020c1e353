// Fuzz target: any 160-byte status block, with the slot's algorithm, the previous progress word, the
// time since the work was sent and an 80-byte header, goes through the block checks and the result
// rules the board poll applies. Every reading is finite, the time-out is -1 or positive, the nonce
// mapping is its own inverse, and a clamped rate lands inside its band.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/headerhash.h"
#include "crypto/k12.h"
#include "devices/vt01block.h"
#include "devices/vt01rules.h"
#include "utils/algotable.h"

namespace {

constexpr size_t Extra = 1 + 4 + 4 + 80; // algorithm id, previous progress, elapsed ms, header

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < VT01_STATUS_SIZE + Extra)
        return 0;
    VT01Block block;
    std::memcpy(block.bytes.data(), data, VT01_STATUS_SIZE);
    const uint8_t* p = data + VT01_STATUS_SIZE;
    uint8_t id = p[0];
    uint32_t prevProgress, elapsedMs;
    std::memcpy(&prevProgress, p + 1, 4);
    std::memcpy(&elapsedMs, p + 5, 4);
    const uint8_t* header = p + 9;

    block.genuine();
    block.signatureText();
    uint8_t ids[VT01_MAX_SLOTS];
    int slots = block.slotIds(ids);
    check(slots >= 0 && slots <= VT01_MAX_SLOTS);
    block.versionText();
    check(std::isfinite(block.temperature()) && std::isfinite(block.vccint()) &&
          std::isfinite(block.vccaux()));

    uint32_t progress = block.progress();
    uint32_t nonce = block.resultNonce();
    double nominal = block.nominalRate();
    uint16_t version = block.versionWord();
    vt01ProgressBusy(id, progress);
    vt01ProgressBusy(id, prevProgress);
    int64_t timeout = vt01JobTimeoutMs(id, nominal);
    check(timeout == -1 || timeout > 0);
    check(vt01HeaderNonce(id, vt01HeaderNonce(id, nonce)) == nonce);

    float seconds = float(elapsedMs) / 1000.0f;
    if (vt01ReportsWhileRunning(id, version)) {
        double rate = seconds != 0 ? double(nonce) / seconds : 0.0;
        double r = vt01NarrowClamp(rate, nominal);
        check(rate <= 0 || nominal <= 0 || (r > 0.95 * nominal && r < 1.05 * nominal));
    } else if (seconds >= 1.0f) {
        double count = vt01OlderHashCount(id, nonce, uint8_t(version >> 8));
        double r = vt01WideClamp(count / seconds, nominal);
        check(count <= 0 || nominal <= 0 || (r > 0.8 * nominal && r < 1.2 * nominal));
    }

    // The software check of the algorithm over the header with the nonce in place.
    uint8_t h[80], digest[64];
    std::memcpy(h, header, sizeof h);
    uint32_t headerNonce = vt01HeaderNonce(id, nonce);
    std::memcpy(h + 76, &headerNonce, 4);
    switch (algoFactsById(id).check) {
    case ResultCheck::Tribus:
        tribusHash(digest, h);
        break;
    case ResultCheck::Blake2b512:
        blake2bHeaderHash(digest, 64, h);
        break;
    case ResultCheck::Blake2b256:
        blake2bHeaderHash(digest, 32, h);
        break;
    case ResultCheck::K12:
        k12Hash(digest, h, sizeof h);
        break;
    case ResultCheck::None:
        break;
    }
    return 0;
}
