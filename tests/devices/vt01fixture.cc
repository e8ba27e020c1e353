/*
 * Gives VT01Device tests virtual boards, host devices and pool work, all driven by one test clock.
 * The clock is an atomic nanosecond counter read through a lambda that captures the fixture. Every
 * device from open() and every engine from makeEngine() reads that same counter, so stepClock()
 * moves them all at once, and pollUntil() steps it between polls. Configuration goes through a
 * temporary file that Conf loads. deviceJob() runs a pool job through buildWork and copies the
 * result field by field into a DeviceJob.
 */
#include "tests/devices/vt01fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/conf.h"
#include "mining/workbuilder.h"

void Vt01Fixture::TearDown()
{
    // Loads the empty object "{}" before the USB fixture's own teardown, so a later test does not
    // start from members an earlier test configured.
    configure("");
    UsbFixture::TearDown();
}

std::shared_ptr<VirtualBoard> Vt01Fixture::board(uint8_t algoId, uint32_t nominalRate)
{
    // Each board of a test on a port and with a serial of its own.
    static int next = 0;
    ++next;
    char serial[24];
    snprintf(serial, sizeof serial, "VT01B%07d", next);
    auto b = plug(boardWithSerial(serial), 1, {2, 1 + next % 7, 1 + next / 7 % 7});
    // Only slot 0 carries algoId; the other three slots are left empty.
    b->update([&](BoardState& s) {
        s.algoIds = {algoId, 0, 0, 0};
        s.versionMajor = 1;
        s.versionMinor = 4;
        s.nominalRate = nominalRate;
    });
    return b;
}

std::unique_ptr<TestVT01> Vt01Fixture::open(const VirtualBoard& b)
{
    libusb_device* d = find(b);
    // find() gives null when the board is not enumerated, and open() then returns nullptr.
    if (!d)
        return nullptr;
    auto dev = std::make_unique<TestVT01>(d);
    // The device reads the fixture's counter, so its timeouts move only when a test steps the
    // clock.
    dev->setClock(clock());
    return dev;
}

MonotonicClock Vt01Fixture::clock()
{
    // The lambda captures this, so the clock is usable only while the fixture lives.
    return [this] { return _clockNs.load(); };
}

std::shared_ptr<NonceEngine> Vt01Fixture::makeEngine(EngineSettings settings)
{
    // Any clock already in settings is replaced by the fixture's.
    settings.clock = clock();
    return std::make_shared<NonceEngine>(settings);
}

void Vt01Fixture::configure(const std::string& members)
{
    // The process id in the name keeps test processes that run at the same time from sharing one
    // file.
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/vt01-" +
                       std::to_string(getpid()) + ".conf";
    // The temporary stream is flushed and closed at the end of this statement, before load() reads
    // the file. An empty members string gives "{}".
    std::ofstream(path) << "{" << members << "}";
    ASSERT_TRUE(Conf::instance()->load(path));
    std::remove(path.c_str());
}

void Vt01Fixture::waitPastFreshWork()
{
    // 7,000,000 ns is 7 ms, one more than the grace period.
    stepClock(7000000);
}

bool Vt01Fixture::pollUntil(VT01Device& dev, const std::function<bool()>& done, int limitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // The limit is measured in real time, while each poll sees the test clock 1 ms later. If
    // done() already holds, the clock is not stepped at all.
    while (!done() && std::chrono::steady_clock::now() < end) {
        stepClock(1000000);
        dev.poll();
    }
    // Checked again here, so a result at timeout reflects the last poll.
    return done();
}

std::unique_ptr<StratumJob> poolJob(const std::string& algo, double difficulty)
{
    auto job = std::make_unique<StratumJob>();
    job->algorithm = algo;
    job->jobId = "4f2a";
    job->difficulty = difficulty;
    // For k12, 76 bytes from an arithmetic sequence become a 152-character hex blob.
    if (algo == "k12") {
        std::string blob;
        for (int i = 0; i < 76; ++i) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", (i * 37 + 11) & 0xFF);
            blob += hex;
        }
        job->blob = blob;
        job->sessionId = "s-1";
        job->extranonce2Length = 4;
        std::memset(job->extranonce2Counter, 0, 4);
        job->nonceBase = 0x0000000500000000ull; // upper word 5
        job->target64 = 0xFFFFFFFFFFFF0000ull; // the pool's threshold 2^48 - 1, byte-reversed as jobs keep it
        return job;
    }
    // Every other algorithm gets a stratum-style job made of fixed hex fields and one merkle
    // branch, marked valid.
    job->prevHash = "81cd02ab7e569e8bcd9317e2fe99f2de44d49ab2b8851ba4a308000000000000";
    job->coinbase1 = "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff08";
    job->coinbase2 = "ffffffff0100f2052a010000004341041b0e8c2567c12536aa13357b79a073dc4444acb83c4ec7a0e2f99dd"
                     "7457516c5817242da796924ca4e99947d087fedf9ce467cb9f7c6287078f801df276fdf84ac00000000";
    job->extranonce1 = "f000000f";
    job->extranonce2Size = 4;
    job->extranonce2Length = 4;
    job->version = "20000000";
    job->nbits = "1d00ffff";
    job->ntime = "5f5e1000";
    job->addBranch("e2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9");
    job->valid = true;
    return job;
}

std::shared_ptr<DeviceJob> deviceJob(StratumJob& job, ByteArray* target)
{
    auto w = buildWork(job);
    // A job that buildWork rejects yields nullptr.
    if (!w)
        return nullptr;
    auto j = std::make_unique<DeviceJob>();
    j->jobId = w->jobId;
    j->extranonce2 = w->extranonce2;
    // The text ntime is parsed into the DeviceJob's numeric field.
    j->ntime = parseNtime(w->ntime);
    j->payloadLength = w->payloadLength;
    j->payload = ByteArray(w->payload, int(w->payloadLength));
    j->sessionId = w->sessionId;
    std::memcpy(j->words, w->words, sizeof j->words);
    j->header = w->deviceHeader;
    // The target is copied out only when the caller passes a place for it.
    if (target)
        *target = w->target;
    return j;
}
