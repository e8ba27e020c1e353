/*
 * Checks the byte swaps, the byte-reversed store, the big- and little-endian loads at an odd
 * address, and the in-place swaps, which return the pointer they were given, null included.
 */
#include <gtest/gtest.h>

#include "vlib/byteorder.h"

namespace {

TEST(ByteOrder, SwapsAndReads)
{
    EXPECT_EQ(swap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(swap64(0x1122334455667788u), 0x8877665544332211u);
    // buf[0] and buf[5] frame the four bytes written at offset 1, so their unchanged values show
    // that the store wrote exactly four bytes.
    uint8_t buf[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // On this little-endian host the byte-reversed store lays the value out most significant first.
    storeSwapped32(buf + 1, 0x11223344u); // unaligned on purpose
    EXPECT_EQ(byteorder::load32be(buf + 1), 0x11223344u);
    EXPECT_EQ(byteorder::load32le(buf + 1), 0x44332211u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[5], 5);
    EXPECT_EQ(swap32InPlace(buf + 1), buf + 1);
    EXPECT_EQ(byteorder::load32be(buf + 1), 0x44332211u);
    EXPECT_EQ(swap32InPlace(static_cast<uint8_t*>(nullptr)), nullptr);
    EXPECT_EQ(swap64InPlace(static_cast<uint8_t*>(nullptr)), nullptr);
    uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    swap64InPlace(eight);
    EXPECT_EQ(byteorder::load32be(eight), 0x08070605u);
    EXPECT_EQ(byteorder::load32be(eight + 4), 0x04030201u);
}

} // namespace
