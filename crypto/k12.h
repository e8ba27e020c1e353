// KangarooTwelve with an empty customization string and 32 output bytes, the digest of "k12" work.
#pragma once

#include <cstddef>

// KangarooTwelve of len bytes into out32. Messages of up to 158 bytes take a single Keccak-p[1600, 12]
// permutation; longer ones are hashed in full, chunk tree included.
void k12Hash(void* out32, const void* data, size_t len);
