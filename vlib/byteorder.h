// Byte order: little- and big-endian loads and stores of unaligned words, and the byte swaps of the
// header words, targets and nonces that go into board work.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace byteorder {

template <typename T> inline T bswap(T v)
{
    if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

template <typename T> inline T swapIfBig(T v)
{
    return std::endian::native == std::endian::big ? bswap(v) : v;
}
template <typename T> inline T swapIfLittle(T v)
{
    return std::endian::native == std::endian::little ? bswap(v) : v;
}

template <typename T> inline T load(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load32le(const void* p)
{
    return swapIfBig(load<uint32_t>(p));
}
inline uint64_t load64le(const void* p)
{
    return swapIfBig(load<uint64_t>(p));
}
inline uint32_t load32be(const void* p)
{
    return swapIfLittle(load<uint32_t>(p));
}
inline uint64_t load64be(const void* p)
{
    return swapIfLittle(load<uint64_t>(p));
}

template <typename T> inline void store(void* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

inline void store32le(void* p, uint32_t v)
{
    store(p, swapIfBig(v));
}
inline void store64le(void* p, uint64_t v)
{
    store(p, swapIfBig(v));
}
inline void store32be(void* p, uint32_t v)
{
    store(p, swapIfLittle(v));
}
inline void store64be(void* p, uint64_t v)
{
    store(p, swapIfLittle(v));
}

} // namespace byteorder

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

