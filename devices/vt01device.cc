#include "devices/vt01device.h"

#include <fmt/format.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "config/conf.h"
#include "config/logcategories.h"
#include "crypto/headerhash.h"
#include "crypto/k12.h"
#include "devices/devicejob.h"
#include "devices/vt01link.h"
#include "devices/vt01rules.h"
#include "utils/algotable.h"
#include "utils/format.h"
#include "vlib/byteorder.h"
#include "vlib/logging.h"

namespace {

constexpr uint32_t NO_NONCE = 0xFFFFFFFF;  // abandoned work, or a result that failed its check
constexpr uint32_t NO_RESULT = 0x7FFFFFCB; // an older board finished without a result
constexpr uint32_t K12_LAST = 0x3FFFFFE3;  // a "k12" board's last nonce of its range
constexpr size_t HEADER_SIZE = 80;
constexpr size_t NONCE_OFFSET = 76;
constexpr size_t K12_NONCE_OFFSET = 39;
constexpr int64_t FRESH_WORK_NS = 5999999; // a board gets this long to pick up new work
constexpr size_t TRIBUS_RESTART_SIZE = 180;

int64_t nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

AString hexOf(const uint8_t* data, size_t n)
{
    return ByteArray(data, int(n)).toHex();
}

// The boards' own acceptance rule for a re-hashed result: the top 16 bits are zero.
bool hashPasses(const uint8_t hash[32])
{
    return hash[30] == 0 && hash[31] == 0;
}

} // namespace

VT01Device::VT01Device(libusb_device* device) : USBDevice(device)
{
    _manufacturer = "Veltra";
    _product = "VT01";
    if (_errorFlag)
        return;
    if (_vendorId != VT01_VENDOR_ID || _productId != VT01_PRODUCT_ID) {
        _errorFlag = true;
        _errorText = "Incorrect VID:PID";
        close();
        return;
    }
    vt01BiosVersion(*this, _biosVersion);
    _errorFlag = false;
    _errorText = "";
    updateConfig();
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    if (!_statusBlock.genuine())
        _notConfigured = true;
    publish();
}

void VT01Device::clearSlots()
{
    noteWork(false); // without slots or jobs it holds no work, whatever the miner core saw last
    _algoCount = 0;
    _algoIds = {};
    _jobs = {};
    _workDue = {};
    _hashrate = {};
}

void VT01Device::forgetConfig()
{
    std::fill_n(_statusBlock.bytes.begin(), VT01_INFO_SIZE, 0);
    clearSlots();
}

void VT01Device::close()
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    forgetConfig();
    _sentAt = {};
    _askAgainAt = 0; // reopened, the board is asked at once
    _resetAtMs = 0;
    _reopenTried = false;
    USBDevice::close();
    publish();
}

void VT01Device::reset()
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    vlogUtils("reset", "[{}] reset", _serial);
    vt01Command(*this, REQ_REBOOT, VT01_REBOOT_VALUE, VT01_REBOOT_INDEX);
    close(); // also forgets the info block and the slots
    // The rebooted board starts a fresh count: one bad read after it comes back is no reason to
    // reboot it again.
    _statusErrors = 0;
    _resetAtMs = monotonicMs();
    ++resets;
    publish();
}

VT01Device::ResetReopen VT01Device::reopenAfterReset(int64_t ms)
{
    int64_t at = _resetAtMs.load();
    if (at == 0 || at > ms)
        return ResetReopen::None;
    if (isOpen()) {
        _resetAtMs.compare_exchange_strong(at, 0);
        return ResetReopen::None;
    }
    return _reopenTried.exchange(true) ? ResetReopen::Again : ResetReopen::First;
}

int VT01Device::updateConfig()
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    const int r = updateConfigLocked();
    publish();
    return r;
}

