// The miner core against virtual boards and pool doubles: allocation, programming, mining, lending
// to a fallback pool, firmware changes, age rules, retired jobs, reports, and its threads together.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "devices/firmware.h"
#include "devices/programmer.h"
#include "devices/vt01device.h"
#include "devices/vt01protocol.h"
#include "mining/miningmanager.h"
#include "mining/sharescore.h"
#include "tests/devices/firmwarefolder.h"
#include "tests/mining/minertestutil.h"
#include "tests/support/proc.h"

namespace {

constexpr uint8_t BLAKE2S = 4;

class MinerTest : public MinerFixture
{
};

TEST(ShareIds, RunFrom45AndWrapTo44)
{
    uint32_t counter = 0;
    EXPECT_EQ(45, nextShareId(counter));
    EXPECT_EQ(46, nextShareId(counter));
    counter = 0x3FFF; // 16383 shares so far
    EXPECT_EQ(16428, nextShareId(counter));
    EXPECT_EQ(44, nextShareId(counter));
    EXPECT_EQ(45, nextShareId(counter));
}

TEST_F(MinerTest, BoardMinesTheCurrentPoolsJobAndNewJobsReplaceItsWork)
{
    // Allocated, given work, a found nonce submitted under the first share id.
    Rig rig = mineFirstShare(SHA256, "sha256", "BTC");
    auto& b = rig.board;
    auto& dev = rig.device;
    FakePool& pool = *rig.pool;
    ASSERT_FALSE(pool.shares().empty());
    auto allocation = core->findAllocation(dev.get());
    ASSERT_TRUE(allocation);
    EXPECT_FALSE(allocation->temporary);
    EXPECT_EQ(0u, services->programmedCount());
    auto share = pool.shares()[0];
    EXPECT_EQ("j1", share.jobId);
    EXPECT_EQ(45, share.shareId);
    EXPECT_EQ(dev->serial(), share.serial);
    auto nonces = engine(*b)->found();
    EXPECT_NE(nonces.end(), std::find(nonces.begin(), nonces.end(), share.nonce));
    EXPECT_EQ(1, count(newLines(), std::string(dev->serial()) + " found solution with diff of "));
    {
        std::lock_guard<std::mutex> guard(dev->_shareHistoryLock);
        ASSERT_FALSE(dev->shareHistory.empty());
        EXPECT_EQ(shareHashes("sha256", 0x1p-20), dev->shareHistory.front().hashes);
        EXPECT_FALSE(dev->shareHistory.front().accepted);
    }
    core->onShareResult(&pool, 45, true);
    auto dispatched = core->dispatchedJobs();
    ASSERT_FALSE(dispatched.empty());
    EXPECT_TRUE(dispatched.front()->job->answered);
    EXPECT_TRUE(dispatched.front()->job->accepted);

    // A new job replaces the work on the busy board at once; the old job is retired.
    size_t sent = b->log().work.size();
    pool.deliver(*core, job("sha256", "j2"));
    EXPECT_EQ(1u, core->sizes().retired);
    ASSERT_TRUE(cycleUntil([&] { return b->log().work.size() > sent; }));
    ASSERT_TRUE(dev->currentJob(0));
    EXPECT_EQ("j2", dev->currentJob(0)->jobId);
    ASSERT_TRUE(cycleUntil([&] { return pool.shares().back().jobId == "j2"; }));
}

TEST_F(MinerTest, BoardsAreProgrammedUnlessTheirImageRunsThePoolsAlgorithm)
{
    struct Case
    {
        uint8_t boardAlgo;
        const char* poolAlgo;
        bool programmed;
    } cases[] = {
        {SHA256, "sha256", false},   {SHA256, "sha256t", true}, // a name prefix is not the same image
        {SHA256, "sha256csm", true},                            //
        {1, "keccakc", false},                                  // "keccak" and "keccakc" share one image
        {0, "sha256", true},                                    // a board without slots
        {0x7E, "sha256", true}, // an algorithm the table does not know (a newer image, a bad read)
    };
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    for (const Case& c : cases)
        boards.push_back(addBoard(c.boardAlgo));
    arrive(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].poolAlgo);
        FakePool pool(cases[i].poolAlgo, "C" + std::to_string(i));
        pool.deliver(*core, job(cases[i].poolAlgo, "p" + std::to_string(i)));
        auto dev = device(*boards[i]);
        size_t before = services->programmedCount();
        boards[i]->clearLog();
        ASSERT_TRUE(core->allocate(dev, core->findPoolEntry(&pool), false));
        EXPECT_EQ(cases[i].programmed, services->programmedCount() > before);
        EXPECT_EQ(cases[i].programmed ? 0u : 1u, boards[i]->log().work.size());
        core->deallocate(dev.get());
    }
    EXPECT_FALSE(core->allocate(nullptr, nullptr, false));
}

