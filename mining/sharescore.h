// Share score: the difficulty a found share meets, for the miner core's "found solution" line only
// (the pool decides acceptance).
#pragma once

#include <cstdint>

#include "vlib/astring.h"

struct DeviceJob;

// The difficulty of the job's found nonce for the algorithm: the header digest with the nonce in
// place, read as a share difficulty (scaled where the algorithm's pools scale it). An algorithm
// without a rule, or a header too short to hold a nonce, scores the pool difficulty. The nonce is
// written into the job's header where the rule hashes the header.
double shareDifficulty(const AString& algorithm, DeviceJob& job, double poolDifficulty);

// The pool difficulty as the miner core records and logs it ("k12" pools count in millionths).
double recordedPoolDifficulty(const AString& algorithm, double poolDifficulty);
// The hashes an accepted share of the pool difficulty stands for on average, whole.
uint64_t shareHashes(const AString& algorithm, double poolDifficulty);
