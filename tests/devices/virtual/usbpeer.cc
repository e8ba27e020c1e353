/*
 * Gives device models a shared answer to standard USB control requests and a builder for device
 * descriptors. answerStandardRequest splits the peer's descriptors() bytes into device and
 * configuration parts and builds string descriptors from a UTF-16 table. Each answer is copied out
 * through replyWith, which cuts it to the host's wLength.
 */
#include "tests/devices/virtual/usbpeer.h"

#include <algorithm>
#include <cstring>

namespace {

// Fixed bLength of a device descriptor; descriptors() puts these bytes first, so this is also
// where the configuration descriptor starts.
constexpr size_t DEVICE_DESC_SIZE = 18;

PeerReply copyOut(const std::vector<uint8_t>& bytes, const SetupPacket& setup, uint8_t* data)
{
    return replyWith(bytes.data(), bytes.size(), setup, data);
}

// A string descriptor holds at most 126 UTF-16 code units (bLength is one byte).
std::vector<uint8_t> stringDescriptor(const std::u16string& text)
{
    size_t units = std::min<size_t>(text.size(), 126);
    // Header is bLength then bDescriptorType; e.g. u"VT01" is 4 units, so bLength is 2 + 8 = 10.
    std::vector<uint8_t> out{uint8_t(2 + 2 * units), DESC_STRING};
    for (size_t i = 0; i < units; ++i) {
        // Low byte first: UTF-16LE as on the wire.
        out.push_back(uint8_t(text[i]));
        out.push_back(uint8_t(text[i] >> 8));
    }
    return out;
}

} // namespace

PeerReply replyWith(const uint8_t* from, size_t available, const SetupPacket& setup, uint8_t* data)
{
    // The host's wLength caps the reply: a 255-byte request for a 10-byte descriptor moves 10, and
    // a 2-byte request moves 2.
    size_t n = std::min<size_t>(available, setup.length);
    std::memcpy(data, from, n);
    return PeerReply::done(n);
}

bool answerStandardRequest(const UsbPeer& peer, const std::vector<std::u16string>& strings,
                           const SetupPacket& setup, uint8_t* data, PeerReply& reply)
{
    // Bits 5-6 of bmRequestType give the request type; anything but standard (0) is left to the
    // caller.
    if ((setup.requestType & 0x60) != 0)
        return false; // class or vendor request
    // A standard request that no branch below matches stalls, yet the function still returns true
    // because it counts as handled.
    reply = PeerReply::stall();
    if (setup.requestType == 0x80 && setup.request == GET_STATUS && setup.length >= 2) {
        data[0] = data[1] = 0;
        reply = PeerReply::done(2);
    } else if (setup.requestType == 0x00 && setup.request == SET_CONFIGURATION) {
        reply = PeerReply::done(0);
    } else if (setup.requestType == 0x80 && setup.request == GET_DESCRIPTOR) {
        uint8_t type = setup.value >> 8, index = setup.value & 0xFF;
        std::vector<uint8_t> all = peer.descriptors();
        if (type == DESC_DEVICE) {
            reply = copyOut({all.begin(), all.begin() + DEVICE_DESC_SIZE}, setup, data);
        } else if (type == DESC_CONFIG && index == 0) {
            reply = copyOut({all.begin() + DEVICE_DESC_SIZE, all.end()}, setup, data);
        } else if (type == DESC_STRING && index == 0) {
            // String index 0 is the language list: one language ID, 0x0409 (US English), stored
            // low byte first.
            reply = copyOut({4, DESC_STRING, 0x09, 0x04}, setup, data);
        } else if (type == DESC_STRING && index <= strings.size() && !strings[index - 1].empty()) {
            reply = copyOut(stringDescriptor(strings[index - 1]), setup, data);
        }
    }
    return true;
}

std::vector<uint8_t> deviceDescriptor(uint8_t deviceClass, uint16_t vendor, uint16_t product,
                                      uint8_t serialIndex)
{
    // bcdUSB 2.00, 64-byte endpoint 0, bcdDevice 1.00, manufacturer and product at string indexes
    // 1 and 2, one configuration.
    return {DEVICE_DESC_SIZE,
            DESC_DEVICE,
            0x00,
            0x02,
            deviceClass,
            0,
            0,
            64,
            uint8_t(vendor),
            uint8_t(vendor >> 8),
            uint8_t(product),
            uint8_t(product >> 8),
            0x00,
            0x01,
            1,
            2,
            serialIndex,
            1};
}
