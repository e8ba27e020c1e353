// The work builder: turns one pool job into one unit of board work (header, target, payload).
#pragma once

#include <cstdint>
#include <memory>

#include "devices/devicejob.h"
#include "pools/stratumjob.h"
#include "vlib/astring.h"
#include "vlib/bytearray.h"

// One unit of work for one board slot; owned by the caller of buildWork.
struct WorkUnit
{
    AString algo;
    AString jobId;
    AString ntime;
    AString extranonce2;
    uint16_t payloadLength = 0; // up to 256: a full payload does not fit in one byte
    uint8_t payload[256] = {};
    ByteArray header;
    double difficulty = 0; // the job's pool difficulty when the unit was made; target comes from it
    ByteArray target;
    AString sessionId;
    uint64_t connection = 0; // the pool connection (session) of its job
    uint32_t words[4] = {0, 0, 0, 0};
    ByteArray deviceHeader;
};

// Algorithm-independent half: extranonce2 (and the counter step), coinbase, merkle root, header and
// share target. Returns null, with a warning, for a job whose fields do not have the sizes the board
// format needs (the counter is then left as it was).
std::unique_ptr<WorkUnit> prepareWork(StratumJob& job);

// Lays out the board payload of a prepared unit for its algorithm, and fills deviceHeader (and for
// "k12" sessionId and words, stepping the job's nonce base). Expects the header sizes buildWork checks.
void fillPayload(WorkUnit& w, StratumJob& job);

// The coinbase of a job with the given extranonce2 text: coinbase1 + extranonce1 + extranonce2 + coinbase2.
ByteArray buildCoinbase(const StratumJob& job, const AString& extranonce2);

// The whole unit: prepareWork plus the algorithm's board payload. Returns null for a job that does
// not fit, as prepareWork does.
std::unique_ptr<WorkUnit> buildWork(StratumJob& job);

// The 32-byte share target of a pool difficulty for an algorithm, in that algorithm's byte order.
// A difficulty of 0, or one with no meaningful target (negative, NaN, infinite, too small), gives
// the easiest target: 32 bytes of 0xFF.
ByteArray shareTarget(double difficulty, const AString& algo);

// The pool's time text as an unsigned 32-bit number: hex digits after optional blanks, sign and
// 0x prefix, read up to the first other character; 0 without a digit or beyond 32 bits.
uint32_t parseNtime(const AString& text);
