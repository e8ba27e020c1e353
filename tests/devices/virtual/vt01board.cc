/*
 * Models a VT01 board behind a mocked USB port. control() sends each setup packet either to the
 * standard-request helper, with the identity's strings, or to vendorRequest, which plays the
 * firmware. Every public method takes _lock, so the bus and a test can use the board from
 * different threads; withFaults, vendorRequest and blockLocked rely on the caller holding it.
 * Programming runs REQ_PROGRAM_MODE, then bulk OUT chunks on the image endpoint, then
 * REQ_IMAGE_DONE, which hands the gathered image to the image loader. Fault rules are looked up by
 * key: the vendor request number, FAULT_SERIAL or FAULT_BULK.
 */
#include "tests/devices/virtual/vt01board.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "vlib/byteorder.h"
#include "devices/vt01protocol.h"
#include "vlib/stopwatch.h"

using byteorder::store32le;

namespace {

// The host's read of the serial: the string descriptor at the serial's index.
bool isSerialRead(const SetupPacket& setup)
{
    // Matches only the standard IN read of string VT01_SERIAL_INDEX, so a serial fault touches no
    // other string read.
    return setup.requestType == 0x80 && setup.request == GET_DESCRIPTOR &&
           setup.value == (DESC_STRING << 8 | VT01_SERIAL_INDEX);
}

} // namespace

BoardState::BoardState()
    : signature0(VT01_SIGNATURE0), signature1(VT01_SIGNATURE1), endMarker(VT01_END_MARKER)
{
}

VirtualBoard::VirtualBoard(BoardIdentity id) : _id(std::move(id))
{
    // The default loader ignores the image and reports ready, so a programming cycle succeeds
    // without configuring any algorithm.
    _imageLoader = [](BoardState& s, const std::vector<uint8_t>&) { s.programState = VT01_STATE_READY; };
}

std::string VirtualBoard::serialText() const
{
    std::string out;
    for (char16_t c : _id.serial)
        out += c < 128 ? char(c) : '?';
    return out;
}

void VirtualBoard::update(const std::function<void(BoardState&)>& edit)
{
    std::lock_guard<std::mutex> g(_lock);
    // edit runs under the non-recursive lock, so it must not call the board's other locking
    // methods.
    edit(_state);
}

BoardState VirtualBoard::state() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _state;
}

BoardLog VirtualBoard::log() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _log;
}

void VirtualBoard::clearLog()
{
    std::lock_guard<std::mutex> g(_lock);
    _log = {};
}

void VirtualBoard::injectFault(int key, FaultRule rule)
{
    std::lock_guard<std::mutex> g(_lock);
    // One rule per key: injecting again for the same key replaces the old rule, including its
    // remaining times and after counts.
    _faults[key] = rule;
}

void VirtualBoard::clearFaults()
{
    std::lock_guard<std::mutex> g(_lock);
    _faults.clear();
}

void VirtualBoard::setEngine(std::shared_ptr<WorkEngine> engine)
{
    std::lock_guard<std::mutex> g(_lock);
    _engine = std::move(engine);
}

void VirtualBoard::setImageLoader(std::function<void(BoardState&, const std::vector<uint8_t>&)> loader)
{
    std::lock_guard<std::mutex> g(_lock);
    _imageLoader = std::move(loader);
}

std::array<uint8_t, 160> VirtualBoard::block() const
{
    std::lock_guard<std::mutex> g(_lock);
    return blockLocked();
}

std::array<uint8_t, 160> VirtualBoard::blockLocked() const
{
    // Zero-filled, so bytes that no field covers read as 0.
    std::array<uint8_t, 160> b{};
    store32le(&b[VT01_OFF_SIGNATURE0], _state.signature0);
    store32le(&b[VT01_OFF_SIGNATURE1], _state.signature1);
    for (int slot = 0; slot < 4; ++slot)
        b[VT01_OFF_ALGO_IDS + 3 - slot] = _state.algoIds[slot];
    // Only the upper two version bytes are set, minor then major; the lower two stay 0.
    b[VT01_OFF_VERSION + 2] = _state.versionMinor;
    b[VT01_OFF_VERSION + 3] = _state.versionMajor;
    store32le(&b[VT01_OFF_TEMPERATURE], _state.temperatureWord);
    store32le(&b[VT01_OFF_VCCINT], _state.vccint);
    store32le(&b[VT01_OFF_VCCAUX], _state.vccaux);
    store32le(&b[VT01_OFF_PROGRESS], _state.progress);
    store32le(&b[VT01_OFF_NONCE], _state.nonce);
    store32le(&b[VT01_OFF_NOMINAL_RATE], _state.nominalRate);
    store32le(&b[VT01_OFF_END_MARKER], _state.endMarker);
    // The 32 extension bytes start right after the info part, at VT01_INFO_SIZE.
    std::copy(_state.extension.begin(), _state.extension.end(), b.begin() + VT01_INFO_SIZE);
    return b;
}

