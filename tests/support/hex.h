// Hex helpers of the tests: strict parsing of known-answer texts and lower-case hex of raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Bytes of a hex text (either case); throws std::invalid_argument on a bad digit or odd length.
Bytes fromHex(std::string_view hex);
// Lower-case hex of the bytes.
std::string toHex(const void* data, size_t len);
inline std::string toHex(const Bytes& b)
{
    return toHex(b.data(), b.size());
}
