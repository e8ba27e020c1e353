#include "tests/support/hex.h"

#include <stdexcept>

#include "vlib/bytearray.h"

Bytes fromHex(std::string_view hex)
{
    // ByteArray gives nothing for bad hex; a known-answer file with bad hex must fail loudly instead.
    ByteArray b = ByteArray::fromHex(AString(hex));
    if (b.empty() && !hex.empty())
        throw std::invalid_argument("bad hex: " + std::string(hex));
    return Bytes(b.begin(), b.end());
}

std::string toHex(const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    return ByteArray(p, p + len).toHex();
}
