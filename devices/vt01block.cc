/*
 * Reads the stored status bytes as little-endian words or single bytes at fixed offsets, and
 * converts the raw sensor words into degrees Celsius and volts.
 */
#include "devices/vt01block.h"

#include <fmt/format.h>

#include "vlib/byteorder.h"

uint32_t VT01Block::word(size_t offset) const
{
    return byteorder::load32le(bytes.data() + offset);
}

bool VT01Block::genuine() const
{
    return word(VT01_OFF_SIGNATURE0) == VT01_SIGNATURE0 && word(VT01_OFF_SIGNATURE1) == VT01_SIGNATURE1 &&
           word(VT01_OFF_END_MARKER) == VT01_END_MARKER;
}

AString VT01Block::signatureText() const
{
    return fmt::format("{:x}:{:x}/{:x}", word(VT01_OFF_SIGNATURE0), word(VT01_OFF_SIGNATURE1),
                       word(VT01_OFF_END_MARKER));
}

int VT01Block::slotIds(uint8_t ids[VT01_MAX_SLOTS]) const
{
    // Slot 0 sits in the word's last byte: the word is read byte-swapped.
    int count = 0;
    for (int slot = 0; slot < VT01_MAX_SLOTS; ++slot) {
        ids[slot] = bytes[VT01_OFF_ALGO_IDS + 3 - slot];
        // count only grows while every earlier slot was non-zero, so ids after the first zero are
        // still copied out but not counted: ids 5,0,7,0 give 1.
        if (count == slot && ids[slot] != 0)
            ++count;
    }
    return count;
}

uint16_t VT01Block::versionWord() const
{
    // Byte +3 is the major and +2 the minor, so bytes 2 and 5 give 0x0205 here and "2.5" in
    // versionText.
    return uint16_t(bytes[VT01_OFF_VERSION + 3] << 8 | bytes[VT01_OFF_VERSION + 2]);
}

AString VT01Block::versionText() const
{
    return fmt::format("{}.{}", bytes[VT01_OFF_VERSION + 3], bytes[VT01_OFF_VERSION + 2]);
}

double VT01Block::temperature() const
{
    return vt01Temperature(word(VT01_OFF_TEMPERATURE));
}

double VT01Block::vccint() const
{
    return vt01Voltage(uint16_t(word(VT01_OFF_VCCINT)));
}

double VT01Block::vccaux() const
{
    return vt01Voltage(uint16_t(word(VT01_OFF_VCCAUX)));
}

double vt01Temperature(uint32_t word)
{
    unsigned code = (word >> 4) & 0xFFFF;
    // Code 2600 gives about 319.90 K, so 46.75 degrees, reported as (46.75 - 37) * 0.5 + 36 =
    // 40.88.
    double t = code * 503.975 / 4096 - 273.15;
    return t > 37 ? (t - 37) * 0.5 + 36 : t;
}

double vt01Voltage(uint16_t raw)
{
    // The factor is 3/65536, so a reading of 21845 gives about 1.0 V.
    return double(float(raw) * 0.0000457763671875f);
}