std::vector<uint8_t> VirtualBoard::descriptors() const
{
    std::vector<uint8_t> out = deviceDescriptor(0xFF, _id.vendorId, _id.productId, _id.serialIndex);
    // Configuration 1: every interface is vendor-specific; the last one carries the endpoints:
    // bulk OUT 1 for images and an interrupt IN the host never reads.
    uint16_t maxPacket = _id.speed == "480" || _id.speed == "5000" || _id.speed == "10000" ? 512 : 64;
    // wTotalLength is 9 for the configuration header, 9 per interface and two 7-byte endpoints;
    // one interface gives 32.
    size_t total = 9 + 9 * _id.interfaces + 2 * 7;
    // bmAttributes 0x80 means bus powered; bMaxPower 250 is in 2 mA units, i.e. 500 mA.
    std::vector<uint8_t> config{9, 2, uint8_t(total), uint8_t(total >> 8), _id.interfaces, 1, 0, 0x80, 250};
    for (uint8_t i = 0; i < _id.interfaces; ++i) {
        bool last = i + 1 == _id.interfaces;
        // Only the last interface declares endpoints, two of them.
        config.insert(config.end(), {9, 4, i, 0, uint8_t(last ? 2 : 0), 0xFF, 0, 0, 0});
        if (last) {
            config.insert(config.end(),
                          {7, 5, VT01_IMAGE_ENDPOINT, 2, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 0});
            // Interrupt IN endpoint 0x81, 64-byte packets, polling interval 8.
            config.insert(config.end(), {7, 5, 0x81, 3, 64, 0, 8});
        }
    }
    out.insert(out.end(), config.begin(), config.end());
    return out;
}

PeerReply VirtualBoard::withFaults(int key, const std::function<PeerReply()>& run)
{
    auto it = _faults.find(key);
    if (it == _faults.end())
        return run();
    // after counts down before the rule hits; e.g. after = 2 lets two transfers through and hits
    // the third.
    if (it->second.after > 0) {
        --it->second.after;
        return run();
    }
    // The rule is copied first, so its kind and length stay usable after the erase below.
    FaultRule rule = it->second;
    // A times of 0 or less never expires; times = 1 erases the rule on its first hit.
    if (rule.times > 0 && --it->second.times == 0)
        _faults.erase(it);
    // A stalled or lost transfer has no effect on the board.
    if (rule.kind == FaultRule::Stall)
        return PeerReply::stall();
    if (rule.kind == FaultRule::Timeout)
        return PeerReply::noAnswer();
    PeerReply reply = run();
    // A Short fault still runs the transfer, so the board takes its effect, but reports at most
    // rule.length bytes; e.g. length 4 on a 160-byte status read reports 4.
    reply.length = std::min(rule.length, reply.length);
    return reply;
}

PeerReply VirtualBoard::control(const SetupPacket& setup, uint8_t* data)
{
    PeerReply reply;
    auto standard = [&] {
        // The table's order makes manufacturer, product and serial string indexes 1, 2 and 3.
        return answerStandardRequest(*this, {_id.manufacturer, _id.product, _id.serial}, setup, data, reply);
    };
    // Serial reads are checked before the general path so FAULT_SERIAL can apply; they are not
    // logged as requests.
    if (isSerialRead(setup)) {
        std::lock_guard<std::mutex> g(_lock);
        return withFaults(FAULT_SERIAL, [&] {
            // standard() fills reply by reference; its result is not needed here because a serial
            // read is always a standard request.
            standard();
            return reply;
        });
    }
    // Other standard requests skip both the log and the fault rules.
    if (standard())
        return reply;
    std::lock_guard<std::mutex> g(_lock);
    _log.requests.push_back(
        {setup, setup.isIn() ? std::vector<uint8_t>{} : std::vector<uint8_t>(data, data + setup.length)});
    return withFaults(setup.request, [&] { return vendorRequest(setup, data); });
}

