// VirtualBoard: a VT01 board as its firmware behaves on USB, with no notion of how requests reach it.
// It answers descriptors and every vendor request, keeps the info and status blocks, runs the
// programming state machine, hands work to a pluggable engine, and can be told to misbehave.
// Everything the host sent is recorded for tests to inspect.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/devices/virtual/usbpeer.h"

// What the host can see of the board: the fields behind the info and status blocks.
struct BoardState
{
    uint32_t signature0;
    uint32_t signature1;
    uint32_t endMarker;
    std::array<uint8_t, 4> algoIds{}; // slot 0..3
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t temperatureWord = 2444u << 4; // about 27.6 degrees
    uint16_t vccint = 21845;               // 1.0 V
    uint16_t vccaux = 39321;               // 1.8 V
    uint32_t progress = 0;
    uint32_t nonce = 0;
    uint32_t nominalRate = 0;
    uint8_t programState = 0; // REQ_PROGRAM_STATE byte 0
    std::array<uint8_t, 32> extension{};

    BoardState();
};

// Fixed identity of a board, chosen when it is made.
struct BoardIdentity
{
    std::u16string serial = u"VT01A0000001";
    std::u16string manufacturer = u"Veltra";
    std::u16string product = u"VT01";
    std::string bios = "0.0.4.14";
    uint16_t vendorId = 0x16D0;
    uint16_t productId = 0x0E1E;
    std::string speed = "480";
    uint8_t interfaces = 1;
    uint8_t serialIndex = 3; // what the device descriptor claims; the host reads index 3 anyway
};

// One vendor request as the board received it.
struct HostRequest
{
    SetupPacket setup;
    std::vector<uint8_t> data; // data stage of an OUT request
};

// Everything the host sent, in order.
struct BoardLog
{
    std::vector<HostRequest> requests;        // vendor requests
    std::vector<size_t> bulkTransfers;        // sizes of the bulk OUT transfers on endpoint 1
    std::vector<std::vector<uint8_t>> images; // complete images (REQ_IMAGE_DONE after programming)
    std::vector<std::vector<uint8_t>> work;   // REQ_WORK payloads
    int64_t lastWorkNs = 0;                   // monotonic time of the latest REQ_WORK; 0 before one
    int busResets = 0;
    int reboots = 0;
};

// Misbehaviour for a request: stall it, never answer it (a time-out), or answer it short.
struct FaultRule
{
    enum Kind
    {
        Stall,
        Timeout,
        Short
    };
    Kind kind = Stall;
    size_t length = 0; // bytes of a short reply
    int times = -1;    // how many transfers it hits; -1 = until cleared
    int after = 0;     // transfers that pass untouched before it hits
};

// Fault keys for bulk transfers on the image endpoint and for reads of the serial string (vendor
// requests use their number).
inline constexpr int FAULT_BULK = 0x100;
inline constexpr int FAULT_SERIAL = 0x101;

// The board's hashing core behind REQ_WORK. The default board has none: work is recorded and the
// status block shows whatever the test put there. An engine that searches nonces plugs in here.
class WorkEngine
{
public:
    virtual ~WorkEngine() = default;
    // A unit of work arrived (the REQ_WORK data stage).
    virtual void start(BoardState& state, const std::vector<uint8_t>& payload) = 0;
    // The host is about to read the status block: advance and publish progress and nonce.
    virtual void advance(BoardState& state) = 0;
};

class VirtualBoard : public UsbPeer
{
public:
    explicit VirtualBoard(BoardIdentity id = {});

    const BoardIdentity& identity() const { return _id; }
    // The serial as ASCII, for messages.
    std::string serialText() const;

    // Changes the host-visible state under the board's lock.
    void update(const std::function<void(BoardState&)>& edit);
    BoardState state() const;
    BoardLog log() const;
    void clearLog();

    void injectFault(int key, FaultRule rule);
    void clearFaults();
    void setEngine(std::shared_ptr<WorkEngine> engine);
    // Decides what a received image configures; the default loads nothing and reports ready.
    void setImageLoader(std::function<void(BoardState&, const std::vector<uint8_t>&)> loader);

    // The info (128) or status (160) block as the board would send it now.
    std::array<uint8_t, 160> block() const;

    std::string speedText() const override { return _id.speed; }
    std::vector<uint8_t> descriptors() const override;
    PeerReply control(const SetupPacket& setup, uint8_t* data) override;
    PeerReply bulkOut(uint8_t endpoint, const uint8_t* data, size_t length) override;
    void busReset() override;
    bool takeReboot() override;

private:
    // Runs a transfer through the fault rule of its key, if any; caller holds _lock.
    PeerReply withFaults(int key, const std::function<PeerReply()>& run);
    PeerReply vendorRequest(const SetupPacket& setup, uint8_t* data);
    std::array<uint8_t, 160> blockLocked() const;

    const BoardIdentity _id;
    mutable std::mutex _lock;
    BoardState _state;
    BoardLog _log;
    std::map<int, FaultRule> _faults;
    std::shared_ptr<WorkEngine> _engine;
    std::function<void(BoardState&, const std::vector<uint8_t>&)> _imageLoader;
    std::vector<uint8_t> _image; // image bytes received since REQ_PROGRAM_MODE
    bool _rebootPending = false;
};

// A board identity with the given serial (ASCII) and otherwise defaults.
BoardIdentity boardWithSerial(const std::string& serial);
