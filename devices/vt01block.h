// VT01Block: the status block as the host keeps it (its first 128 bytes are the info block), the
// check that it is genuine, and the values the host reads from it.
#pragma once

#include <array>
#include <cstdint>

#include "devices/vt01protocol.h"
#include "vlib/astring.h"

struct VT01Block
{
    std::array<uint8_t, VT01_STATUS_SIZE> bytes{};

    // The little-endian word at a byte offset.
    uint32_t word(size_t offset) const;
    // Both signature words and the end marker hold their fixed values.
    bool genuine() const;
    // The three check words as found: "{:x}:{:x}/{:x}".
    AString signatureText() const;
    // Algorithm ids of slots 0..3; returns the slots in use: the non-zero ids before the first zero.
    int slotIds(uint8_t ids[VT01_MAX_SLOTS]) const;
    // major * 256 + minor of the loaded image.
    uint16_t versionWord() const;
    // "major.minor".
    AString versionText() const;
    double temperature() const;
    double vccint() const;
    double vccaux() const;
    uint32_t progress() const { return word(VT01_OFF_PROGRESS); }
    uint32_t resultNonce() const { return word(VT01_OFF_NONCE); }
    uint32_t nominalRate() const { return word(VT01_OFF_NOMINAL_RATE); }
};

// Degrees Celsius of a temperature word: code = bits 4..19, scaled to kelvin; above 37 degrees the
// reported value rises at half the rate from 36.
double vt01Temperature(uint32_t word);
// Volts of a raw 16-bit rail reading (full scale 3 V), computed in single precision.
double vt01Voltage(uint16_t raw);