TEST_F(MinerTest, BoardsAreLentToTheFallbackPoolAndReturn)
{
    auto b1 = addBoard(SHA256);
    auto b2 = addBoard(SHA256);
    arrive(2);
    auto d1 = device(*b1), d2 = device(*b2);
    FakePool main("sha256", "BTC"), spare("sha256", "BCH");
    main.deliver(*core, job("sha256", "m1"));
    spare.deliver(*core, job("sha256", "s1"));
    services->best = &main;
    services->fallback = &spare;
    core->run();
    EXPECT_FALSE(core->isTemporary(d1.get()));
    EXPECT_EQ(AString("BTC"), core->poolSymbolOf(d2.get()));
    newLines();

    main.connected = false;
    core->run();
    EXPECT_TRUE(core->isTemporary(d1.get()));
    EXPECT_TRUE(core->isTemporary(d2.get()));
    EXPECT_EQ(AString("BCH"), core->poolSymbolOf(d1.get()));
    auto lines = newLines();
    EXPECT_EQ(1,
              count(lines, "[MM] Temporarily switching miners to BCH while waiting for work from main pool"));

    main.connected = true;
    core->run();
    EXPECT_FALSE(core->isTemporary(d1.get()));
    EXPECT_EQ(AString("BTC"), core->poolSymbolOf(d2.get()));
    EXPECT_EQ(1, count(newLines(), "[MM] Switching miners back to BTC"));

    // A switch by the pool manager removes every allocation; the walk allocates again at once.
    services->switched = true;
    core->run();
    EXPECT_FALSE(services->switched);
    EXPECT_TRUE(core->isAllocated(d1.get()));

    // A board that leaves loses its allocation in the next cycle.
    bus.unplug(*b2);
    ASSERT_TRUE(waitFor([&] {
        DeviceManager::loopOnce();
        return !d2->isOpen();
    }));
    core->run();
    EXPECT_FALSE(core->isAllocated(d2.get()));
    EXPECT_TRUE(core->isAllocated(d1.get()));
}

TEST_F(MinerTest, NewImageReprogramsItsBoardsOnTheCycle)
{
    // The program's own services make the switch to programming mode (which may wait half a second a
    // board).
    struct ProgramModeServices : FakeServices
    {
        std::unique_ptr<IMinerServices> system = systemMinerServices();
        void requestProgramMode(const std::shared_ptr<VT01Device>& board) override
        {
            FakeServices::requestProgramMode(board);
            system->requestProgramMode(board);
        }
    };
    auto own = std::make_unique<ProgramModeServices>();
    services = own.get();
    core = std::make_unique<MininngManager>(std::move(own));
    DeviceManager::setSink(core.get());
    auto b = addBoard(SHA256);
    arrive(1);
    auto dev = device(*b);
    FakePool pool("sha256", "BTC");
    services->best = &pool;
    pool.deliver(*core, job("sha256", "j1"));
    core->run();
    ASSERT_TRUE(core->isAllocated(dev.get()));

    core->onFirmwareStatus("07000104.bit", FwStatus::Failed);
    core->onFirmwareStatus("0a000104.bit", FwStatus::Verified); // "sha256t": no board runs it
    std::thread firmware([&] { core->onFirmwareStatus("07000105.bit", FwStatus::Verified); });
    firmware.join();
    EXPECT_FALSE(dev->notConfigured()) << "the board is changed on the cycle's thread only";
    core->run();
    EXPECT_TRUE(dev->notConfigured());
    {
        std::lock_guard<std::mutex> guard(services->lock);
        ASSERT_EQ(1u, services->programMode.size());
        EXPECT_EQ(dev->serial(), services->programMode[0]);
        // Allocated again in the same cycle, and queued for programming since it forgot its image.
        ASSERT_EQ(1u, services->programmed.size());
        EXPECT_EQ("sha256", services->programmed[0].second);
    }
    // The cycle that feeds every board never waits for the switch: the programmer's thread makes it.
    auto switches = [&] {
        auto requests = b->log().requests;
        return std::count_if(requests.begin(), requests.end(),
                             [](const auto& r) { return r.setup.request == REQ_PROGRAM_MODE; });
    };
    EXPECT_EQ(0, switches()) << "the cycle switched the board itself";
    ASSERT_TRUE(Programmer::start());
    EXPECT_TRUE(waitFor([&] { return switches() == 1; }));
    Programmer::stop();
}

TEST_F(MinerTest, APoolTheManagerDropsLivesWhileBoardsWorkForItAndIsForgottenAfter)
{
    auto b = addBoard(SHA256);
    arrive(1);
    auto dev = device(*b);
    auto dropped = std::make_shared<FakePool>("sha256", "OLD");
    std::weak_ptr<IStratum> watch = dropped;
    services->best = dropped.get();
    dropped->deliver(*core, job("sha256", "o1"));
    core->run();
    ASSERT_EQ(AString("OLD"), core->poolSymbolOf(dev.get()));

    // The pool manager lets go of the pool (a newer list no longer names it): the board's work keeps it.
    services->best = nullptr;
    dropped.reset();
    cycles(3);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(AString("OLD"), core->poolSymbolOf(dev.get()));

    // Once the board works for another pool and its old work is done, the pool goes.
    auto next = std::make_shared<FakePool>("sha256", "NEW");
    services->best = next.get();
    next->deliver(*core, job("sha256", "n1"));
    services->switched = true;
    // Shares the board found for the old pool, up to the cycle that moved it, go past waiting for an
    // answer: the clock moves on with every cycle, however many the board needed to change work.
    ASSERT_TRUE(cycleUntil([&] {
        services->now += 121;
        return watch.expired();
    }));
    EXPECT_EQ(AString("NEW"), core->poolSymbolOf(dev.get()));
    EXPECT_EQ(1u, core->sizes().stratums);
}

