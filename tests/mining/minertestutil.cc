/*
 * Fixture helpers that build a mining core over fake services, attach virtual boards driven by
 * nonce engines, let USB enumeration find them, and run the core's loop until a condition holds.
 * SetUp makes the core the device manager's sink; TearDown detaches it before destroying the core,
 * then clears the devices and USB. mineFirstShare chains addBoard, arrive, a fake pool job and
 * cycleUntil to reach the first submitted share.
 */
#include "tests/mining/minertestutil.h"

#include <algorithm>

#include "tests/support/proc.h"
#include "vlib/logging.h"

void MinerFixture::SetUp()
{
    configure("");
    auto s = std::make_unique<FakeServices>();
    services = s.get();
    // The core now owns the services; the raw pointer kept above is valid only while core lives.
    core = std::make_unique<MininngManager>(std::move(s));
    DeviceManager::setSink(core.get());
}

void MinerFixture::TearDown()
{
    // Detaching first keeps the device manager from holding a pointer to the core destroyed below.
    DeviceManager::setSink(nullptr);
    Programmer::stop();
    core.reset();
    DeviceManager::clear();
    DeviceManager::exitUSB();
    Vt01Fixture::TearDown();
}

std::shared_ptr<VirtualBoard> MinerFixture::addBoard(uint8_t algoId, int zeroBits)
{
    auto b = board(algoId);
    EngineSettings settings;
    if (zeroBits > 0) {
        settings.target = std::array<uint8_t, 32>{};
        // With zeroBits = 12, byte 0 stays 0x00, byte 1 becomes 0xFF >> 4 = 0x0F and bytes 2 to 31
        // are 0xFF.
        std::fill(settings.target->begin() + zeroBits / 8, settings.target->end(), 0xFF);
        (*settings.target)[size_t(zeroBits / 8)] = uint8_t(0xFF >> (zeroBits % 8));
    }
    settings.noncesPerRead = 512;
    auto e = std::make_shared<NonceEngine>(settings);
    b->setEngine(e);
    _engines.emplace_back(b.get(), e);
    return b;
}

void MinerFixture::arrive(size_t n)
{
    // USB is started once per fixture, on the first arrive, and the flag stops a second start.
    if (!_usb) {
        DeviceManager::initUSB();
        _usb = true;
    }
    // Each poll runs one device-manager loop so that enumeration progresses until the core reports
    // n miners.
    ASSERT_TRUE(waitFor([&] {
        DeviceManager::loopOnce();
        return core->sizes().miners == n;
    }));
}

std::shared_ptr<VT01Device> MinerFixture::device(const VirtualBoard& b)
{
    // Boards are matched to devices by serial text, since the device list is owned by
    // DeviceManager.
    for (const auto& d : DeviceManager::devices())
        if (AString(d->serial()) == b.serialText())
            return d;
    return nullptr;
}

std::shared_ptr<NonceEngine> MinerFixture::engine(const VirtualBoard& b)
{
    for (const auto& [board, e] : _engines)
        if (board == &b)
            return e;
    return nullptr;
}

std::shared_ptr<StratumJob> MinerFixture::job(const std::string& algorithm, const std::string& id)
{
    std::shared_ptr<StratumJob> j = poolJob(algorithm, 0x1p-20);
    j->jobId = id;
    j->valid = true;
    return j;
}

bool MinerFixture::cycleUntil(const std::function<bool()>& done, int limitMs)
{
    return waitFor(
        [&] {
            core->run();
            return done();
        },
        std::chrono::milliseconds(limitMs));
}

void MinerFixture::cycles(int n)
{
    for (int i = 0; i < n; ++i)
        core->run();
}

MinerFixture::Rig MinerFixture::mineFirstShare(uint8_t algoId, const std::string& algorithm,
                                               const std::string& symbol)
{
    Rig rig;
    rig.board = addBoard(algoId);
    arrive(1);
    rig.device = device(*rig.board);
    rig.pool = std::make_unique<FakePool>(algorithm, symbol);
    services->best = rig.pool.get();
    rig.pool->deliver(*core, job(algorithm, "j1"));
    EXPECT_TRUE(cycleUntil([&] { return !rig.pool->shares().empty(); }));
    return rig;
}