int VT01Device::updateConfigLocked()
{
    clearSlots();
    int r = vt01ReadInfo(*this, _statusBlock);
    if (r < 0)
        return r;
    if (!_statusBlock.genuine()) {
        if (conf().getBool("deepdebug") && conf().getBool("logdevice"))
            vlogUtils("error", "VT01Device::updateConfig() - no signature {}", _statusBlock.signatureText());
        return -99;
    }
    _versionWord = _statusBlock.versionWord();
    _versionMajor = uint8_t(_versionWord >> 8);
    _versionMinor = uint8_t(_versionWord);
    uint8_t ids[VT01_MAX_SLOTS];
    _algoCount = _statusBlock.slotIds(ids);
    std::copy(ids, ids + VT01_MAX_SLOTS, _algoIds.begin());
    _nominalHashrate[0] = double(_statusBlock.nominalRate());
    if (_algoIds[0] == ALGO_TRIBUS)
        vt01Command(*this, REQ_SERVICE_RESET, VT01_SERVICE_RESET_TRIBUS);
    _notConfigured = false;
    return 0;
}

void VT01Device::invalidate()
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    // The block kept from the old image must not pass for the new one: a read-back that comes
    // back short keeps the stored block, which then shows no configuration.
    forgetConfig();
    _notConfigured = true;
    publish();
}

AString VT01Device::statusSignature()
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return _statusBlock.signatureText();
}

int VT01Device::sendRequest0()
{
    return vt01Command(*this, VT01Request(0x00), 2);
}

int VT01Device::algoCount() const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return _notConfigured ? 0 : _algoCount;
}

const char* VT01Device::algoName(int slot) const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return slotInRange(slot) ? ::algoName(_algoIds[slot]) : nullptr;
}

int VT01Device::slotAlgoId(int slot) const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return slotInRange(slot) ? _algoIds[slot] : 0;
}

AString VT01Device::firmwareVersion() const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return _notConfigured ? AString() : _statusBlock.versionText();
}

int VT01Device::algoIndex(const AString& name) const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    if (_notConfigured || !isOpen())
        return -1;
    int id = algoId(name.c_str());
    for (int slot = 0; slot < VT01_MAX_SLOTS; ++slot)
        if (id >= 0 && _algoIds[slot] == id)
            return slot;
    return -1;
}

double VT01Device::temperature(int sensor) const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return sensor == 0 ? _temperature : 0.0;
}

double VT01Device::voltage(int rail) const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return rail == 0 ? _vccInt : rail == 1 ? _vccAux : 0.0;
}

double VT01Device::hashrate(int slot) const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return slot >= 0 && slot < _algoCount ? _hashrate[slot] : 0.0;
}

double VT01Device::nominalHashrate(int slot) const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return slot >= 0 && slot < _algoCount ? _nominalHashrate[slot] : 0.0;
}

uint16_t VT01Device::versionWord() const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return _notConfigured ? 0 : _statusBlock.versionWord();
}

std::shared_ptr<DeviceJob> VT01Device::currentJob(int slot)
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return slotInRange(slot) ? _jobs[slot] : nullptr;
}

bool VT01Device::notConfigured() const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return _notConfigured;
}

bool VT01Device::isBusy(int slot)
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return slotInRange(slot) && _busy[slot] && _jobs[slot] && !_workDue[slot];
}

bool VT01Device::hasAlgo(int slot) const
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    return slotInRange(slot) && _algoIds[slot] != 0;
}

void VT01Device::sendWork(int slot, std::shared_ptr<DeviceJob> job)
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    sendWorkLocked(slot, std::move(job));
    publish();
}