TEST_F(MinerTest, AStalledBoardGetsNewWorkAndEveryResultItFindsIsSubmitted)
{
    // A "sha3d" job stays on its board after a submission; once answered and 30 s old it is
    // finished, and a board still holding it has stalled.
    Rig rig = mineFirstShare(SHA3D, "sha3d", "SHA");
    auto& b = rig.board;
    auto& dev = rig.device;
    FakePool& pool = *rig.pool;
    ASSERT_FALSE(pool.shares().empty());
    EngineSettings never, everyNonce;
    never.fault = EngineSettings::NeverFinish;
    everyNonce.target = std::array<uint8_t, 32>{};
    everyNonce.target->fill(0xFF);
    engine(*b)->configure(never);
    core->run();
    auto held = dev->currentJob(0);
    ASSERT_TRUE(held);
    ASSERT_EQ("j1", held->jobId);
    core->onShareResult(&pool, pool.shares().back().shareId, true);
    ASSERT_TRUE(held->answered);
    newLines();
    const size_t sent = b->log().work.size();

    services->now += 30; // 30 s after the submission the job still counts as fresh
    core->run();
    EXPECT_EQ(held, dev->currentJob(0));
    // A result the board reports in the cycle that finds the job finished goes to the pool: the board
    // works, and keeps its job.
    engine(*b)->configure(everyNonce);
    services->now += 1;
    core->run();
    EXPECT_EQ(held, dev->currentJob(0));

    // 31 s on without a result the board stalled: it is named once and given new work from its pool's
    // job in the same cycle, without waiting for the pool's next job.
    engine(*b)->configure(never);
    services->now += 31;
    core->run();
    EXPECT_EQ(1, count(newLines(), "Offending dev: " + std::string(dev->serial()) + "; algo: sha3d; v:1:4"));
    EXPECT_EQ(sent + 1, b->log().work.size()) << "work sent to the board after its job stalled";
    auto next = dev->currentJob(0);
    EXPECT_TRUE(next && next != held && next->jobId == "j1") << "the board's work after its job stalled";
    EXPECT_TRUE(held->replaced);
    auto list = core->dispatchedJobs();
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const auto& d) { return d->job == held; }));

    // Every result the board found was submitted.
    std::multiset<uint32_t> found, submitted;
    for (uint32_t n : engine(*b)->found())
        found.insert(n);
    for (const auto& share : pool.shares())
        submitted.insert(share.nonce);
    EXPECT_EQ(found.size(), submitted.size()) << "results found, shares submitted";
    EXPECT_EQ(found, submitted);
}

// A board that leaves one status read unanswered rests a second, and the new job that comes meanwhile
// is not offered to it: the board keeps its work, the result it finds for it goes to the pool once the
// board is asked again, and the new job's work goes out in that cycle. No line says it refused work.
TEST_F(MinerTest, ARestingBoardKeepsItsWorkAndGetsTheNewJobAfterThePause)
{
    auto b = addBoard(BLAKE2S);
    arrive(1);
    auto dev = device(*b);
    ASSERT_TRUE(dev);
    dev->setClock(clock()); // the pause ends when the test says
    FakePool pool("blake2s", "B2S");
    services->best = &pool;
    pool.deliver(*core, job("blake2s", "j1"));
    ASSERT_TRUE(cycleUntil([&] {
        stepClock(1000000);
        return !pool.shares().empty();
    }));
    EngineSettings everyNonce;
    everyNonce.target = std::array<uint8_t, 32>{};
    everyNonce.target->fill(0xFF);
    engine(*b)->configure(everyNonce);

    b->injectFault(REQ_STATUS, {FaultRule::Timeout, 0, 1});
    core->run(); // the read is left unanswered: the board rests
    pool.deliver(*core, job("blake2s", "j2"));
    newLines();
    const size_t shares = pool.shares().size(), sent = b->log().work.size();
    core->run();
    EXPECT_EQ(sent, b->log().work.size()) << "work offered to a resting board";
    ASSERT_TRUE(dev->currentJob(0));
    EXPECT_EQ("j1", dev->currentJob(0)->jobId);

    stepClock(VT01Device::NO_ANSWER_PAUSE_NS);
    core->run();
    ASSERT_LT(shares, pool.shares().size()) << "the result for the kept work counted for nothing";
    EXPECT_EQ("j1", pool.shares()[shares].jobId);
    ASSERT_TRUE(dev->currentJob(0));
    EXPECT_EQ("j2", dev->currentJob(0)->jobId);
    EXPECT_EQ(0, count(newLines(), "did not take new work"));
}

TEST_F(MinerTest, FlexibleJobsStayAndEveryFurtherNonceIsSubmitted)
{
    struct Case
    {
        uint8_t id;
        const char* algorithm;
        uint8_t versionMinor;
        bool stays;
        int zeroBits; // "tribus" results are checked on the host for 16 zero bits; "k12" work has its own
    } cases[] = {
        {BLAKE2S, "blake2s", 4, true, 9}, {13, "tribus", 4, true, 16}, {17, "k12", 4, true, 0},
        {1, "keccak", 4, true, 9},  // newer "keccak" images go on after a result
        {1, "keccak", 3, false, 9}, // older ones finish with it: each share is new work
        {SHA256, "sha256", 4, false, 9},
    };
    size_t n = 0;
    std::vector<std::unique_ptr<FakePool>> pools; // they outlive the core's records of them
    EngineSettings quiet;
    quiet.fault = EngineSettings::NeverFinish;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " v1." + std::to_string(c.versionMinor));
        auto b = addBoard(c.id, c.zeroBits);
        b->update([&](BoardState& st) { st.versionMinor = c.versionMinor; });
        arrive(++n);
        pools.push_back(std::make_unique<FakePool>(c.algorithm, "F" + std::to_string(n)));
        FakePool& pool = *pools.back();
        services->best = &pool;
        pool.deliver(*core, job(c.algorithm, "f" + std::to_string(n)));
        auto dev = device(*b);
        ASSERT_TRUE(cycleUntil([&] { return !pool.shares().empty(); }, 90000));
        auto first = dev->currentJob(0);
        ASSERT_TRUE(cycleUntil([&] { return pool.shares().size() >= 2; }, 90000));
        auto shares = pool.shares();
        for (const auto& sh : shares)
            EXPECT_EQ("f" + std::to_string(n), sh.jobId);
        if (c.stays) {
            EXPECT_EQ(first, dev->currentJob(0)) << "the job stays on the board";
            EXPECT_NE(shares[0].nonce, shares[1].nonce) << "one work unit, each nonce once";
        } else {
            EXPECT_NE(first, dev->currentJob(0)) << "each result ends the board's work";
        }
        // The board falls silent and leaves the pool before the next case.
        engine(*b)->configure(quiet);
        services->best = nullptr;
        core->deallocate(device(*b).get());
    }
}

