// AlgoTable: the mining algorithms the system knows, by board-reported id, name and nominal board rate,
// and beside it the per-algorithm facts that the work builder, the board and its doubles share.
#pragma once

#include <cstdint>

#include "vlib/astring.h"

// One algorithm. An id is what a board reports for its configuration image and the first two hex
// digits of an image id; id 0 is no algorithm and ends the table.
struct AlgoRow
{
    uint8_t id;
    char name[66];
    uint64_t rate; // nominal hash rate of one board, hashes per second
};

// The 18 algorithms in lookup order, then the end row (id 0, empty name, rate 0). Id 1 has two rows,
// "keccak" before "keccakc"; ids 3 and 5 are unused.
extern const AlgoRow AlgoTable[19];

// The name of the first row with the id's low byte; null when none.
const char* algoName(int id);
// The id of the row whose name equals the name exactly (case and every byte count: "keccak256",
// "keccak " and "Keccak" name none); -1 for no match or a null name. Every part of the miner that turns
// a pool's or a setting's algorithm name into an algorithm goes through it.
int algoId(const char* name);
// True when the id's low byte is not 0 and a row has it.
bool isKnownAlgo(int id);
// The nominal rate of the first row with the id's low byte; 0 when none.
uint64_t algoRate(int id);
// The nominal rate of the algorithm algoId names; 0 when it names none.
uint64_t algoRateByName(const AString& name);

// How the work builder lays a job out in the board payload (one layout may serve several names).
enum class PayloadLayout : uint8_t
{
    Generic,  // the header as built, then the target
    K12,      // the blob with the nonce base, the 64-bit target, 0xFF filler
    Blake256, // BLAKE-256/8 midstate, header tail, big-endian target
    Blake2s,  // BLAKE2s midstate of the swapped header, its tail, target
    Blake2b,  // the header with words 0..18 reversed, target
    Skein,    // Skein-512 midstate and extended key word, header tail, target
    Sha256,   // SHA-256 midstate of the swapped header, header tail as built, target
    Groestl,  // the header as built, then the target; no header kept for checks
    Odo,      // header words 0..18 reversed, no nonce word, target
    Tribus,   // JH-512 midstate of the swapped header, its tail, target
};

// The digest the host computes again over a board result before it trusts it.
enum class ResultCheck : uint8_t
{
    None,
    Tribus,     // first 32 bytes of the "tribus" chain of the header
    Blake2b512, // first 32 bytes of BLAKE2b-512 of the header
    Blake2b256, // BLAKE2b-256 of the header
    K12,        // KangarooTwelve of the blob with the 64-bit nonce
};

// When a job stays on its board after a submission, so that later nonces of it are submitted too.
enum class Flexibility : uint8_t
{
    Never,
    Always,
    AfterSubmission, // reset after each submission, yet dropped like a fixed job once finished
    NewFirmware,     // only on boards whose version word is above 0x0103
};

// What one algorithm name means to the work builder and the board.
struct AlgoFacts
{
    const char* name;
    PayloadLayout layout;
    ResultCheck check;
    bool nonceReversed; // the board reports the header's nonce word with its bytes reversed
    Flexibility flex;
};

// The facts of a pool or board algorithm name (exact, case-sensitive); a name not listed gets the
// generic layout, no check, a reversed nonce and no flexibility.
const AlgoFacts& algoFacts(const AString& name);
// The facts of the first row with the id's low byte (id 1 reads as "keccak").
const AlgoFacts& algoFactsById(int id);

// True when a job of the algorithm stays on the board after a submission (the board's version word
// matters for "keccak" and "keccakc").
bool staysAfterSubmission(const AString& name, uint16_t versionWord);
// True when a finished (answered or old) job of the algorithm stays while its board still holds it;
// unlike staysAfterSubmission, "sha3d" is not kept.
bool staysWhenFinished(const AString& name, uint16_t versionWord);
