// Byte order: the byte swaps of the header words, targets and nonces that go into board work.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t swap32(uint32_t v)
{
    return __builtin_bswap32(v);
}

inline uint64_t swap64(uint64_t v)
{
    return __builtin_bswap64(v);
}

// Stores v byte-reversed at dest (any alignment).
inline void storeSwapped32(void* dest, uint32_t v)
{
    v = swap32(v);
    memcpy(dest, &v, 4);
}

// Reverses the 4 bytes at p and returns p; null changes nothing.
template <typename T> T* swap32InPlace(T* p)
{
    if (p) {
        uint32_t v;
        memcpy(&v, p, 4);
        storeSwapped32(p, v);
    }
    return p;
}

// Reverses the 8 bytes at p; null changes nothing.
template <typename T> T* swap64InPlace(T* p)
{
    if (p) {
        uint64_t v;
        memcpy(&v, p, 8);
        v = swap64(v);
        memcpy(p, &v, 8);
    }
    return p;
}

// The 32-bit value at p, byte 0 least significant.
inline uint32_t readUint32LE(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The 32-bit value at p, byte 0 most significant.
inline uint32_t readUint32BE(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

inline bool isNonZero16(uint16_t v)
{
    return v != 0;
}
