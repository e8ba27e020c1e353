// UsbPeer: what a mocked bus needs of a device behind a port, whatever kind of device it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Standard requests and descriptor types a peer answers.
inline constexpr uint8_t GET_STATUS = 0, SET_CONFIGURATION = 9, GET_DESCRIPTOR = 6;
inline constexpr uint8_t DESC_DEVICE = 1, DESC_CONFIG = 2, DESC_STRING = 3;

// One control setup packet as the host sent it.
struct SetupPacket
{
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    bool isIn() const { return requestType & 0x80; }
};

// How a device answers one transfer.
struct PeerReply
{
    enum Kind
    {
        Done,
        Stall,
        NoAnswer
    };
    Kind kind = Done;
    size_t length = 0; // bytes moved in the data stage

    static PeerReply done(size_t n) { return {Done, n}; }
    static PeerReply stall() { return {Stall, 0}; }
    static PeerReply noAnswer() { return {NoAnswer, 0}; }
};

class UsbPeer
{
public:
    virtual ~UsbPeer() = default;
    // Link speed as sysfs writes it: "1.5", "12", "480", "5000", "10000".
    virtual std::string speedText() const = 0;
    // Device descriptor followed by the configuration descriptor, as sysfs "descriptors" holds them.
    virtual std::vector<uint8_t> descriptors() const = 0;
    // A control transfer; data holds setup.length bytes: the data stage to fill (IN) or as sent (OUT).
    virtual PeerReply control(const SetupPacket& setup, uint8_t* data) = 0;
    // A bulk OUT transfer, delivered whole.
    virtual PeerReply bulkOut(uint8_t endpoint, const uint8_t* data, size_t length) = 0;
    // A port reset by the host.
    virtual void busReset() {}
    // True once when the device has asked to leave the bus and come back (a reboot).
    virtual bool takeReboot() { return false; }
};

// Answers the standard GET_DESCRIPTOR requests from the peer's descriptors and string table
// (strings[i] is string descriptor i + 1, UTF-16 code units); stalls anything else it does not know.
// Returns false when the request is no standard request this helper handles.
bool answerStandardRequest(const UsbPeer& peer, const std::vector<std::u16string>& strings,
                           const SetupPacket& setup, uint8_t* data, PeerReply& reply);

// Answers an IN data stage with the first setup.length bytes (at most available) of from.
PeerReply replyWith(const uint8_t* from, size_t available, const SetupPacket& setup, uint8_t* data);

// Standard descriptors, little-endian as on the wire.
std::vector<uint8_t> deviceDescriptor(uint8_t deviceClass, uint16_t vendor, uint16_t product,
                                      uint8_t serialIndex);
