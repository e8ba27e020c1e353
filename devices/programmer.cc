#include "devices/programmer.h"

#include <fmt/format.h>
#include <libusb-1.0/libusb.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "config/conf.h"
#include "config/logcategories.h"
#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "devices/vt01device.h"
#include "devices/vt01link.h"
#include "utils/datadir.h"
#include "utils/format.h"
#include "vlib/afile.h"
#include "vlib/diag.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"

namespace {

constexpr long PHASE_LIMIT_MS = 500; // the switch into programming mode, the program-mode and ready waits
constexpr size_t SLOW_CHUNK = 0x8000;
constexpr size_t FAST_CHUNK = 0x40000;
constexpr uint32_t SLOW_LINK = 479;            // Mbit/s and below
constexpr size_t DONE_REQUEST_LIMIT = 9730652; // smaller payloads get request 0x16 before the ready wait
constexpr char CURRENT_BIOS[] = "0.0.4.14";    // needs no service request
constexpr int CONFIG_PASSES = 22;
constexpr int IDLE_MS = 150;     // empty queue, or a batch whose image is not ready
constexpr int POLL_PAUSE_MS = 2; // between two status passes of a wait: the boards need no faster polling
constexpr int64_t CACHE_IDLE_S = 120;

void logNotice(const AString& text)
{
    vlogUtils("notice", "{}", text);
}

// One board of a running sequence. Every exchange holds the board's state lock and looks at the
// handle first; a board whose handle is gone leaves the sequence and is never sent anything again.
// Nothing is sent once the thread is asked to stop: a loop over a batch of boards that do not
// answer then ends after the one transfer under way, not after one transfer a board.
struct Board
{
    std::shared_ptr<VT01Device> dev;
    bool in = true;
    Stopwatch readyWait{}; // the board's own wait for ready, from its image-done request

    template <typename F> bool exchange(F&& f)
    {
        if (!in || Programmer::stopping())
            return false;
        auto lock = dev->lockState();
        if (!dev->isOpen()) {
            in = false;
            return false;
        }
        f(*dev);
        return true;
    }

    int state()
    {
        int s = VT01_STATE_FAILED;
        exchange([&](VT01Device& d) { s = vt01ProgramState(d); });
        return s;
    }

    void command(VT01Request request, uint16_t value = 0)
    {
        exchange([&](VT01Device& d) { vt01Command(d, request, value); });
    }