// A pool that delivers its next job while the cycle asks whether it has a valid one, so the job
// arrives in the middle of a dispatch.
class PoolWithJobDuringDispatch : public FakePool
{
public:
    using FakePool::FakePool;
    IJobSink* core = nullptr;
    std::shared_ptr<StratumJob> pending;

    bool hasValidJob() const override
    {
        if (pending && core) {
            auto next = std::move(const_cast<PoolWithJobDuringDispatch*>(this)->pending);
            const_cast<PoolWithJobDuringDispatch*>(this)->deliver(*core, next);
        }
        return FakePool::hasValidJob();
    }
};

TEST_F(MinerTest, JobArrivingDuringACycleReachesTheBoardsInTheNext)
{
    auto b = addBoard(SHA256);
    arrive(1);
    auto dev = device(*b);
    EngineSettings never;
    never.fault = EngineSettings::NeverFinish; // the board stays busy: only a new job replaces its work
    engine(*b)->configure(never);
    PoolWithJobDuringDispatch pool("sha256", "BTC");
    services->best = &pool;
    pool.deliver(*core, job("sha256", "d1"));
    cycles(2);
    ASSERT_TRUE(dev->currentJob(0));
    ASSERT_TRUE(cycleUntil([&] { return dev->isBusy(0); }));
    pool.core = core.get();
    pool.pending = job("sha256", "d2");
    core->run(); // "d2" arrives while this cycle dispatches
    core->run();
    ASSERT_TRUE(dev->currentJob(0));
    EXPECT_EQ("d2", dev->currentJob(0)->jobId);
}

// A pool that starts a new session holds that session's job before the core has it; the job the core
// still holds is the earlier session's and gives no work.
TEST_F(MinerTest, WorkComesOnlyFromAJobOfThePoolsCurrentSession)
{
    Rig rig = mineFirstShare(SHA256, "sha256", "BTC");
    FakePool& pool = *rig.pool;
    ASSERT_TRUE(rig.device->currentJob(0));
    EXPECT_EQ(0u, rig.device->currentJob(0)->connection);
    pool.connection = 2;
    auto next = job("sha256", "j1"); // the new session gives the same job id out again
    next->connection = 2;
    pool.makeCurrent(next);
    ASSERT_TRUE(pool.hasValidJob());
    EXPECT_FALSE(core->makeJobDescriptor(rig.device)) << "work from the earlier session's job";
    pool.deliver(*core, next);
    ASSERT_TRUE(cycleUntil([&] { return rig.device->currentJob(0)->connection == 2; }));
    auto work = core->makeJobDescriptor(rig.device);
    ASSERT_TRUE(work);
    EXPECT_EQ(2u, work->connection);
}

TEST_F(MinerTest, BoardAndPoolTextsReachTheLogWithControlBytesEscaped)
{
    plug(boardWithSerial("VT01\x1b[2JX"), 1, {6});
    arrive(1);
    FakePool pool("sha256", "B\nTC");
    pool.deliver(*core, job("sha256", "j\r1"));
    auto lines = newLines();
    EXPECT_EQ(1, count(lines, "MM: New device VT01\\x1b[2JX"));
    EXPECT_EQ(1, count(lines, "New job j\\x0d1 received for B\\x0aTC"));
    for (const auto& l : lines)
        EXPECT_EQ(std::string::npos, l.find('\x1b')) << l;
}

TEST_F(MinerTest, StatusLineEveryTwoMinutesWithOneBiosWarning)
{
    configure("\"logdevice\":true");
    EXPECT_EQ(AString(), core->printDevices()) << "no boards: an empty report";
    BoardIdentity current = boardWithSerial("VT01V0000001"), old1 = boardWithSerial("VT01V0000002"),
                  old2 = boardWithSerial("VT01V0000003");
    old1.bios = "0.0.4.12";
    old2.bios = "0.0.5.0";
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    int port = 1;
    for (const BoardIdentity& id : {current, old1, old2}) {
        boards.push_back(plug(id, 1, {5, port++}));
        boards.back()->update([](BoardState& st) { st.algoIds = {SHA256, 0, 0, 0}; });
    }
    arrive(3);
    newLines();
    core->run(); // the first cycle writes the line
    auto lines = newLines();
    EXPECT_EQ(1, count(lines, "Devices: 3; online: 3; working 0; allocated 0; avail 3"));
    EXPECT_EQ(1, count(lines, "One or more of your miners have an outdated BIOS"));
    EXPECT_EQ(1, count(lines, "Please visit https://veltra.example/kb/vt01-bios-update for more info"));
    services->now += 119;
    core->run();
    EXPECT_EQ(0, count(newLines(), "Devices: "));
    services->now += 1;
    core->run();
    EXPECT_EQ(1, count(newLines(), "Devices: 3;"));
}

