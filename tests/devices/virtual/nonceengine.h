// NonceEngine: the hashing core of a virtual VT01 board. It takes the work payload of the board's
// algorithm, rebuilds what the FPGA would hash from it (midstates included), searches nonces
// against the payload's target or an easier one it is told, and publishes progress and results in
// the status block the way the board's firmware does. It can be told to report wrong nonces or to
// never finish.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/vt01device.h"
#include "tests/devices/virtual/vt01board.h"

// Progress words the engine publishes: running (the low bits count chunks) and finished.
inline constexpr uint32_t ENGINE_RUNNING = 0x10000000;
inline constexpr uint32_t ENGINE_FINISHED = 0x0FFFFFFF;
// What an older board reports when its range held no result.
inline constexpr uint32_t ENGINE_NO_RESULT = 0x7FFFFFCB;

struct EngineSettings
{
    enum Fault
    {
        None,
        WrongNonces,
        NeverFinish
    };
    Fault fault = None;
    uint32_t firstNonce = 1;         // where the search starts (the host never takes 0)
    uint32_t lastNonce = 0xFFFFFFFF; // where the board's range ends
    // Nonces tried each time the host reads the status block, when the board states no nominal rate. A
    // board that states one (BoardState::nominalRate) tries nonces at that rate on the clock instead,
    // catching up at a read with what it would have tried since the work arrived (at most two seconds'
    // worth a read), so its nonces, and the rate the host reads from them, follow the work it really does.
    uint32_t noncesPerRead = 4096;
    // A 256-bit target, most significant byte first, used instead of the payload's.
    std::optional<std::array<uint8_t, 32>> target;
    // The board's own sense of time (an older board's least running time); tests share the host's.
    MonotonicClock clock = monotonicNs;
};

class NonceEngine : public WorkEngine
{
public:
    explicit NonceEngine(EngineSettings settings = {});

    void configure(const EngineSettings& settings);
    void start(BoardState& state, const std::vector<uint8_t>& payload) override;
    void advance(BoardState& state) override;

    // Header nonces (as they sit little-endian in the block header) the engine has published so far.
    std::vector<uint32_t> found() const;
    // Units of work started since the engine was made (idle and stop payloads not counted).
    int jobsStarted() const;
    // Hashes computed since the engine was made, every job's: what the board really did on this host.
    uint64_t hashesDone() const;

private:
    // Digest of the work with a header nonce, in the orientation the target compares against:
    // read as a little-endian 256-bit number.
    using Hasher = std::function<void(uint32_t nonce, uint8_t out[32])>;

    bool meetsTarget(const uint8_t digest[32]) const;
    // How many nonces this read may try.
    uint64_t budget(const BoardState& state) const;
    void publish(BoardState& state, uint32_t nonce);

    mutable std::mutex _lock;
    EngineSettings _settings;
    Hasher _hash;
    std::array<uint8_t, 32> _target{}; // little-endian: byte 31 most significant
    uint8_t _algoId = 0;
    bool _whileRunning = false; // publishes each result while running
    bool _running = false;
    uint64_t _next = 0; // next nonce to try
    int _reads = 0;     // status reads since the work arrived
    int64_t _startedNs = 0;
    std::optional<uint32_t> _result; // an older board's result, shown when it finishes
    std::vector<uint32_t> _found;
    int _jobs = 0;
    uint64_t _hashes = 0;
};

// The reported form of a header nonce in the status block for an algorithm id.
uint32_t engineReportedNonce(uint8_t algoId, uint32_t headerNonce);
