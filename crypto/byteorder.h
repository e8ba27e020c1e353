// Little- and big-endian loads and stores of 32- and 64-bit words from unaligned bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace byteorder {

// Reverses the byte order: a 4-byte type uses the 32-bit builtin and any other size uses the
// 64-bit one.
template <typename T> inline T bswap(T v)
{
    if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

// Converts between native and little-endian order, while swapIfLittle does the same for
// big-endian; on a matching host each returns its argument unchanged.
template <typename T> inline T swapIfBig(T v)
{
    return std::endian::native == std::endian::big ? bswap(v) : v;
}
template <typename T> inline T swapIfLittle(T v)
{
    return std::endian::native == std::endian::little ? bswap(v) : v;
}

// Reads through memcpy, so p may have any alignment and no aliasing rule is broken.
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

// The store counterpart: copies the native bytes of v to p, aligned or not.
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