TEST_F(MinerTest, ShareAnswersAndTheAgeOfSubmittedWork)
{
    auto b1 = addBoard(SHA256);
    auto b2 = addBoard(SHA256);
    arrive(2);
    auto d1 = device(*b1), d2 = device(*b2);
    FakePool a("sha256", "AAA"), b("sha256", "BBB");
    a.deliver(*core, job("sha256", "a1"));
    b.deliver(*core, job("sha256", "b1"));
    ASSERT_TRUE(core->allocate(d1, core->findPoolEntry(&a), false));
    ASSERT_TRUE(core->allocate(d2, core->findPoolEntry(&b), false));
    ASSERT_TRUE(cycleUntil([&] { return !a.shares().empty() && !b.shares().empty(); }));
    const int ofA = a.shares().back().shareId, ofB = b.shares().back().shareId;
    auto list = core->dispatchedJobs();
    auto ofPool = [&](IStratum* p) {
        for (const auto& d : list)
            if (d->poolEntry->stratum.get() == p)
                return d->job;
        return std::shared_ptr<DeviceJob>();
    };
    ASSERT_TRUE(ofPool(&a) && ofPool(&b));
    core->onShareResult(&b, ofA, true); // a's share id at b: matches nothing
    core->onShareResult(&b, ofB, false);
    EXPECT_FALSE(ofPool(&a)->answered);
    EXPECT_TRUE(ofPool(&b)->answered);
    EXPECT_FALSE(ofPool(&b)->accepted);
    // Each verdict counts once, on the board that found the share: a second answer to the same share
    // counts nothing, nor does one to a share no pool waits for.
    core->onShareResult(&a, ofA, true);
    core->onShareDropped(&b, ofB);
    core->onShareDropped(&b, 16000);
    EXPECT_EQ(std::vector<uint64_t>({d1->sharesAccepted, d1->sharesRejected, d1->sharesDropped}),
              std::vector<uint64_t>({1, 0, 0}));
    EXPECT_EQ(std::vector<uint64_t>({d2->sharesAccepted, d2->sharesRejected, d2->sharesDropped}),
              std::vector<uint64_t>({0, 1, 0}));
    // The verdicts count again under the pool that gave them, by the board's serial; a drop is no verdict.
    EXPECT_EQ(core->verdictsByPool(d1->serial()),
              std::vector<PoolVerdicts>({{"AAA", a.listedAddress(), false, 1, 0}}));
    EXPECT_EQ(core->verdictsByPool(d2->serial()),
              std::vector<PoolVerdicts>({{"BBB", b.listedAddress(), false, 0, 1}}));
    // The accepted share adds the hashes it stands for at its work's difficulty; the refused one nothing.
    EXPECT_GT(ofPool(&a)->difficulty, 0);
    EXPECT_EQ(d1->acceptedHashes, shareHashes("sha256", ofPool(&a)->difficulty));
    EXPECT_EQ(d2->acceptedHashes, 0u);

    // A submitted, unanswered job no board holds any more goes 121 s after its submission.
    JobDescriptor submitted{core->findPoolEntry(&a), std::make_shared<DeviceJob>(), d1};
    submitted.job->submitted = true;
    submitted.job->submitTime = services->now;
    services->now += 120;
    EXPECT_FALSE(core->isDescriptorDone(submitted));
    services->now += 1;
    EXPECT_TRUE(core->isDescriptorDone(submitted));
    // ...but not while its board still holds it; unsubmitted work goes once the board moved on.
    auto held = d1->currentJob(0);
    ASSERT_TRUE(held);
    JobDescriptor onBoard{core->findPoolEntry(&a), held, d1};
    EXPECT_FALSE(core->isDescriptorDone(onBoard));
    held->submitted = true;
    held->answered = true;
    EXPECT_FALSE(core->isDescriptorDone(onBoard));
    JobDescriptor noJob{core->findPoolEntry(&a), nullptr, d1};
    EXPECT_TRUE(core->isDescriptorDone(noJob));
}

// A far pool answers a share after the board sent the next one: the job stayed on the board (blake2s),
// or the board's work was replaced and let go meanwhile (sha256). Every verdict still counts on the
// board that found the share.
class LateVerdicts : public MinerFixture
{
protected:
    // Four shares found, then their verdicts, the last share's first.
    void answerLate(uint8_t algoId, const char* algorithm);
};

void LateVerdicts::answerLate(uint8_t algoId, const char* algorithm)
{
    const bool stays = algoId == BLAKE2S;
    Rig rig = mineFirstShare(algoId, algorithm, "TST");
    FakePool& pool = *rig.pool;
    if (stays) {
        ASSERT_TRUE(cycleUntil([&] { return pool.shares().size() >= 4; }));
    } else {
        // A new job replaces the work after each share; the replaced work goes.
        for (int j = 2; pool.shares().size() < 4; ++j) {
            const size_t before = pool.shares().size();
            pool.deliver(*core, job(algorithm, "j" + std::to_string(j)));
            ASSERT_TRUE(cycleUntil([&] { return pool.shares().size() > before; }));
        }
        ASSERT_TRUE(cycleUntil([&] {
            services->now += 31; // past the time a submitted job waits for its answer
            const auto list = core->dispatchedJobs();
            return std::none_of(list.begin(), list.end(), [](const auto& d) { return d->job->jobId == "j1"; });
        }));
    }
    const auto shares = pool.shares();
    std::set<std::string> jobs;
    for (const auto& share : shares)
        jobs.insert(share.jobId);
    // A busy host may run more cycles than the loop above asks for, and a board may then find a second
    // share on one job: what matters is that the job stayed, or that the first work was let go (above).
    if (stays)
        EXPECT_EQ(jobs.size(), 1u);
    else
        EXPECT_GT(jobs.size(), 1u);
    // The answers come now, the last share's first.
    core->onShareResult(&pool, shares.back().shareId, false);
    for (size_t i = 0; i + 1 < shares.size(); ++i)
        core->onShareResult(&pool, shares[i].shareId, true);
    EXPECT_EQ(std::vector<uint64_t>({rig.device->sharesAccepted, rig.device->sharesRejected}),
              std::vector<uint64_t>({shares.size() - 1, 1}));
    EXPECT_EQ(rig.device->acceptedHashes, (shares.size() - 1) * shareHashes(algorithm, pool.difficulty()));
    // The proven rate reads the same record: the refused share proves nothing there either.
    EXPECT_DOUBLE_EQ(rig.device->shareStats().rate1 * 60, double(rig.device->acceptedHashes));
}

