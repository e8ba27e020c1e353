/*
 * Each function sends one control request with the VT01 request-type bytes and returns the
 * transfer's result. The reader functions decode or copy the reply only when its length meets
 * their rule.
 */
#include "devices/vt01link.h"

#include <algorithm>
#include <cstring>

int vt01Command(USBDevice& device, VT01Request request, uint16_t value, uint16_t index)
{
    return device.controlTransfer(VT01_TYPE_OUT, request, value, index, nullptr, 0);
}

int vt01SendWork(USBDevice& device, const uint8_t* payload, uint16_t length)
{
    // The payload is only read; libusb's signature wants a mutable buffer.
    return device.controlTransfer(VT01_TYPE_OUT, REQ_WORK, 0, 0, const_cast<uint8_t*>(payload), length);
}

uint8_t vt01ProgramState(USBDevice& device)
{
    uint8_t reply[VT01_PROGRAM_STATE_SIZE] = {};
    int r = device.controlRead(VT01_TYPE_IN, REQ_PROGRAM_STATE, 0, 0, reply, sizeof reply);
    // The reply must be exactly 2 bytes. A short or failed read yields 255, which cannot be
    // confused with READY (22) or PROGRAMMING (115).
    return r == int(sizeof reply) ? reply[0] : VT01_STATE_FAILED;
}

int vt01BiosVersion(USBDevice& device, AString& version)
{
    uint8_t info[VT01_BIOS_INFO_SIZE] = {};
    int r = device.controlRead(VT01_TYPE_IN, REQ_BIOS_INFO, 0, 0, info, sizeof info);
    // The reply must be longer than the 8 bytes before the text; otherwise version keeps its
    // previous contents.
    if (r > int(VT01_BIOS_TEXT_OFFSET)) {
        const char* text = reinterpret_cast<const char*>(info + VT01_BIOS_TEXT_OFFSET);
        // strnlen stops at the received length, so the text needs no terminator. A full 64-byte
        // reply gives at most 56 characters.
        version.assign(text, strnlen(text, size_t(r) - VT01_BIOS_TEXT_OFFSET));
    }
    return r;
}

int vt01ReadInfo(USBDevice& device, VT01Block& block)
{
    uint8_t reply[VT01_INFO_SIZE];
    int r = device.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, reply, sizeof reply);
    // Both block reads use REQ_STATUS; only the requested length tells the info block from the
    // status block.
    if (r == int(VT01_INFO_SIZE))
        std::memcpy(block.bytes.data(), reply, VT01_INFO_SIZE);
    return r;
}

int vt01ReadStatus(USBDevice& device, VT01Block& block)
{
    uint8_t reply[VT01_STATUS_SIZE];
    int r = device.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, reply, sizeof reply);
    if (r > 0)
        std::memcpy(block.bytes.data(), reply, std::min<size_t>(size_t(r), VT01_STATUS_SIZE));
    return r;
}
