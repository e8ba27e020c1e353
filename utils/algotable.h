// AlgoTable: the mining algorithms the system knows, by board-reported id, name and nominal board rate.
#pragma once

#include <cstdint>

#include "vlib/astring.h"

// One algorithm. An id is what a board reports for its configuration image and the first two hex
// digits of an image id; id 0 is no algorithm and ends the table.
struct AlgoRow
{
    uint8_t id;
    uint8_t exact; // 1: a name must equal this name; 0: any name that begins with it matches
    char name[66];
    uint64_t rate; // nominal hash rate of one board, hashes per second
};

// The 18 algorithms in lookup order, then the end row (id 0, empty name, rate 0). Id 1 has two rows,
// "keccak" (a prefix row) before "keccakc"; ids 3 and 5 are unused.
extern const AlgoRow AlgoTable[19];

// The name of the first row with the id's low byte; null when none.
const char* algoName(int id);
// The id of the first row that matches the name (case-sensitive, prefix rows take longer names);
// -1 for no match or a null name.
int algoId(const char* name);
// True when the id's low byte is not 0 and a row has it.
bool isKnownAlgo(int id);
// The nominal rate of the first row with the id's low byte; 0 when none.
uint64_t algoRate(int id);
// The nominal rate of the row whose name equals the lower-cased name; 0 when none (no prefix match).
uint64_t algoRateByName(const AString& name);