TEST_F(LateVerdicts, OnAJobThatStaysOnItsBoardEachCountsOnTheBoard)
{
    answerLate(BLAKE2S, "blake2s");
}

TEST_F(LateVerdicts, AfterTheWorkWasReplacedEachCountsOnTheBoard)
{
    answerLate(SHA256, "sha256");
}

TEST_F(MinerTest, RetiredJobsGoThreeSecondsAfterTheirRetirementAllInOneCycle)
{
    FakePool pool("sha256", "BTC");
    auto j1 = job("sha256", "r1"), j2 = job("sha256", "r2"), j3 = job("sha256", "r3");
    std::weak_ptr<StratumJob> w1 = j1, w2 = j2;
    pool.deliver(*core, j1);
    pool.deliver(*core, j2);
    pool.deliver(*core, j3);
    pool.deliver(*core, j3); // the same job twice is not retired while it is current
    EXPECT_TRUE(j1->retired);
    EXPECT_TRUE(j2->retired);
    EXPECT_FALSE(j3->retired);
    EXPECT_EQ(2u, core->sizes().retired);
    EXPECT_EQ(1u, core->sizes().stratums);
    j1.reset();
    j2.reset();
    services->now += 2;
    core->run();
    EXPECT_EQ(2u, core->sizes().retired);
    services->now += 1;
    core->run();
    EXPECT_EQ(0u, core->sizes().retired);
    EXPECT_TRUE(w1.expired() && w2.expired());
    EXPECT_EQ(j3, core->findPoolEntry(&pool)->job());
}

TEST_F(MinerTest, JobThatDoesNotFitTheBoardGivesNoWorkAndOneLine)
{
    auto b = addBoard(SHA256);
    arrive(1);
    FakePool pool("sha256", "BTC");
    services->best = &pool;
    auto bad = job("sha256", "bad1");
    bad->prevHash = "00ff"; // not 32 bytes
    pool.deliver(*core, bad);
    b->clearLog();
    cycles(5);
    EXPECT_TRUE(b->log().work.empty());
    EXPECT_EQ(1, count(newLines(), "job bad1 of BTC does not fit"));
}

TEST_F(MinerTest, ReportDescribesEachBoard)
{
    auto working = addBoard(SHA256);
    auto blank = addBoard(0);
    auto gone = addBoard(SHA256);
    arrive(3);
    FakePool main("sha256", "BTC"), spare("sha256", "BCH");
    spare.deliver(*core, job("sha256", "5f2e"));
    main.deliver(*core, job("sha256", "m1"));
    main.connected = false;
    services->best = &main;
    services->fallback = &spare;
    bus.unplug(*gone);
    ASSERT_TRUE(waitFor([&] {
        DeviceManager::loopOnce();
        return !device(*gone)->isOpen();
    }));
    ASSERT_TRUE(cycleUntil([&] { return device(*working)->isBusy(0); }));
    AString text = core->printDevices();
    auto w = device(*working);
    auto shown = [&](const std::string& s) { return text.find(s) != std::string::npos; };
    EXPECT_TRUE(shown("VT01 [" + std::string(w->serial()) + "] at USB " + std::string(w->portPath()) +
                      " @ 480MBit/s - Online, working\n  Allocation: (temporary) algo: sha256, pool: BCH; "
                      "StratumJob: 5f2e\n  Device: sha256 v1.04; Job: 5f2e/"))
        << text;
    EXPECT_TRUE(shown("  dev.sig: "));
    EXPECT_TRUE(shown(std::string(device(*blank)->serial()) + "]")) << text;
    EXPECT_TRUE(shown("  Device: Not configured\n"));
    EXPECT_TRUE(shown(std::string(device(*gone)->serial()) + "] at USB ")) << text;
    EXPECT_TRUE(shown("- Offline\n"));
    EXPECT_EQ(0u, core->purgeCache());
}

