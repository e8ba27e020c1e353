// VT01 wire protocol: board identity, vendor requests, time-outs and the info/status block layout.
// Host code and the virtual boards of the tests both take every protocol value from here.
#pragma once

#include <cstddef>
#include <cstdint>

// USB identity of a VT01 board; both ids must match.
inline constexpr uint16_t VT01_VENDOR_ID = 0x16D0;
inline constexpr uint16_t VT01_PRODUCT_ID = 0x0E1E;

// The board answers only these request-type bytes (not the usual vendor 0x40/0xC0).
inline constexpr uint8_t VT01_TYPE_OUT = 0x77; // host to board
inline constexpr uint8_t VT01_TYPE_IN = 0xB2;  // board to host

// Vendor requests of the board.
enum VT01Request : uint8_t
{
    REQ_BIOS_INFO = 0x01,     // IN, 64 bytes: BIOS version text from byte 8
    REQ_PROGRAM_STATE = 0x05, // IN, 2 bytes: byte 0 is the programming state
    REQ_STATUS = 0x06,        // IN, 128 bytes (info block) or 160 bytes (status block)
    REQ_PROGRAM_MODE = 0x14,  // OUT: ready to take an FPGA image on bulk endpoint 1
    REQ_IMAGE_DONE = 0x16,    // OUT: end of image data, the board loads it
    REQ_REBOOT = 0x23,        // OUT, value VT01_REBOOT_VALUE, index VT01_REBOOT_INDEX
    REQ_SERVICE_RESET = 0x24, // OUT, value VT01_SERVICE_RESET_TRIBUS or VT01_SERVICE_RESET_DEFAULT
    REQ_WORK = 0xF2,          // OUT, the work payload as data stage
};

inline constexpr uint16_t VT01_REBOOT_VALUE = 0x13;
inline constexpr uint16_t VT01_REBOOT_INDEX = 0x11;
inline constexpr uint16_t VT01_SERVICE_RESET_DEFAULT = 128;
inline constexpr uint16_t VT01_SERVICE_RESET_TRIBUS = 180;

// Byte 0 of the REQ_PROGRAM_STATE reply.
inline constexpr uint8_t VT01_STATE_PROGRAMMING = 115; // 's'
inline constexpr uint8_t VT01_STATE_READY = 22;
inline constexpr uint8_t VT01_STATE_FAILED = 255; // host side: the read did not give 2 bytes

inline constexpr size_t VT01_BIOS_INFO_SIZE = 64;
inline constexpr size_t VT01_BIOS_TEXT_OFFSET = 8;
inline constexpr size_t VT01_PROGRAM_STATE_SIZE = 2;

// Bulk OUT endpoint that carries FPGA image data in programming mode.
inline constexpr uint8_t VT01_IMAGE_ENDPOINT = 0x01;

// The serial number is always string descriptor 3, US English.
inline constexpr uint8_t VT01_SERIAL_INDEX = 3;
inline constexpr uint16_t VT01_LANGID = 0x0409;
inline constexpr unsigned VT01_SERIAL_TIMEOUT_MS = 100;

// Control and bulk time-out for a board's link speed in Mbit/s: slow links (below 480, or unknown 0)
// get 1000 ms, the rest 100 ms.
inline constexpr unsigned vt01TransferTimeoutMs(uint32_t linkSpeed)
{
    return linkSpeed < 480 ? 1000 : 100;
}

// Info block (128 bytes) and status block (160 bytes: the info block plus 32); little-endian words.
inline constexpr size_t VT01_INFO_SIZE = 128;
inline constexpr size_t VT01_STATUS_SIZE = 160;

enum VT01Offset : size_t
{
    VT01_OFF_SIGNATURE0 = 0,
    VT01_OFF_SIGNATURE1 = 4,
    VT01_OFF_ALGO_IDS = 12, // slot 0 in byte 15 ... slot 3 in byte 12
    VT01_OFF_VERSION = 16,  // byte 19 major, byte 18 minor
    VT01_OFF_TEMPERATURE = 40,
    VT01_OFF_VCCINT = 44,
    VT01_OFF_VCCAUX = 48,
    VT01_OFF_PROGRESS = 52,
    VT01_OFF_NONCE = 56,
    VT01_OFF_NOMINAL_RATE = 60,
    VT01_OFF_END_MARKER = 124,
};

// The words that make a block genuine; board firmware and host share them.
inline constexpr uint32_t VT01_SIGNATURE0 = 0x31305456; // "VT01"
inline constexpr uint32_t VT01_SIGNATURE1 = 0x4B4F4C42; // "BLOK"
inline constexpr uint32_t VT01_END_MARKER = 0x21444E45; // "END!"

inline constexpr int VT01_MAX_SLOTS = 4;