void VT01Device::sendWorkLocked(int slot, std::shared_ptr<DeviceJob> job)
{
    if (!slotInRange(slot))
        return;
    // A resting board is not offered work: its slot keeps the job it runs, whose results still count,
    // and reads idle, so that the first dispatch after the pause sends the work.
    if (job && !job->payload.empty() && resting()) {
        _workDue[slot] = true;
        return;
    }
    _workDue[slot] = false;
    if (_jobs[slot])
        _jobs[slot]->replaced = true;
    _jobs[slot].reset();
    if (!job || job->payload.empty())
        return;
    if (conf().getBool("logdevice") && conf().getBool("logdebug_device_work"))
        logDevice(fmt::format("{} new job {} ({})", _serial, printableText(job->jobId), job->extranonce2));
    // Never more than the buffer holds, whatever the length field says.
    uint16_t length = uint16_t(std::min<size_t>(job->payloadLength, job->payload.size()));
    int sent = sendWorkBytes(job->payload.data(), length);
    if (conf().getBool("logdebug_device_work"))
        logDevice(fmt::format("[{}] ({}) < {}", _serial, length, hexOf(job->payload.data(), length)));
    if (sent != int(length)) {
        // The board hashes on at the work it had: what it finds belongs to no job of the slot.
        if (!std::exchange(_workRefused, true))
            vlogUtils("warning", "[{}] the board did not take new work ({}); it is sent again", _serial,
                      sent);
        return;
    }
    _workRefused = false;
    _seenNonces = {0, _statusBlock.resultNonce()};
    _jobs[slot] = job;
    job->deviceSerial = _serial;
    _sentAt[slot] = _clock();
}

int VT01Device::noteAnswer(int result)
{
    if (result == LIBUSB_ERROR_TIMEOUT)
        _askAgainAt = _clock() + NO_ANSWER_PAUSE_NS;
    return result;
}

int VT01Device::sendWorkBytes(const uint8_t* data, uint16_t length)
{
    return resting() ? LIBUSB_ERROR_TIMEOUT : noteAnswer(vt01SendWork(*this, data, length));
}

void VT01Device::countBadRead()
{
    int threshold = Conf::instance()->getInt("reset_data_threshold");
    ++_statusErrors;
    int limit = std::max(threshold, 100);
    if (_statusErrors <= limit)
        return;
    vlogUtils("warning", "[{}] reset due to VT01Device::_statusErrors: {}", _serial, _statusErrors);
    if (threshold != 0)
        reset();
}

void VT01Device::poll()
{
    std::lock_guard<std::recursive_mutex> guard(_stateLock);
    pollLocked();
    publish();
}