TEST_F(MinerTest, PoolsFirmwareAndReportsCallInWhileTheCycleRuns)
{
    auto b1 = addBoard(SHA256);
    auto b2 = addBoard(SHA256);
    arrive(2);
    FakePool main("sha256", "BTC"), spare("sha256", "BCH");
    services->best = &main;
    services->fallback = &spare;
    main.deliver(*core, job("sha256", "t0"));
    spare.deliver(*core, job("sha256", "u0"));
    std::atomic<bool> stop{false};
    std::thread poolThread([&] {
        for (int i = 1; i <= 200 && !stop; ++i) {
            main.deliver(*core, job("sha256", "t" + std::to_string(i)));
            core->onShareResult(&main, 45 + i % 8, i % 2 == 0);
            main.connected = i % 10 != 0;
        }
        main.connected = true;
    });
    std::thread apiThread([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            for (const auto& d : DeviceManager::devices())
                core->poolSymbolOf(d.get());
            if (i % 50 == 0)
                core->printDevices();
        }
    });
    std::thread firmwareThread([&] {
        for (int i = 0; i < 20 && !stop; ++i)
            core->onFirmwareStatus("0a000104.bit", FwStatus::Verified);
    });
    for (int i = 0; i < 60; ++i) {
        core->run();
        services->now += 1;
    }
    stop = true;
    poolThread.join();
    apiThread.join();
    firmwareThread.join();
    ASSERT_TRUE(cycleUntil([&] { return core->isAllocated(device(*b1).get()) && !main.shares().empty(); }));
    EXPECT_FALSE(core->isTemporary(device(*b2).get()));
}

// Boards programmed by the real programmer from an image of the firmware folder; the cycle's clock
// moves one second per pass.
class ReprogramTest : public MinerTest
{
protected:
    void SetUp() override
    {
        MinerTest::SetUp();
        folder.writeImage("0710010200000001", testPayload(20000, 3));
        Firmware::scan();
        services->realProgrammer = true;
    }
    // What an image loads into a board here: "sha256" v1.4, ready.
    static void loadSha256(BoardState& s)
    {
        s.algoIds = {SHA256, 0, 0, 0};
        s.versionMajor = 1;
        s.versionMinor = 4;
        s.nominalRate = 10000000;
        s.programState = VT01_STATE_READY;
    }
    // Device-manager pass, programmer step and cycle, until done() holds (limit in ms of real time).
    bool passUntil(const std::function<bool()>& done, int limitMs = 20000)
    {
        return waitFor(
            [&] {
                DeviceManager::loopOnce();
                Programmer::step();
                core->run();
                services->now += 1;
                return done();
            },
            std::chrono::milliseconds(limitMs));
    }
    FirmwareFolder folder;
};

TEST_F(ReprogramTest, ABoardPowerCycledBetweenTwoCyclesIsProgrammedAgain)
{
    Rig rig = mineFirstShare(SHA256, "sha256", "BTC");
    rig.board->setImageLoader([](BoardState& s, const std::vector<uint8_t>&) { loadSha256(s); });
    // Off and on again between two cycles: the board comes back in place, without its image.
    bus.unplug(*rig.board);
    rig.board->update([](BoardState& s) { s = BoardState{}; });
    bus.plug(rig.board, 1, {5, 5});
    ASSERT_TRUE(waitFor([&] {
        DeviceManager::loopOnce();
        return rig.device->isOpen() && rig.device->algoCount() == 0;
    }));
    ASSERT_TRUE(core->isAllocated(rig.device.get()));
    size_t shares = rig.pool->shares().size();
    EXPECT_TRUE(passUntil([&] { return rig.pool->shares().size() > shares; }));
    EXPECT_EQ(1u, rig.board->log().images.size());
    EXPECT_STREQ("sha256", rig.device->algoName(0));
}

TEST_F(ReprogramTest, ABoardStillFaultyAfterItsResetIsRetriedWithGrowingPauses)
{
    auto b = addBoard(0); // no image yet
    std::atomic<int> loads{0};
    std::atomic<bool> faulty{true};
    // The first image never gets ready, so the programmer reboots the board; the images after it
    // leave it without a valid signature until the fault is cleared.
    b->setImageLoader([&](BoardState& s, const std::vector<uint8_t>&) {
        if (++loads == 1)
            return;
        loadSha256(s);
        s.signature0 = faulty ? 0xBAD : VT01_SIGNATURE0;
    });
    arrive(1);
    auto dev = device(*b);
    FakePool pool("sha256", "BTC");
    services->best = &pool;
    pool.deliver(*core, job("sha256", "j1"));

    ASSERT_TRUE(passUntil([&] { return loads >= 2 && !Programmer::isPending(dev.get()); }));
    EXPECT_EQ(1, b->log().reboots);
    EXPECT_TRUE(dev->notConfigured());
    // Tried again while it keeps failing, each pause twice the one before (10 s, 20 s, 40 s, ...):
    // at most four more tries in the next 100 s.
    int64_t start = services->now;
    int before = loads;
    passUntil([&] { return services->now >= start + 100; });
    EXPECT_GE(loads - before, 2);
    EXPECT_LE(loads - before, 4);

    // Right after a try, the next one lies at least 80 s ahead. A board that leaves then and comes
    // back still faulty starts over: programmed on its return, again at once and 10 s later.
    int tried = loads;
    ASSERT_TRUE(passUntil([&] { return loads > tried && !Programmer::isPending(dev.get()); }));
    bus.unplug(*b);
    ASSERT_TRUE(waitFor([&] {
        DeviceManager::loopOnce();
        return !dev->isOpen();
    }));
    core->run();
    b->update([](BoardState& s) { s = BoardState{}; });
    bus.plug(b, 1, {5, 5});
    ASSERT_TRUE(waitFor([&] {
        DeviceManager::loopOnce();
        return dev->isOpen();
    }));
    int back = loads;
    int64_t returned = services->now;
    passUntil([&] { return services->now >= returned + 15; });
    EXPECT_GE(loads - back, 3);

    faulty = false;
    EXPECT_TRUE(passUntil([&] { return !pool.shares().empty(); }));
    EXPECT_STREQ("sha256", dev->algoName(0));
}

