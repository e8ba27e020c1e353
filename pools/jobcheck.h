// Job checks: whether a pool job's fields have the shapes that work for the boards can be built from.
#pragma once

#include <cstdint>

#include "pools/stratumjob.h"
#include "vlib/astring.h"

// Blob sizes in bytes: a "k12" blob carries the nonce base at bytes 39..46, a "zp" blob three words at
// 84..95; neither may be longer than the 256-byte board payload less its 36 bytes of tail.
constexpr size_t k12MinBlob = 47;
constexpr size_t zpMinBlob = 96;
constexpr size_t maxBlob = 220;

// The name of the first malformed field ("job id", "prevhash", "blob", ...), or null when the job has
// an id and passes workDefect.
const char* jobDefect(StratumJob& job);

// The name of the first field board work cannot be built from, or null when the job's texts are hex of
// the exact sizes the work needs: prevhash and branches 32 bytes, version, nbits and ntime 4 bytes,
// coinbase parts and extranonce1 any whole bytes, extranonce2 size 0..16, a "k12" blob 47..220 bytes
// and a "zp" blob 96..220. The branches are read under the job's branch lock; nothing is changed.
const char* workDefect(StratumJob& job);

// The bytes of hex text; false for an odd length or a character outside hexadecimal.
bool hexBytes(const AString& text, size_t& bytes);

// The 64-bit share threshold of a login-dialect target: the first 8 bytes read little-endian (a longer
// target gives its first 8), or 4 bytes taken as the high half (four zero bytes first). False for 5 to
// 7 bytes or fewer than 4, bad hex or a zero value.
bool loginTarget(const AString& hex, uint64_t& target);