    // The recovery of a board that failed with its programming begun: a reboot, and it leaves.
    void recover()
    {
        logDevice(fmt::format("{} failed to config. Resetting", dev->serial()));
        dev->reset();
        in = false;
    }
};

size_t live(const std::vector<Board>& boards)
{
    return size_t(std::count_if(boards.begin(), boards.end(), [](const Board& b) { return b.in; }));
}

// Reads every board once; true when each board still in answered want. False at once on a stop.
bool allAnswer(std::vector<Board>& boards, int want)
{
    bool all = true;
    for (Board& b : boards) {
        if (Programmer::stopping())
            return false;
        if (b.in && b.state() != want && b.in)
            all = false;
    }
    return all;
}

std::tuple<uint64_t, int64_t, int64_t> stampOf(const AString& path)
{
    struct stat st
    {
    };
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return {};
    return {uint64_t(st.st_ino), int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<VT01Device> boardOf(const std::shared_ptr<IDevice>& device)
{
    return std::dynamic_pointer_cast<VT01Device>(device);
}

} // namespace

bool Programmer::start()
{
    // One owner starts and stops the thread (start-up and shutdown); the start clears its stop request.
    if (_worker.thread.running())
        return false;
    if (!_worker.thread.start("programmer", loop))
        return false;
    Diag::add("device", diag);
    return true;
}

void Programmer::stop()
{
    _worker.thread.requestStop();
    {
        // The idle pause waits on requests as well as on the stop: it is woken here.
        std::lock_guard wake(_wakeMutex);
        _wake.notify_all();
    }
    _worker.thread.stop();
    std::lock_guard lock(_queueMutex);
    _programQueue.clear();
    _switchQueue.clear();
}

bool Programmer::stopping()
{
    return _worker.thread.stopRequested() && _worker.thread.isCurrent();
}

void Programmer::loop()
{
    while (!_worker.thread.stopRequested()) {
        bool empty;
        {
            std::lock_guard lock(_queueMutex);
            empty = _programQueue.empty() && _switchQueue.empty();
        }
        if (empty)
            pause(IDLE_MS, true);
        if (_worker.thread.stopRequested())
            break;
        try {
            step();
        } catch (const std::exception& e) {
            vlogUtils("error", "Programmer: {}", e.what());
        }
    }
}

void Programmer::pause(int ms, bool wakeOnRequest)
{
    std::unique_lock lock(_wakeMutex);
    _wake.wait_for(lock, std::chrono::milliseconds(ms),
                   [&] { return _worker.thread.stopRequested() || (wakeOnRequest && _kicked); });
    _kicked = false;
}

void Programmer::enqueue(const std::shared_ptr<IDevice>& device, const char* name, bool isAlgorithm)
{
    {
        std::lock_guard lock(_queueMutex);
        auto it = std::find_if(_programQueue.begin(), _programQueue.end(),
                               [&](const Data& d) { return d.device == device; });
        if (it != _programQueue.end())
            it->name = name ? name : "";
        else
            _programQueue.push_back({device, name ? name : "", isAlgorithm});
    }
    std::lock_guard wake(_wakeMutex);
    _kicked = true;
    _wake.notify_all();
}

void Programmer::withdraw(const IDevice* device)
{
    std::lock_guard lock(_queueMutex);
    std::erase_if(_programQueue, [&](const Data& d) { return d.device.get() == device; });
}

void Programmer::requestProgramMode(const std::shared_ptr<IDevice>& device)
{
    if (!device)
        return;
    {
        std::lock_guard lock(_queueMutex);
        if (std::find(_switchQueue.begin(), _switchQueue.end(), device) == _switchQueue.end())
            _switchQueue.push_back(device);
    }
    std::lock_guard wake(_wakeMutex);
    _kicked = true;
    _wake.notify_all();
}

void Programmer::putBack(Batch& batch)
{
    std::lock_guard lock(_queueMutex);
    for (Data& d : batch.snapshot()) {
        // A board queued again meanwhile keeps its newer request: one request per board.
        bool queued = std::any_of(_programQueue.begin(), _programQueue.end(),
                                  [&](const Data& q) { return q.device == d.device; });
        if (!queued)
            _programQueue.push_back(std::move(d));
    }
    batch.clear();
}

std::deque<Programmer::Data> Programmer::takeMatching(const Data& front)
{
    std::deque<Data> taken;
    if (!conf().getBool("smartconfig"))
        return taken;
    std::lock_guard lock(_queueMutex);
    for (auto it = _programQueue.begin(); it != _programQueue.end();) {
        // The limit counts the front request too; 0 or below means no limit.
        uint32_t room = uint32_t(Conf::instance()->getInt("smartconfig_limit")) - 1;
        if (it->name == front.name && taken.size() < room) {
            _active.insert(it->device.get());
            taken.push_back(std::move(*it));
            it = _programQueue.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

AString Programmer::resolveFile(const Data& request)
{
    if (request.isAlgorithm) {
        AString file = Firmware::findFirmware(request.name, 0);
        if (file.empty())
            reportMissing("algo:" + request.name, [&] {
                vlogUtils("error", "Firmware::getFirmware - cant find firmware for {}", request.name);
            });
        return file;
    }
    AString id = request.name.ends_with(".img") ? AString(request.name.substr(0, request.name.size() - 4))
                                                : request.name;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return id + ".img";
}

void Programmer::reportMissing(const AString& key, const std::function<void()>& log)
{
    {
        std::lock_guard lock(_reportMutex);
        if (!_reported.insert(key).second)
            return;
    }
    log();
}

void Programmer::missingResolved(const AString& file, const AString& name)
{
    std::lock_guard lock(_reportMutex);
    _reported.erase(file);
    _reported.erase("algo:" + name);
}

// The boards of the batch being formed or programmed: pending until its sequence ends, whatever way.
struct Programmer::ActiveBoards
{
    std::vector<const IDevice*> boards;
    ~ActiveBoards()
    {
        std::lock_guard lock(_queueMutex);
        for (const IDevice* b : boards)
            _active.erase(_active.find(b));
    }
};

void Programmer::step()
{
    Data front;
    ActiveBoards active;
    std::deque<std::shared_ptr<IDevice>> switches;
    {
        // Taken from the queue and marked active in one step, so the board is never seen as neither.
        std::lock_guard lock(_queueMutex);
        switches.swap(_switchQueue);
        if (!_programQueue.empty()) {
            front = std::move(_programQueue.front());
            _programQueue.pop_front();
            _active.insert(front.device.get());
            active.boards.push_back(front.device.get());
        }
    }
    for (const auto& device : switches)
        if (!stopping())
            switchToProgramMode(device);
    if (stopping())
        return;
    if (!front.device) {
        expireCache();
        return;
    }
    verifyImage(resolveFile(front).c_str());
    auto batch = std::make_shared<Batch>();
    for (Data& d : takeMatching(front)) {
        active.boards.push_back(d.device.get());
        batch->push_back(std::move(d));
    }
    batch->push_back(std::move(front));
    // A batch whose image is not ready waits its turn: new requests for it only merge meanwhile.
    if (!configure(batch))
        pause(IDLE_MS, false);
}

bool Programmer::isPending(const IDevice* device)
{
    std::lock_guard lock(_queueMutex);
    return _active.count(device) != 0 || std::any_of(_programQueue.begin(), _programQueue.end(),
                                                     [&](const Data& d) { return d.device.get() == device; });
}

int64_t Programmer::now()
{
    {
        std::lock_guard lock(_clockMutex);
        if (_clock)
            return _clock();
    }
    return monotonicSec();
}

void Programmer::setClock(std::function<int64_t()> clock)
{
    std::lock_guard lock(_clockMutex);
    _clock = std::move(clock);
}

void Programmer::expireCache()
{
    int64_t t = now();
    std::lock_guard lock(_cacheMutex);
    for (auto it = _fwCache.begin(); it != _fwCache.end();) {
        CacheEntry& e = it->second;
        const bool idle = !e.payload || !e.lastUse || elapsedSince(*e.lastUse, t) > CACHE_IDLE_S;
        it = idle ? _fwCache.erase(it) : std::next(it);
    }
}

bool Programmer::verifyImage(const char* file)
{
    if (!file || !*file)
        return false;
    AString name = file;
    AString path = imagePath(name);
    const AString shown = printableText(name); // a file name another user may have chosen
    AString damagedTag;
    {
        // Held for the whole check, so no two checks unpack the same image at once.
        std::lock_guard lock(_cacheMutex);
        auto stamp = stampOf(path);
        auto it = _fwCache.find(name);
        if (it != _fwCache.end() && (it->second.payload || it->second.stamp == stamp))
            return true;
        CacheEntry& entry = _fwCache[name];
        entry = CacheEntry{};
        entry.stamp = stamp;
        vlogUtils("debug", "Verifying {} image {}", Firmware::algoOfImage(name), shown);
        const std::optional<ByteArray> read = path.empty() ? std::nullopt : DataDir::readFile("firmware", name);
        if (!read) {
            vlogUtils("error", "{} can't read image (-3)", shown);
            return false;
        }
        const ByteArray& bytes = *read;
        AString tag = ByteArray::sha1(bytes.data(), int(bytes.size())).toHex();
        std::erase_if(_payloads, [](const auto& p) { return p.second.expired(); });
        // The same bytes still unpacked for a running sequence are shared, but only under a name
        // their header matches: the content alone does not make a name right.
        ImageCheck check = checkImageHeader(bytes, name);
        auto held = _payloads[tag].lock();
        if (held && check == ImageCheck::Ok) {
            entry.payload = held;
            return true;
        }
        ByteArray payload;
        if (check == ImageCheck::Ok)
            check = checkImage(bytes, name, payload);
        if (check == ImageCheck::Ok) {
            auto shared = std::make_shared<const ByteArray>(std::move(payload));
            entry.payload = shared;
            _payloads[tag] = shared;
            return true;
        }
        vlogUtils("error", "{} image has wrong format or corrupted ({})", shown, int(check));
        damagedTag = tag;
    }
    Firmware::markDamaged(damagedTag, name);
    return false;
}

std::shared_ptr<const ByteArray> Programmer::takePayload(const AString& file, bool& known)
{
    std::lock_guard lock(_cacheMutex);
    auto it = _fwCache.find(file);
    known = it != _fwCache.end();
    if (!known)
        return nullptr;
    it->second.lastUse = now();
    return it->second.payload;
}

uint64_t Programmer::clearCache()
{
    std::lock_guard lock(_cacheMutex);
    uint64_t total = 0;
    for (const auto& [file, e] : _fwCache)
        total += e.payload ? e.payload->size() : 0;
    _fwCache.clear();
    return total;
}

void Programmer::diag()
{
    size_t queued, entries;
    uint64_t bytes = 0;
    {
        std::lock_guard lock(_queueMutex);
        queued = _programQueue.size();
    }
    {
        std::lock_guard lock(_cacheMutex);
        entries = _fwCache.size();
        for (const auto& [file, e] : _fwCache)
            bytes += e.payload ? e.payload->size() : 0;
    }
    vlogUtils("debug", "=== Programmer::diag() ===");
    vlogUtils("debug", "_programQueue.size: {}", queued);
    vlogUtils("debug", "_fwCache.size: {}", entries);
    vlogUtils("debug", "_fwCache size: {}", formatBytes(bytes));
}

std::deque<Programmer::Data> Programmer::queued()
{
    std::lock_guard lock(_queueMutex);
    return _programQueue;
}

std::shared_ptr<const ByteArray> Programmer::cached(const AString& file)
{
    std::lock_guard lock(_cacheMutex);
    auto it = _fwCache.find(file);
    return it == _fwCache.end() ? nullptr : it->second.payload;
}

int Programmer::readStatus(const std::shared_ptr<IDevice>& device)
{
    if (!device)
        return 0;
    if (auto dev = boardOf(device))
        return Board{dev}.state();
    auto usb = std::dynamic_pointer_cast<USBDevice>(device);
    return usb ? vt01ProgramState(*usb) : VT01_STATE_FAILED;
}

bool Programmer::notInProgramMode(const std::shared_ptr<IDevice>& device)
{
    return readStatus(device) != VT01_STATE_PROGRAMMING;
}

void Programmer::switchToProgramMode(const std::shared_ptr<IDevice>& device)
{
    auto dev = boardOf(device);
    if (!dev)
        return;
    Board b{dev};
    Stopwatch watch;
    // The switch erases the board's image: the host forgets it with the request, so the board is
    // programmed again even when a batch configured it after the switch was asked for.
    b.exchange([](VT01Device& d) {
        d.invalidate();
        vt01Command(d, REQ_PROGRAM_MODE);
    });
    int state = b.state();
    // Bounded by the clock, not by a count of reads: an unanswered read lasts a whole transfer time-out.
    while (state != VT01_STATE_PROGRAMMING && b.in && watch.elapsedMs() <= PHASE_LIMIT_MS && !stopping()) {
        msleep(1);
        state = b.state();
        if (state == VT01_STATE_FAILED) {
            b.command(REQ_IMAGE_DONE);
            msleep(1);
        }
    }
    if (state == VT01_STATE_PROGRAMMING) {
        logPerf(fmt::format("Device reset to program mode in {}ms", watch.elapsedMs()));
        return;
    }
    if (stopping()) // the board did not fail: it was left waiting
        return;
    logDevice(fmt::format("{} failed to switch into programming mode within 500ms. Rebooting device",
                          dev->serial()));
    dev->reset();
}

namespace {

// Claims each board's interface, a second time after a release when the first claim fails; a board
// that cannot be claimed still takes the data.
void claimAll(std::vector<Board>& boards)
{
    for (Board& b : boards)
        b.exchange([](VT01Device& d) {
            if (d.claimInterface() == 0)
                return;
            d.releaseInterface();
            if (d.claimInterface() != 0)
                vlogUtils("error", "Failed to claim interface of {}", d.serial());
        });
}

// Sends the payload in chunks, each chunk to every board in turn; a board whose write comes up short
// goes straight to recovery. The bytes transferred over all boards.
uint64_t sendPayload(std::vector<Board>& boards, const ByteArray& payload, size_t chunk)
{
    static const uint8_t none = 0;
    for (Board& b : boards)
        b.exchange([](VT01Device& d) { d.sendData(VT01_IMAGE_ENDPOINT, &none, 0); });
    uint64_t total = 0;
    for (size_t offset = 0; offset < payload.size() && live(boards) > 0; offset += chunk) {
        size_t n = std::min(chunk, payload.size() - offset);
        for (Board& b : boards) {
            if (Programmer::stopping())
                return total;
            int sent = 0;
            if (!b.exchange([&](VT01Device& d) {
                    sent = d.sendData(VT01_IMAGE_ENDPOINT, payload.data() + offset, int(n));
                }))
                continue;
            total += uint64_t(std::max(sent, 0));
            if (size_t(std::max(sent, 0)) != n)
                b.recover();
        }
    }
    return total;
}

// One read of a board in its ready wait; true when its wait is over: it is ready or gone, or a read
// begun after its own limit, and one more after that, found it not ready (then it is recovered). A
// board whose status cannot be read gets the image-done request again.
bool readyWaitOver(Board& b)
{
    const bool overdue = b.readyWait.elapsedMs() > PHASE_LIMIT_MS;
    int s = b.state();
    if (s == VT01_STATE_FAILED)
        b.command(REQ_IMAGE_DONE);
    if (overdue && s != VT01_STATE_READY)
        s = b.state();
    if (Programmer::stopping() || !b.in || s == VT01_STATE_READY)
        return true;
    if (overdue)
        b.recover();
    return overdue;
}

// Waits for every board to report ready, each on its own clock, so a board whose requests go
// unanswered for a whole transfer time-out uses up no other board's wait. Ends at once on a stop;
// the logged time is the phase's (from the end of the data).
void waitReady(std::vector<Board>& boards, const Stopwatch& phase)
{
    std::vector<Board*> waiting;
    for (Board& b : boards)
        if (b.in)
            waiting.push_back(&b);
    while (!waiting.empty() && !Programmer::stopping()) {
        std::erase_if(waiting, [](Board* b) { return readyWaitOver(*b); });
        if (!waiting.empty())
            msleep(POLL_PAUSE_MS);
    }
    if (!Programmer::stopping())
        logPerf(fmt::format("Device ready in {}ms", phase.elapsedMs()));
}

// Boards with an older BIOS need the service request after a new image.
void serviceOutdated(std::vector<Board>& boards, const AString& algo)
{
    uint16_t value = algo == "tribus" ? VT01_SERVICE_RESET_TRIBUS : VT01_SERVICE_RESET_DEFAULT;
    for (Board& b : boards) {
        if (!b.in || std::strncmp(b.dev->biosVersion(), CURRENT_BIOS, 8) == 0)
            continue;
        if (conf().getBool("logdebug"))
            vlogUtils("debug", "[{}] has an outdated bios. Sending service reset x{:x}", b.dev->serial(),
                      value);
        b.command(REQ_SERVICE_RESET, value);
    }
}

// Reads the new configuration back, in passes, until a pass has no failure or the passes run out.
// Ends at once on a stop.
void readBack(std::vector<Board>& boards)
{
    for (int pass = 0; pass < CONFIG_PASSES; ++pass) {
        int lowest = 0;
        for (Board& b : boards) {
            if (Programmer::stopping())
                return;
            if (!b.in || !b.dev->notConfigured())
                continue;
            int r = 0;
            if (!b.exchange([&](VT01Device& d) { r = d.updateConfig(); }))
                continue;
            lowest = std::min(lowest, r);
            if (r != LIBUSB_ERROR_TIMEOUT)
                continue;
            vlogUtils(
                "warning",
                "VT01Device::updateConfig [{}] error TIMEOUT during configuration. Performing soft reset",
                b.dev->serial());
            int reset = 0;
            b.exchange([&](VT01Device& d) { reset = libusb_reset_device(d.handle()); });
            // A board that came back as another device after the port reset has left the sequence.
            if (reset == LIBUSB_ERROR_NOT_FOUND || reset == LIBUSB_ERROR_NO_DEVICE)
                b.in = false;
        }
        if (lowest == 0)
            break;
    }
}

} // namespace

bool Programmer::configure(const std::shared_ptr<Batch>& batch)
{
    // A board queued again while its batch was formed takes the image once: one board once per batch.
    std::vector<Data> requests;
    for (Data& d : batch->snapshot())
        if (std::none_of(requests.begin(), requests.end(),
                         [&](const Data& r) { return r.device == d.device; }))
            requests.push_back(std::move(d));
    if (requests.empty())
        return true;
    const Data& first = requests.front();
    AString file = resolveFile(first);
    AString algo = Firmware::algoOfImage(file);
    AString version = Firmware::versionOfImage(file);

    bool known = false;
    std::shared_ptr<const ByteArray> payload = takePayload(file, known);
    if (!payload) {
        reportMissing(file, [&] {
            logDevice(known ? fmt::format("Cache miss for {}. Config postponed", file)
                            : fmt::format("No cache for {}. Postponed", file));
        });
        putBack(*batch);
        return false;
    }
    missingResolved(file, first.name);

    if (requests.size() == 1)
        logDevice(
            fmt::format("{} config with {} v{}", first.device ? first.device->serial() : "", algo, version));
    else
        logNotice(fmt::format("[Smart]Config {} devices with {} v{}", requests.size(), algo, version));

    std::vector<Board> boards;
    for (const Data& r : requests)
        if (auto dev = boardOf(r.device)) {
            dev->invalidate();
            boards.push_back({dev});
        }
    for (Board& b : boards)
        b.command(REQ_PROGRAM_MODE);
    // A stop ends the sequence between two phases: its boards stay not configured and its requests go.
    auto abandoned = [&] {
        if (!stopping())
            return false;
        batch->clear();
        return true;
    };

    Stopwatch total, phase;
    while (!allAnswer(boards, VT01_STATE_PROGRAMMING) && phase.elapsedMs() <= PHASE_LIMIT_MS && !stopping())
        msleep(POLL_PAUSE_MS);
    logPerf(fmt::format("Device config reset done in {}ms", phase.elapsedMs()));
    if (abandoned())
        return true;
    for (Board& b : boards)
        if (b.in && b.state() != VT01_STATE_PROGRAMMING)
            b.in = false; // not in programming mode: left out of this batch, untouched

    phase.restart();
    claimAll(boards);
    bool slow = conf().getBool("slowconfig") || std::any_of(boards.begin(), boards.end(), [](const Board& b) {
                    return b.in && b.dev->linkSpeed() <= SLOW_LINK;
                });
    uint64_t sent = sendPayload(boards, *payload, slow ? SLOW_CHUNK : FAST_CHUNK);
    logPerf(fmt::format("Device config data ({}) sent in {}ms", sent, phase.elapsedMs()));
    phase.restart();
    for (Board& b : boards)
        b.exchange([](VT01Device& d) { d.releaseInterface(); });
    if (abandoned())
        return true;

    const bool doneRequest = payload->size() < DONE_REQUEST_LIMIT;
    if (doneRequest)
        msleep(10);
    for (Board& b : boards) {
        b.readyWait.restart();
        if (doneRequest)
            b.command(REQ_IMAGE_DONE);
    }
    waitReady(boards, phase);
    if (abandoned())
        return true;
    msleep(10);

    serviceOutdated(boards, algo);
    readBack(boards);
    // The line counts only what the read-back confirmed: a board can be ready and still not hold
    // the image, or hold another algorithm than the image's name says.
    const auto configured = size_t(std::count_if(boards.begin(), boards.end(), [&](const Board& b) {
        return b.in && Firmware::isHeldBy(*b.dev, file);
    }));
    if (requests.size() == 1 && configured == 1)
        logNotice(fmt::format("{} configured to {} v{} in {}ms", first.device ? first.device->serial() : "",
                              algo, version, total.elapsedMs()));
    else
        logNotice(
            fmt::format("{}x configured to {} v{} in {}ms", configured, algo, version, total.elapsedMs()));
    batch->clear();
    return true;
}