// The main pool away for one cycle lends its board to the fallback pool, whose other algorithm has it
// queued for programming; back in the next cycle, before the programming began, it loads nothing.
TEST_F(ReprogramTest, AMainPoolAwayForOneCycleHasNoBoardProgrammed)
{
    constexpr size_t BLAKE2S_IMAGE_SIZE = 30000; // the "sha256" image's payload has 20000 bytes
    folder.writeImage("0410010400000001", testPayload(BLAKE2S_IMAGE_SIZE, 5));
    Firmware::scan();
    Rig rig = mineFirstShare(SHA256, "sha256", "BTC");
    auto& dev = rig.device;
    rig.board->setImageLoader([](BoardState& s, const std::vector<uint8_t>& image) {
        loadSha256(s);
        if (image.size() == BLAKE2S_IMAGE_SIZE)
            s.algoIds = {BLAKE2S, 0, 0, 0};
    });
    FakePool spare("blake2s", "B2S");
    spare.deliver(*core, job("blake2s", "s1"));
    services->fallback = &spare;

    rig.pool->connected = false;
    core->run();
    ASSERT_TRUE(core->isTemporary(dev.get()));
    ASSERT_TRUE(Programmer::isPending(dev.get()));
    rig.pool->connected = true;
    core->run();
    EXPECT_FALSE(core->isTemporary(dev.get()));

    size_t shares = rig.pool->shares().size();
    EXPECT_TRUE(passUntil(
        [&] { return rig.pool->shares().size() > shares + 1 && !Programmer::isPending(dev.get()); }));
    EXPECT_EQ(0u, rig.board->log().images.size()) << "images loaded";
    EXPECT_STREQ("sha256", dev->algoName(0));
}

// A board that reads back another algorithm than its pool's, or one the algorithm table does not know,
// after an image that was not the expected one, is programmed again like a board without a configured
// slot; the line names what it runs.
TEST_F(ReprogramTest, ABoardThatReadsBackAnotherAlgorithmIsProgrammedAgain)
{
    configure("\"logdevice\":true");
    const struct
    {
        uint8_t readBack;
        std::string named;
    } cases[] = {{BLAKE2S, "blake2s"}, {0x7E, "an unknown algorithm (id 0x7E)"}};
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    std::vector<std::shared_ptr<std::atomic<int>>> loads;
    for (const auto& c : cases) {
        auto b = addBoard(0); // no image yet
        auto n = std::make_shared<std::atomic<int>>(0);
        b->setImageLoader([n, readBack = c.readBack](BoardState& s, const std::vector<uint8_t>&) {
            loadSha256(s);
            if (++*n == 1)
                s.algoIds = {readBack, 0, 0, 0};
        });
        boards.push_back(b);
        loads.push_back(n);
    }
    arrive(std::size(cases));
    FakePool pool("sha256", "BTC");
    services->best = &pool;
    pool.deliver(*core, job("sha256", "j1"));

    EXPECT_TRUE(passUntil([&] {
        return std::all_of(loads.begin(), loads.end(), [](const auto& n) { return *n >= 2; }) &&
               pool.shares().size() >= 2;
    }));
    const std::vector<std::string> lines = newLines();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].named);
        auto dev = device(*boards[i]);
        EXPECT_EQ(2, *loads[i]);
        EXPECT_STREQ("sha256", dev->algoName(0));
        EXPECT_EQ(1, count(lines, "Programming " + std::string(dev->serial()) + " again: it runs " +
                                      cases[i].named + " instead of sha256"));
    }
}

// A board that power-cycles again and again while the cycle feeds it, the device list reopens it,
// the programmer loads it and the API reads it: each thread goes through the board's accessors only.
TEST_F(ReprogramTest, OneBoardSharedByTheCycleTheDeviceListTheProgrammerAndTheApi)
{
    Rig rig = mineFirstShare(SHA256, "sha256", "BTC");
    auto& b = rig.board;
    auto& dev = rig.device;
    b->setImageLoader([](BoardState& s, const std::vector<uint8_t>&) { loadSha256(s); });
    std::atomic<bool> stop{false};
    std::thread cycle([&] {
        while (!stop) {
            core->run();
            services->now += 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<int> reads{0};
    std::thread api([&] {
        while (!stop) {
            // What the API's device list reads.
            AString seen = dev->extraString() + dev->portPath() + core->poolSymbolOf(dev.get());
            double values =
                dev->hashrate(0) + dev->nominalHashrate(0) + dev->temperature(0) + dev->voltage(1);
            reads += dev->uptime() >= 0 && dev->linkSpeed() <= 480 && !seen.empty() && values >= 0 &&
                     (dev->isBusy(0) || dev->algoName(0) || dev->hasError() || true);
            core->printDevices();
        }
    });
    ASSERT_TRUE(Programmer::start());
    for (int i = 0; i < 3; ++i) {
        size_t images = b->log().images.size();
        bus.unplug(*b);
        b->update([](BoardState& s) { s = BoardState{}; });
        bus.plug(b, 1, {5, 1 + i});
        EXPECT_TRUE(waitFor(
            [&] {
                DeviceManager::loopOnce();
                return dev->isOpen() && dev->hasAlgo(0) && b->log().images.size() > images;
            },
            std::chrono::seconds(20)))
            << "power cycle " << i;
        EXPECT_EQ(AString("1-5.") + std::to_string(1 + i), dev->portPath());
    }
    size_t shares = rig.pool->shares().size();
    EXPECT_TRUE(waitFor([&] { return rig.pool->shares().size() > shares; }, std::chrono::seconds(20)));
    stop = true;
    cycle.join();
    api.join();
    EXPECT_GT(reads, 0);
}

} // namespace
