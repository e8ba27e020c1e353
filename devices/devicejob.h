// DeviceJob: one unit of work for one board slot, and the result the board returns for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "vlib/astring.h"
#include "vlib/bytearray.h"

// One unit of board work and its result.
struct DeviceJob
{
    AString jobId;
    AString deviceSerial;
    uint32_t nonce = 0;
    uint32_t lastSubmittedNonce = 0;
    uint32_t ntime = 0;
    AString extranonce2;
    int64_t resultTime = 0;
    int32_t shareId = 0;
    bool submitted = false;
    std::atomic<bool> answered{false};
    std::atomic<bool> accepted{false};
    int64_t submitTime = 0;
    bool replaced = false;
    uint16_t payloadLength = 0;
    ByteArray payload;
    AString sessionId;
    uint64_t connection = 0; // the pool connection (session) of the job it was built from
    double difficulty = 0;   // the pool difficulty its share target was made from
    AString nonceHex;
    AString resultHex;
    uint32_t words[4] = {0, 0, 0, 0};
    ByteArray header;
};