// The firmware's side of each vendor request; caller holds _lock.
PeerReply VirtualBoard::vendorRequest(const SetupPacket& setup, uint8_t* data)
{
    // A request sent with the wrong direction for its number falls through to the stall at the
    // end.
    bool in = setup.requestType == VT01_TYPE_IN, out = setup.requestType == VT01_TYPE_OUT;
    switch (setup.request) {
    case REQ_BIOS_INFO:
        if (in) {
            // Zero-filled, with the BIOS text copied at VT01_BIOS_TEXT_OFFSET and cut to fit.
            uint8_t info[VT01_BIOS_INFO_SIZE] = {};
            std::memcpy(info + VT01_BIOS_TEXT_OFFSET, _id.bios.data(),
                        std::min(_id.bios.size(), sizeof info - VT01_BIOS_TEXT_OFFSET));
            return replyWith(info, sizeof info, setup, data);
        }
        break;
    case REQ_PROGRAM_STATE:
        if (in) {
            uint8_t reply[VT01_PROGRAM_STATE_SIZE] = {_state.programState, 0};
            return replyWith(reply, sizeof reply, setup, data);
        }
        break;
    case REQ_STATUS:
        if (in) {
            // The engine advances before the snapshot, so each status read shows fresh progress
            // and nonce.
            if (_engine)
                _engine->advance(_state);
            auto b = blockLocked();
            return replyWith(b.data(), b.size(), setup, data);
        }
        break;
    case REQ_PROGRAM_MODE:
        if (out) {
            // Entering programming mode discards any partial image.
            _state.programState = VT01_STATE_PROGRAMMING;
            _image.clear();
            return PeerReply::done(0);
        }
        break;
    case REQ_IMAGE_DONE:
        if (out) {
            // Outside programming, IMAGE_DONE is acknowledged but loads nothing and logs no image.
            if (_state.programState == VT01_STATE_PROGRAMMING) {
                _log.images.push_back(_image);
                _imageLoader(_state, _image);
                _image.clear();
            }
            return PeerReply::done(0);
        }
        break;
    case REQ_REBOOT:
        if (out && setup.value == VT01_REBOOT_VALUE && setup.index == VT01_REBOOT_INDEX) {
            // The FPGA configuration does not survive a reboot.
            ++_log.reboots;
            // takeReboot reports this to the bus exactly once.
            _rebootPending = true;
            // Every field goes back to its BoardState default, including nominalRate, the
            // algorithm slots and programState.
            _state = BoardState{};
            return PeerReply::done(0);
        }
        break;
    case REQ_SERVICE_RESET:
        if (out) {
            // Only progress and nonce are zeroed; the rest of the state is kept.
            _state.progress = _state.nonce = 0;
            return PeerReply::done(0);
        }
        break;
    case REQ_WORK:
        if (out) {
            std::vector<uint8_t> payload(data, data + setup.length);
            _log.work.push_back(payload);
            _log.lastWorkNs = monotonicNs();
            if (_engine)
                _engine->start(_state, payload);
            // Reports the whole data stage as consumed.
            return PeerReply::done(setup.length);
        }
        break;
    // An OUT request 0 is acknowledged and has no effect.
    case 0x00:
        if (out)
            return PeerReply::done(0);
        break;
    }
    return PeerReply::stall();
}

PeerReply VirtualBoard::bulkOut(uint8_t endpoint, const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> g(_lock);
    // Bulk data sent to another endpoint, or outside programming, stalls without touching the
    // fault rules or the log.
    if (endpoint != VT01_IMAGE_ENDPOINT || _state.programState != VT01_STATE_PROGRAMMING)
        return PeerReply::stall();
    // A Short fault keeps only the first reply.length bytes of the chunk; a stall or timeout drops
    // the chunk.
    PeerReply reply = withFaults(FAULT_BULK, [&] { return PeerReply::done(length); });
    if (reply.kind == PeerReply::Done) {
        _image.insert(_image.end(), data, data + reply.length);
        _log.bulkTransfers.push_back(reply.length);
    }
    return reply;
}

void VirtualBoard::busReset()
{
    std::lock_guard<std::mutex> g(_lock);
    ++_log.busResets;
}

bool VirtualBoard::takeReboot()
{
    std::lock_guard<std::mutex> g(_lock);
    // Returns the flag and clears it, so each reboot is reported only once.
    return std::exchange(_rebootPending, false);
}

BoardIdentity boardWithSerial(const std::string& serial)
{
    BoardIdentity id;
    // Each byte becomes one code unit, which is why the serial is expected in ASCII.
    id.serial.assign(serial.begin(), serial.end());
    return id;
}