void VT01Device::pollLocked()
{
    if (_notConfigured || !isOpen() || algoCount() == 0)
        return;
    uint32_t prevProgress = _statusBlock.progress();
    // A read that brings nothing counts as bad too: the kept copy would pass the check and hide a
    // board that stopped answering. So does a poll in the pause, which asks nothing: the count then
    // grows once a poll as it did when every poll waited out the time-out, and the reset comes no later.
    if (resting() || noteAnswer(vt01ReadStatus(*this, _statusBlock)) <= 0 || !_statusBlock.genuine()) {
        countBadRead();
        return;
    }
    _statusErrors = 0;
    _temperature = _statusBlock.temperature();
    _vccInt = _statusBlock.vccint();
    _vccAux = _statusBlock.vccaux();

    bool oldBusy = _busy[0];
    uint32_t progress = _statusBlock.progress();
    uint8_t id = _algoIds[0];
    int64_t elapsed = _clock() - _sentAt[0];
    int64_t elapsedMs = elapsed / 1000000;
    int64_t timeoutMs = vt01JobTimeoutMs(id, _nominalHashrate[0]);
    bool stalled = timeoutMs >= 0 && elapsedMs >= timeoutMs;
    // Fresh work counts as running whatever the block says, unless the board shows no progress at all.
    _busy[0] = vt01ProgressBusy(id, progress) || (progress != 0 && elapsed <= FRESH_WORK_NS);
    if (oldBusy && !_busy[0] && conf().getBool("logdebug_device_work"))
        vlogUtils("debug", "Hashing finished {:08x} {:08x} {} {}", progress, _statusBlock.resultNonce(),
                  elapsedMs, timeoutMs);

    DeviceJob* job = _jobs[0].get(); // the slot's reference keeps it alive for the whole poll
    if (id == ALGO_TRIBUS) {
        if (!job) {
            static const uint8_t idle[16] = {0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            sendWorkBytes(idle, sizeof idle);
        } else if (_busy[0] && stalled) {
            restartJob(job, elapsedMs);
        } else {
            takeResult(job, elapsedMs);
        }
        return;
    }
    if (job && _busy[0] && stalled)
        restartJob(job, elapsedMs);
    else if (vt01ReportsWhileRunning(id, _versionWord))
        takeResult(job, elapsedMs);
    else
        takeOlderResult(job, prevProgress, elapsedMs);
}

void VT01Device::restartJob(DeviceJob* job, int64_t elapsedMs)
{
    // The read that shows the work stalled may also bring a result for it, which a restart would lose.
    // Taken, it goes to the pool, and the board, no longer busy, gets new work as after a restart.
    if (vt01ReportsWhileRunning(_algoIds[0], _versionWord) && takeResult(job, elapsedMs)) {
        _busy[0] = false;
        return;
    }
    if (conf().getBool("logdevice") && conf().getBool("logdebug_device_work"))
        vlogUtils("debug", "[{}] Job restart. Reason: {}", _serial, elapsedMs);
    job->nonce = NO_NONCE;
    job->resultTime = nowSeconds();
    _busy[0] = false;
}

bool VT01Device::takeResult(DeviceJob* job, int64_t elapsedMs)
{
    uint32_t nonce = _statusBlock.resultNonce();
    if (std::find(_seenNonces.begin(), _seenNonces.end(), nonce) != _seenNonces.end())
        return false;
    if (!job || nonce == 0 || nonce == NO_NONCE || !_busy[0])
        return false;
    _seenNonces.push_back(nonce);
    job->nonce = nonce;
    job->resultTime = nowSeconds();
    float seconds = float(elapsedMs) / 1000.0f;
    _hashrate[0] = seconds != 0 ? double(nonce) / seconds : 0.0;
    if (!checkResult(job, nonce, seconds))
        return true;
    _hashrate[0] = vt01NarrowClamp(_hashrate[0], _nominalHashrate[0]);
    logNonce(job);
    return true;
}

bool VT01Device::checkResult(DeviceJob* job, uint32_t nonce, float seconds)
{
    uint8_t id = _algoIds[0];
    const AlgoFacts& facts = algoFactsById(id);
    if (facts.check == ResultCheck::K12)
        return checkK12(job, nonce);
    job->nonce = vt01HeaderNonce(id, nonce);
    bool ok = job->header.size() >= HEADER_SIZE; // too short to hold a nonce: nothing to check against
    if (ok)
        byteorder::store32le(job->header.data() + NONCE_OFFSET, job->nonce);
    if (facts.check == ResultCheck::None)
        return true;

    if (ok) {
        const uint8_t* header = job->header.data();
        uint8_t hash[64];
        if (facts.check == ResultCheck::Tribus) {
            tribusHash(hash, header);
        } else if (facts.check == ResultCheck::Blake2b512) {
            blake2bHeaderHash(hash, 64, header);
        } else {
            vlogUtils("debug", "BE: {}", hexOf(header, HEADER_SIZE));
            blake2bHeaderHash(hash, 32, header);
            vlogUtils("debug", "Resulting hash: {}", hexOf(hash, 32));
        }
        ok = hashPasses(hash);
    }
    // The BLAKE2b boards count their hashes in the header's byte order.
    if (facts.check != ResultCheck::Tribus && seconds > 0)
        _hashrate[0] = double(swap32(nonce)) / seconds;
    if (!ok) {
        job->nonce = NO_NONCE;
        _busy[0] = false;
        if (id == ALGO_TRIBUS) {
            static const uint8_t zeros[TRIBUS_RESTART_SIZE] = {};
            sendWorkBytes(zeros, sizeof zeros);
        }
    }
    return true;
}

bool VT01Device::checkK12(DeviceJob* job, uint32_t nonce)
{
    ByteArray copy = job->header;
    if (copy.empty())
        return false;
    uint64_t full = uint64_t(job->words[1]) << 32 | (job->words[0] | vt01HeaderNonce(ALGO_K12, nonce));
    uint8_t hash[32] = {};
    bool ok = false;
    if (copy.size() >= K12_NONCE_OFFSET + 8) {
        auto hashWith = [&](uint64_t n) {
            for (int i = 0; i < 8; ++i)
                copy[K12_NONCE_OFFSET + i] = uint8_t(n >> (8 * i));
            k12Hash(hash, copy.data(), copy.size());
            return hashPasses(hash);
        };
        ok = hashWith(full);
        // The board may have carried into the next upper word: one retry with the one before.
        if (!ok && full >> 32 != 0) {
            full -= uint64_t(1) << 32;
            ok = hashWith(full);
        }
    }
    uint8_t nonceBytes[8];
    for (int i = 0; i < 8; ++i)
        nonceBytes[i] = uint8_t(full >> (8 * i));
    if (!ok) {
        vlogUtils("warning", "Wrong hash {}: {}", hexOf(nonceBytes, 8), hexOf(hash, 32));
        vlogUtils("debug", "{:016x} = {}", full, hexOf(hash, 32));
        vlogUtils("debug", "be {}", job->header.toHex());
        job->nonce = 0;
        job->resultTime = 0;
        _busy[0] = false;
        return false;
    }
    job->resultHex = hexOf(hash, 32);
    job->nonceHex = hexOf(nonceBytes, 8);
    if (nonce == K12_LAST) {
        job->nonce = NO_NONCE;
        _busy[0] = false;
    }
    return true;
}

void VT01Device::takeOlderResult(DeviceJob* job, uint32_t prevProgress, int64_t elapsedMs)
{
    if (prevProgress < 0x10000000 || _busy[0])
        return;
    uint32_t nonce = _statusBlock.resultNonce();
    if (nonce == 0 || nonce == NO_RESULT) {
        // Look again on the next poll: the board may publish its result late.
        byteorder::store32le(_statusBlock.bytes.data() + VT01_OFF_PROGRESS, 0xFFFFFFFF);
        return;
    }
    if (!job)
        return;
    uint8_t id = _algoIds[0];
    job->nonce = vt01HeaderNonce(id, nonce);
    job->resultTime = nowSeconds();
    float seconds = float(elapsedMs) / 1000.0f;
    if (seconds >= 1.0f) {
        double count = vt01OlderHashCount(id, nonce, _versionMajor);
        _hashrate[0] = vt01WideClamp(count / seconds, _nominalHashrate[0]);
    }
    if (nonce == NO_NONCE)
        return;
    logNonce(job);
    if (conf().getBool("report_hashrate"))
        vlogUtils("", "{} Hashrate: {}  Temp: {:.2f}C", _serial, formatHashrate(_hashrate[0]), _temperature);
}

void VT01Device::logNonce(const DeviceJob* job)
{
    if (conf().getBool("logdebug_device_work"))
        logDevice(fmt::format("{} nonce: {:08x}", _serial, job->nonce));
}

VT01Device::StateHold::StateHold(VT01Device& board) : _lock(board._stateLock), _board(board)
{
    ++_board._holds;
}

VT01Device::StateHold::~StateHold()
{
    if (--_board._holds == 0)
        _board.publish();
}

void VT01Device::publish()
{
    if (_holds != 0)
        return;
    BoardSnapshot s = readSnapshot(*this);
    s.statusSignature = _statusBlock.signatureText();
    std::lock_guard<std::mutex> guard(_publishedLock);
    std::swap(_published, s); // the old copy goes outside the lock
}

BoardSnapshot VT01Device::snapshot()
{
    BoardSnapshot s = published();
    s.uptime = uptimeOf(s.hasAlgo);
    return s;
}

BoardSnapshot VT01Device::published()
{
    std::lock_guard<std::mutex> guard(_publishedLock);
    return _published;
}

void VT01Device::updateStats()
{
    _stats = shareStats();
}

void VT01Device::report()
{
    updateStats();
    if (!conf().getBool("report_hashrate"))
        return;
    vlogUtils("", "{} Temp: {:.2f}C  WU: {:.2}/{:.2}/{:.2}   Hashrate (I/1/5/15): {} / {} / {} / {} ",
              _serial, temperature(0), _stats.wu1, _stats.wu5, _stats.wu15, formatHashrate(hashrate(0)),
              formatHashrate(_stats.rate1), formatHashrate(_stats.rate5), formatHashrate(_stats.rate15));
}
