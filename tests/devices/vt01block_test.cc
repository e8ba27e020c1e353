/*
 * Checks VT01Block's readers against hand-built raw blocks. Words are copied straight into the
 * byte array at the block's fixed offsets, then the validity check, slot list, version, rate,
 * nonce and sensor conversions are compared with values worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "devices/vt01block.h"

namespace {

VT01Block genuineBlock()
{
    VT01Block b;
    // Copies v in host byte order into the four bytes starting at offset at.
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&b.bytes[at], &v, 4); };
    put(VT01_OFF_SIGNATURE0, VT01_SIGNATURE0);
    put(VT01_OFF_SIGNATURE1, VT01_SIGNATURE1);
    put(VT01_OFF_END_MARKER, VT01_END_MARKER);
    return b;
}

} // namespace

TEST(VT01Block, GenuineOnlyWithAllThreeCheckWords)
{
    EXPECT_TRUE(genuineBlock().genuine());
    for (size_t at : {VT01_OFF_SIGNATURE0, VT01_OFF_SIGNATURE1, VT01_OFF_END_MARKER}) {
        VT01Block b = genuineBlock();
        // Flipping the top bit of a single check word must be enough to make the block fail.
        b.bytes[at + 3] ^= 0x80;
        EXPECT_FALSE(b.genuine()) << at;
    }
    VT01Block b = genuineBlock();
    // With byte 0 set to 1 and bytes 1..3 cleared, the text starts with "1:".
    b.bytes[0] = 0x01;
    b.bytes[1] = b.bytes[2] = b.bytes[3] = 0;
    EXPECT_EQ("1:4b4f4c42/21444e45", b.signatureText());
}

TEST(VT01Block, SlotsVersionAndRates)
{
    // The slots are read from byte 15 down and stop at the first zero. For example, 00 00 0D 0D
    // reads as 0D 0D and gives two slots, the first 13; 07 07 07 00 gives none.
    struct Case
    {
        uint8_t bytes12to15[4];
        int count;
        uint8_t slot0;
    } cases[] = {
        {{0x00, 0x00, 0x0D, 0x0D}, 2, 13},
        {{0x0D, 0x00, 0x00, 0x0D}, 1, 13},
        {{0x01, 0x02, 0x03, 0x04}, 4, 4},
        {{0x07, 0x07, 0x07, 0x00}, 0, 0},
    };
    for (auto& c : cases) {
        VT01Block b;
        std::memcpy(&b.bytes[VT01_OFF_ALGO_IDS], c.bytes12to15, 4);
        uint8_t ids[VT01_MAX_SLOTS];
        EXPECT_EQ(c.count, b.slotIds(ids));
        EXPECT_EQ(c.slot0, ids[0]);
    }

    VT01Block b;
    b.bytes[16] = 0xAA; // not part of the version
    b.bytes[18] = 3;
    b.bytes[19] = 1;
    // Byte 19 is the major number and byte 18 the minor.
    EXPECT_EQ(0x0103, b.versionWord());
    EXPECT_EQ("1.3", b.versionText());
    uint32_t rate = 123456789, nonce = 0xCAFEBABE;
    std::memcpy(&b.bytes[VT01_OFF_NOMINAL_RATE], &rate, 4);
    std::memcpy(&b.bytes[VT01_OFF_NONCE], &nonce, 4);
    EXPECT_EQ(rate, b.nominalRate());
    EXPECT_EQ(nonce, b.resultNonce());
}

TEST(VT01Block, TemperatureAndVoltageConversions)
{
    // Readings above 37 °C are halved toward 36: 38.39 gives 36.69.
    struct Case
    {
        uint32_t word;
        double celsius;
    } cases[] = {
        {2444u << 4, 2444 * 503.975 / 4096 - 273.15},                       // about 27.56: reported as is
        {2532u << 4, (2532 * 503.975 / 4096 - 273.15 - 37) * 0.5 + 36},     // about 38.39: about 36.69
        {(2444u << 4) | 0xF | 0xFFF00000u, 2444 * 503.975 / 4096 - 273.15}, // only bits 4..19 count
        {0, -273.15},
    };
    for (auto& c : cases)
        EXPECT_DOUBLE_EQ(c.celsius, vt01Temperature(c.word)) << c.word;
    EXPECT_NEAR(27.56, vt01Temperature(2444u << 4), 0.01);
    EXPECT_NEAR(36.69, vt01Temperature(2532u << 4), 0.01);

    EXPECT_DOUBLE_EQ(0.0, vt01Voltage(0));
    // Each raw unit is 1.5 / 32768 V, computed in float.
    EXPECT_DOUBLE_EQ(1.5, vt01Voltage(32768));
    EXPECT_DOUBLE_EQ(double(65535 * 0.0000457763671875f), vt01Voltage(65535));

    VT01Block b;
    b.bytes[VT01_OFF_VCCINT] = 0x00;
    b.bytes[VT01_OFF_VCCINT + 1] = 0x80;
    b.bytes[VT01_OFF_VCCINT + 2] = 0xFF; // bytes 46..47 are not part of the reading
    b.bytes[VT01_OFF_VCCAUX + 1] = 0x40;
    // The little-endian bytes 00 80 make 32768, which is 1.5 V; 40 in the high byte of VCCAUX
    // makes 16384, which is 0.75 V.
    EXPECT_DOUBLE_EQ(1.5, b.vccint());
    EXPECT_DOUBLE_EQ(0.75, b.vccaux());
}
