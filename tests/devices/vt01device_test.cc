#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

#include "crypto/blake256.h"
#include "crypto/blake2s.h"
#include "crypto/headerhash.h"
#include "crypto/k12.h"
#include "crypto/keccak.h"
#include "devices/vt01device.h"
#include "tests/devices/vt01fixture.h"
#include "utils/algotable.h"
#include "vlib/byteorder.h"
#include "vlib/logging.h"
#include "vlib/sha256.h"

namespace {

constexpr uint32_t NO_NONCE = 0xFFFFFFFF;

void put32(uint8_t* p, uint32_t v)
{
    byteorder::store32le(p, v);
}

ByteArray sha256d(const ByteArray& data)
{
    return sha256(data.data(), data.size()).hash(ByteArray::Sha256);
}

// The 256-bit target of a work unit, least significant byte first.
std::array<uint8_t, 32> targetLE(const ByteArray& target, bool bigEndian)
{
    std::array<uint8_t, 32> le{};
    for (int k = 0; k < 32; ++k)
        le[bigEndian ? 31 - k : 4 * (7 - k / 4) + k % 4] = target[k];
    return le;
}

bool atMost(const uint8_t* digest, const std::array<uint8_t, 32>& target)
{
    for (int i = 31; i >= 0; --i)
        if (digest[i] != target[i])
            return digest[i] < target[i];
    return true;
}

// The digest the pool side computes for a found share: the job's header with the job's nonce, in
// the orientation that compares against the share target.
ByteArray shareDigest(const std::string& algo, const DeviceJob& job)
{
    ByteArray h = job.header;
    if (algo != "sha256csm")
        put32(h.data() + 76, job.nonce);
    ByteArray d(64);
    if (algo == "sha256") {
        return sha256d(h);
    } else if (algo == "sha256t") {
        d = sha256d(h).hash(ByteArray::Sha256);
        for (int i = 0; i < 32; i += 4)
            swap32InPlace(d.data() + i);
    } else if (algo == "sha256csm") {
        h.resize(80);
        h.resize(112, 0);
        return sha256d(h);
    } else if (algo == "keccak" || algo == "keccakc") {
        keccak256Hash80(d.data(), h.data());
    } else if (algo == "sha3d") {
        sha3dHash(d.data(), h.data(), 80);
    } else if (algo == "blakecoin") {
        Blake256Context c;
        blake256r8Init(c);
        blake256r8Update(c, h.data(), 80);
        blake256r8Close(c, d.data());
    } else if (algo == "blake2s") {
        blake2sHash(d.data(), h.data(), nullptr, 32, 80, 0);
    } else if (algo == "blake2b-glt" || algo == "blake2b-tnet") {
        blake2bHeaderHash(d.data(), algo == "blake2b-glt" ? 64 : 32, h.data());
    } else if (algo == "tribus") {
        tribusHash(d.data(), h.data());
    }
    d.resize(32);
    return d;
}

} // namespace

class VT01DeviceTest : public Vt01Fixture
{
protected:
    std::shared_ptr<NonceEngine> engineWith(EngineSettings::Fault fault, uint32_t noncesPerRead = 4096)
    {
        EngineSettings s;
        s.fault = fault;
        s.noncesPerRead = noncesPerRead;
        return makeEngine(s);
    }
    // An open "blake2s" board (results while running, no software check) with a hashing core, and
    // easy pool work for it.
    struct HashingBoard
    {
        std::shared_ptr<VirtualBoard> board;
        std::shared_ptr<NonceEngine> engine;
        std::unique_ptr<TestVT01> dev;
        std::unique_ptr<StratumJob> work;
    };
    HashingBoard hashingBlake2s()
    {
        HashingBoard h{board(4), makeEngine(), nullptr, poolJob("blake2s", 0x1p-22)};
        h.board->setEngine(h.engine);
        h.dev = open(*h.board);
        return h;
    }
};

// ---- configuration ----

TEST_F(VT01DeviceTest, ConfigurationFromTheInfoBlock)
{
    auto b = plug();
    b->update([](BoardState& s) {
        s.algoIds = {13, 13, 0, 0}; // bytes 12..15 = 00 00 0D 0D
        s.versionMajor = 1;
        s.versionMinor = 133;
        s.nominalRate = 25000000;
    });
    auto dev = open(*b);
    ASSERT_FALSE(dev->hasError());
    EXPECT_FALSE(dev->notConfigured());
    EXPECT_STREQ("Veltra", dev->manufacturer());
    EXPECT_STREQ("0.0.4.14", dev->biosVersion());
    EXPECT_EQ(2, dev->algoCount());
    EXPECT_STREQ("tribus", dev->algoName(0));
    EXPECT_STREQ("tribus", dev->algoName(1));
    EXPECT_EQ(nullptr, dev->algoName(2));
    EXPECT_EQ(1, dev->_versionMajor);
    EXPECT_EQ(133, dev->_versionMinor);
    EXPECT_EQ(0x0185, dev->_versionWord);
    EXPECT_EQ(0x0185, dev->versionWord());
    EXPECT_EQ("1.133", dev->firmwareVersion());
    EXPECT_EQ(25000000.0, dev->nominalHashrate(0));
    EXPECT_EQ(0.0, dev->nominalHashrate(2));
    EXPECT_EQ(0, dev->algoIndex("tribus"));
    EXPECT_EQ(-1, dev->algoIndex("sha256"));
    // "tribus" boards get the service reset with value 180 each time they are configured.
    auto serviceResets = [&] {
        auto reqs = b->log().requests;
        return std::count_if(reqs.begin(), reqs.end(), [](const HostRequest& r) {
            return r.setup.request == REQ_SERVICE_RESET && r.setup.value == 180 &&
                   r.setup.requestType == 0x77;
        });
    };
    EXPECT_EQ(1, serviceResets());
    EXPECT_EQ(0, dev->updateConfig());
    EXPECT_EQ(2, serviceResets());

    // A gap in the slots ends the count: bytes 12..15 = 0D 00 00 0D give one slot.
    b->update([](BoardState& s) { s.algoIds = {13, 0, 0, 13}; });
    EXPECT_EQ(0, dev->updateConfig());
    EXPECT_EQ(1, dev->algoCount());
    EXPECT_EQ(13, dev->_algoIds[3]);
    EXPECT_FALSE(dev->hasAlgo(3));

    dev->close();
    EXPECT_EQ(-1, dev->algoIndex("tribus")); // closed board
}

TEST_F(VT01DeviceTest, ShortBadAndFailedInfoReads)
{
    auto b = board(7);
    auto dev = open(*b);
    ASSERT_EQ(1, dev->algoCount());

    // 127 bytes: the kept block is still genuine, so the configuration is taken from it again.
    b->update([](BoardState& s) { s.algoIds = {2, 0, 0, 0}; });
    b->injectFault(REQ_STATUS, {FaultRule::Short, 127, 1});
    EXPECT_EQ(0, dev->updateConfig());
    EXPECT_STREQ("sha256", dev->algoName(0));

    // A failed read returns libusb's code and leaves the board without slots.
    b->injectFault(REQ_STATUS, {FaultRule::Stall, 0, 1});
    EXPECT_EQ(LIBUSB_ERROR_PIPE, dev->updateConfig());
    EXPECT_EQ(0, dev->algoCount());

    // A block without the signature: -99 and nothing configured from it.
    b->update([](BoardState& s) { s.signature1 = 0x12345678; });
    EXPECT_EQ(-99, dev->updateConfig());
    EXPECT_EQ(0, dev->algoCount());
    EXPECT_EQ(nullptr, dev->algoName(0));

    // A board that never had a genuine block is built not configured: no slots, no version, no work.
    auto dev2 = open(*b);
    EXPECT_FALSE(dev2->hasError());
    EXPECT_TRUE(dev2->notConfigured());
    EXPECT_EQ(0, dev2->algoCount());
    EXPECT_EQ("", dev2->firmwareVersion());
    EXPECT_EQ(0, dev2->versionWord());

    // Same board, but the first info read comes back short: nothing genuine to fall back on.
    b->update([](BoardState& s) { s.signature1 = VT01_SIGNATURE1; });
    b->injectFault(REQ_STATUS, {FaultRule::Short, 127, 1});
    auto dev3 = open(*b);
    EXPECT_TRUE(dev3->notConfigured());
    EXPECT_EQ(0, dev3->updateConfig());
    EXPECT_FALSE(dev3->notConfigured());
}

TEST_F(VT01DeviceTest, WrongProductIdIsRefused)
{
    BoardIdentity id;
    id.productId = 0x0E1F;
    auto dev = open(*plug(id));
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->hasError());
    EXPECT_EQ("Incorrect VID:PID", dev->errorText());
    EXPECT_FALSE(dev->isOpen());
}

// ---- work ----

TEST_F(VT01DeviceTest, BoardReceivesTheExactPayloadOfEachAlgorithm)
{
    const char* algos[] = {"sha256",  "sha256t", "sha256csm",   "keccak",       "keccakc", "blakecoin",
                           "blake2s", "tribus",  "blake2b-glt", "blake2b-tnet", "k12",     "sha3d"};
    for (const char* algo : algos) {
        SCOPED_TRACE(algo);
        auto b = board(uint8_t(algoId(algo)));
        auto dev = open(*b);
        auto pj = poolJob(algo, 1);
        auto first = deviceJob(*pj);
        auto second = deviceJob(*pj);
        ASSERT_TRUE(first && second);
        b->clearLog();
        dev->sendWork(0, first);
        dev->sendWork(0, second);
        auto work = b->log().work;
        ASSERT_EQ(2u, work.size());
        EXPECT_EQ(std::vector<uint8_t>(first->payload.begin(), first->payload.end()), work[0]);
        EXPECT_EQ(std::vector<uint8_t>(second->payload.begin(), second->payload.end()), work[1]);
        EXPECT_TRUE(first->replaced);
        EXPECT_FALSE(second->replaced);
        EXPECT_EQ(dev->serial(), second->deviceSerial);
        EXPECT_EQ(second, dev->currentJob(0));
    }
}

TEST_F(VT01DeviceTest, WorkThatIsNotSent)
{
    auto b = board(7);
    auto dev = open(*b);
    auto pj = poolJob("sha256", 1);
    auto job = deviceJob(*pj);
    dev->sendWork(0, job);
    b->clearLog();

    dev->sendWork(1, job); // slot 1 of a one-slot board: nothing at all
    EXPECT_FALSE(job->replaced);
    auto empty = std::make_shared<DeviceJob>();
    dev->sendWork(0, empty); // empty payload: the previous job is dropped, nothing sent
    EXPECT_TRUE(job->replaced);
    EXPECT_EQ(nullptr, dev->currentJob(0));
    EXPECT_TRUE(b->log().work.empty());

    // A length field beyond the buffer sends only the buffer.
    auto longer = deviceJob(*pj);
    longer->payloadLength = 200;
    dev->sendWork(0, longer);
    ASSERT_EQ(1u, b->log().work.size());
    EXPECT_EQ(longer->payload.size(), b->log().work[0].size());

    dev->invalidate();
    EXPECT_TRUE(dev->notConfigured());
    b->clearLog();
    dev->sendWork(0, job);
    EXPECT_TRUE(b->log().work.empty());
}

// A board that does not answer its work send hashes on at the old work: the new job must not take
// the slot (its results would be the old work's nonces, sent under the new job's id), and the slot
// must be idle so that the next dispatch sends again.
TEST_F(VT01DeviceTest, WorkTheBoardDidNotTakeLeavesTheSlotEmptyAndIdle)
{
    HashingBoard rig = hashingBlake2s();
    auto& b = rig.board;
    auto& engine = rig.engine;
    auto& dev = rig.dev;
    auto& pj = rig.work;
    ByteArray oldTarget, newTarget;
    auto old = deviceJob(*pj, &oldTarget);
    auto fresh = deviceJob(*pj, &newTarget);
    ASSERT_NE(old->payload, fresh->payload);
    auto meetsNewTarget = [&] {
        return atMost(shareDigest("blake2s", *fresh).data(), targetLE(newTarget, false));
    };
    dev->sendWork(0, old);
    ASSERT_TRUE(pollUntil(*dev, [&] { return old->resultTime != 0; }));
    ASSERT_TRUE(dev->isBusy(0));

    logHistoryLimit = 200;
    b->injectFault(REQ_WORK, {FaultRule::Timeout, 0, 2});
    dev->sendWork(0, fresh);
    EXPECT_TRUE(old->replaced);
    stepClock(VT01Device::NO_ANSWER_PAUSE_NS); // a board that timed out is asked again after a pause
    // The board publishes more nonces of the old work; none of them becomes the new job's result.
    size_t found = engine->found().size();
    ASSERT_TRUE(pollUntil(*dev, [&] { return engine->found().size() >= found + 3; }));
    EXPECT_EQ(0, fresh->resultTime) << "nonce " << fresh->nonce << " of the old work taken for the new job; "
                                    << "meets its target: " << meetsNewTarget();
    EXPECT_EQ(nullptr, dev->currentJob(0));
    EXPECT_FALSE(dev->isBusy(0)) << "the board is still busy: the dispatch would not send again";
    dev->sendWork(0, fresh); // unanswered again: the same cause, no second warning
    EXPECT_EQ(nullptr, dev->currentJob(0));
    stepClock(VT01Device::NO_ANSWER_PAUSE_NS);
    EXPECT_EQ(1, engine->jobsStarted());
    LogHistory h = copyLogHistory(0);
    EXPECT_EQ(1, std::count_if(h.entries.begin(), h.entries.end(), [&](const LogEntry& e) {
                  return e.text.find("the board did not take new work") != std::string::npos;
              }));

    // The next send reaches the board: the job takes the slot and its results meet its target.
    dev->sendWork(0, fresh);
    EXPECT_EQ(fresh, dev->currentJob(0));
    EXPECT_EQ(2, engine->jobsStarted());
    ASSERT_TRUE(pollUntil(*dev, [&] { return fresh->resultTime != 0; }));
    EXPECT_TRUE(meetsNewTarget());
}

// A board that left one status read unanswered rests, and is offered no work in that pause: its slot
// keeps the job it runs, whose results count once the board is asked again, no line says the board
// refused work, and the slot reads idle, so that the dispatch after the pause sends the work.
TEST_F(VT01DeviceTest, ARestingBoardKeepsItsJobAndGetsTheWorkAfterThePause)
{
    HashingBoard rig = hashingBlake2s();
    auto& b = rig.board;
    auto& dev = rig.dev;
    ByteArray target;
    auto old = deviceJob(*rig.work, &target);
    auto fresh = deviceJob(*rig.work);
    dev->sendWork(0, old);
    ASSERT_TRUE(pollUntil(*dev, [&] { return old->resultTime != 0; }));
    const uint32_t first = old->nonce;

    logHistoryLimit = 200;
    b->injectFault(REQ_STATUS, {FaultRule::Timeout, 0, 1});
    dev->poll(); // left unanswered: the board rests
    const size_t sends = b->log().work.size();
    dev->sendWork(0, fresh);
    EXPECT_EQ(sends, b->log().work.size()) << "work offered to a resting board";
    EXPECT_EQ(old, dev->currentJob(0));
    EXPECT_FALSE(old->replaced);
    EXPECT_FALSE(dev->isBusy(0)) << "the dispatch would not send the work after the pause";

    stepClock(VT01Device::NO_ANSWER_PAUSE_NS);
    ASSERT_TRUE(pollUntil(*dev, [&] { return old->nonce != first; }));
    EXPECT_TRUE(atMost(shareDigest("blake2s", *old).data(), targetLE(target, false)));
    dev->sendWork(0, fresh);
    EXPECT_EQ(fresh, dev->currentJob(0));
    EXPECT_TRUE(old->replaced);
    LogHistory h = copyLogHistory(0);
    for (const LogEntry& e : h.entries)
        EXPECT_EQ(e.text.find("did not take new work"), std::string::npos) << e.text;
}

// ---- polling ----

TEST_F(VT01DeviceTest, EngineNoncesPassThePoolSideCheckForEveryAlgorithm)
{
    // The board's own check wants 16 zero bits for "tribus", "blake2b-*" and "k12": their search starts
    // a little before the first nonce of this job that has them, so the test stays quick.
    struct Case
    {
        const char* algo;
        double difficulty; // about 1000 hashes, or 16 zero bits
        bool bigEndianTarget;
        uint32_t firstNonce;
    } cases[] = {
        {"sha256", 0x1p-22, false, 1},
        {"sha256t", 0x1p-22, false, 1},
        {"sha256csm", 0x1p-22, false, 1},
        {"keccak", 0x1p-15, false, 1},
        {"keccakc", 0x1p-14, false, 1},
        {"blakecoin", 0x1p-22, true, 1},
        {"blake2s", 0x1p-22, false, 1},
        {"sha3d", 0x1p-22, false, 1},
        {"tribus", 0x1p-16, false, 34000},
        {"blake2b-glt", 0x1p-16, false, 39600},
        {"blake2b-tnet", 0x1p-16, false, 294400},
        {"k12", 1, false, 191400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algo);
        auto b = board(uint8_t(algoId(c.algo)));
        EngineSettings settings;
        settings.firstNonce = c.firstNonce;
        auto engine = makeEngine(settings);
        b->setEngine(engine);
        auto dev = open(*b);
        auto pj = poolJob(c.algo, c.difficulty);
        ByteArray target;
        auto job = deviceJob(*pj, &target);
        dev->sendWork(0, job);
        ASSERT_TRUE(pollUntil(
            *dev, [&] { return job->resultTime != 0; }, 30000));
        ASSERT_NE(NO_NONCE, job->nonce);
        ASSERT_FALSE(engine->found().empty());
        if (std::string(c.algo) == "k12") {
            ByteArray blob = job->header;
            ByteArray nonce = ByteArray::fromHex(job->nonceHex);
            ASSERT_EQ(8u, nonce.size());
            std::copy(nonce.begin(), nonce.end(), blob.begin() + 39);
            uint8_t hash[32];
            k12Hash(hash, blob.data(), blob.size());
            EXPECT_EQ(ByteArray(hash, 32).toHex(), job->resultHex);
            EXPECT_EQ(0, hash[30] | hash[31]);
            EXPECT_EQ(5u, uint32_t(nonce[4])); // the upper word the work carried
            continue;
        }
        ByteArray digest = shareDigest(c.algo, *job);
        EXPECT_TRUE(atMost(digest.data(), targetLE(target, c.bigEndianTarget))) << digest.toHex();
    }
}

TEST_F(VT01DeviceTest, EngineSearchesAgainstAnEasierTargetItIsTold)
{
    auto b = board(7);
    EngineSettings settings;
    settings.target = std::array<uint8_t, 32>{
        0x00, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    b->setEngine(makeEngine(settings));
    auto dev = open(*b);
    auto pj = poolJob("sha256", 1); // the pool's target would take 2^32 hashes
    auto job = deviceJob(*pj);
    dev->sendWork(0, job);
    ASSERT_TRUE(pollUntil(*dev, [&] { return job->resultTime != 0; }));
    ByteArray digest = shareDigest("sha256", *job);
    EXPECT_EQ(0, digest[31]);
    EXPECT_LE(digest[30], 0x3F);
}

TEST_F(VT01DeviceTest, Sha256NonceMeetsTheTargetByPythonHashlib)
{
    auto b = board(7);
    b->setEngine(makeEngine());
    auto dev = open(*b);
    auto pj = poolJob("sha256", 0x1p-20);
    ByteArray target;
    auto job = deviceJob(*pj, &target);
    dev->sendWork(0, job);
    ASSERT_TRUE(pollUntil(*dev, [&] { return job->resultTime != 0; }));
    ASSERT_NE(NO_NONCE, job->nonce);

    ByteArray header = job->header;
    put32(header.data() + 76, job->nonce);
    // The share target comes in the word-swapped form: each 4-byte word reversed gives big-endian.
    std::string cmd = "/usr/bin/python3 -c '\n"
                      "import hashlib, sys\n"
                      "h = bytes.fromhex(sys.argv[1]); t = bytes.fromhex(sys.argv[2])\n"
                      "d = hashlib.sha256(hashlib.sha256(h).digest()).digest()\n"
                      "be = b\"\".join(t[i:i + 4][::-1] for i in range(0, 32, 4))\n"
                      "sys.exit(0 if int.from_bytes(d, \"little\") <= int.from_bytes(be, \"big\") else 1)\n"
                      "' " +
                      header.toHex() + " " + target.toHex();
    EXPECT_EQ(0, std::system(cmd.c_str()));
    // A nonce one off misses this target (a check that could not fail would prove nothing).
    put32(header.data() + 76, job->nonce + 1);
    std::string miss = cmd.substr(0, cmd.find("' ") + 2) + header.toHex() + " " + target.toHex();
    EXPECT_NE(0, std::system(miss.c_str()));
}

TEST_F(VT01DeviceTest, ResultsAreTakenOnceAndNeverTheNonceShownAtSending)
{
    auto b = board(4); // "blake2s": results while running, no software check
    b->update([](BoardState& s) {
        s.progress = 0x10000000;
        s.nonce = 0x0BADF00D; // left over from the previous job
    });
    auto dev = open(*b);
    auto pj = poolJob("blake2s", 1);
    auto job = deviceJob(*pj);
    dev->poll();
    dev->sendWork(0, job);
    dev->poll();
    EXPECT_TRUE(dev->isBusy(0));
    EXPECT_EQ(0, job->resultTime);

    b->update([](BoardState& s) { s.nonce = 0x00C0FFEE; });
    dev->poll();
    EXPECT_EQ(0x00C0FFEEu, job->nonce);
    EXPECT_NE(0, job->resultTime);
    job->nonce = 0;
    job->resultTime = 0;
    dev->poll(); // the same nonce again
    EXPECT_EQ(0, job->resultTime);

    // Idle slot: a new nonce is not taken while the board shows no work.
    b->update([](BoardState& s) {
        s.progress = 0;
        s.nonce = 0x00C0FFEF;
    });
    dev->poll();
    EXPECT_FALSE(dev->isBusy(0));
    EXPECT_EQ(0, job->resultTime);
}

TEST_F(VT01DeviceTest, OlderBoardsReportWhenTheyFinish)
{
    // "keccak" with firmware 1.3 reports once at the end, byte-reversed; with 1.4 while running.
    for (uint8_t minor : {3, 4}) {
        SCOPED_TRACE(minor);
        auto b = board(1);
        b->update([&](BoardState& s) { s.versionMinor = minor; });
        auto engine = makeEngine();
        b->setEngine(engine);
        auto dev = open(*b);
        auto pj = poolJob("keccak", 0x1p-15);
        auto job = deviceJob(*pj);
        dev->sendWork(0, job);
        ASSERT_TRUE(pollUntil(*dev, [&] { return job->resultTime != 0; }));
        ASSERT_FALSE(engine->found().empty());
        EXPECT_EQ(engine->found().front(), job->nonce);
        EXPECT_EQ(minor == 3, !dev->isBusy(0));
    }

    // An older board that finished without a result: nothing is taken.
    auto b = board(7);
    auto dev = open(*b);
    auto pj = poolJob("sha256", 1);
    auto job = deviceJob(*pj);
    dev->sendWork(0, job);
    b->update([](BoardState& s) { s.progress = 0x10000001; });
    dev->poll();
    waitPastFreshWork();
    b->update([](BoardState& s) {
        s.progress = 0x00000100;
        s.nonce = 0x7FFFFFCB;
    });
    dev->poll();
    dev->poll();
    EXPECT_EQ(0, job->resultTime);
    // Its late result is still examined, since the host keeps looking.
    b->update([](BoardState& s) { s.nonce = 0x78563412; });
    dev->poll();
    EXPECT_EQ(0x12345678u, job->nonce);
}

TEST_F(VT01DeviceTest, SoftwareCheckDropsWrongNonces)
{
    struct Case
    {
        const char* algo;
        uint32_t dropped; // the job's nonce after a dropped result
    } cases[] = {{"tribus", NO_NONCE}, {"blake2b-glt", NO_NONCE}, {"blake2b-tnet", NO_NONCE}, {"k12", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algo);
        auto b = board(uint8_t(algoId(c.algo)));
        auto engine = engineWith(EngineSettings::WrongNonces);
        b->setEngine(engine);
        auto dev = open(*b);
        auto pj = poolJob(c.algo, 1);
        auto job = deviceJob(*pj);
        dev->sendWork(0, job);
        b->clearLog();
        ASSERT_TRUE(pollUntil(*dev, [&] { return !engine->found().empty(); }));
        EXPECT_EQ(c.dropped, job->nonce);
        EXPECT_FALSE(dev->isBusy(0));
        if (c.dropped == 0) {
            EXPECT_EQ(0, job->resultTime);
            EXPECT_TRUE(job->nonceHex.empty());
        }
        auto work = b->log().work;
        if (std::string(c.algo) == "tribus") {
            ASSERT_EQ(1u, work.size()); // the restart work: 180 zero bytes
            EXPECT_EQ(std::vector<uint8_t>(180, 0), work[0]);
        } else {
            EXPECT_TRUE(work.empty());
        }
    }
}

TEST_F(VT01DeviceTest, K12RetriesWithTheUpperWordBefore)
{
    auto b = board(17);
    EngineSettings settings;
    settings.firstNonce = 191400; // just before this job's first nonce with 16 zero bits
    auto engine = makeEngine(settings);
    b->setEngine(engine);
    auto dev = open(*b);
    auto pj = poolJob("k12", 1);
    auto job = deviceJob(*pj);
    ASSERT_EQ(5u, job->words[1]);
    job->words[1] = 6; // the board carried into the next upper word
    dev->sendWork(0, job);
    ASSERT_TRUE(pollUntil(
        *dev, [&] { return job->resultTime != 0; }, 30000));
    ASSERT_EQ(8u, ByteArray::fromHex(job->nonceHex).size());
    EXPECT_EQ(5, ByteArray::fromHex(job->nonceHex)[4]);
    char low[9];
    snprintf(low, sizeof low, "%08x", swap32(engine->found().front()));
    EXPECT_EQ(low, job->nonceHex.substr(0, 8));
}

TEST_F(VT01DeviceTest, TribusIdleWorkWithoutAJob)
{
    auto b = board(13);
    auto dev = open(*b);
    b->clearLog();
    dev->poll();
    dev->poll();
    std::vector<uint8_t> idle = {0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto work = b->log().work;
    ASSERT_EQ(2u, work.size());
    EXPECT_EQ(idle, work[0]);
    EXPECT_EQ(idle, work[1]);
}

TEST_F(VT01DeviceTest, StalledWorkIsRestarted)
{
    // The largest nominal rate gives the shortest time-out: (2^31 - 1) hashes take about 500 ms.
    auto b = board(7, 0xFFFFFFFF);
    b->setEngine(engineWith(EngineSettings::NeverFinish));
    auto dev = open(*b);
    auto pj = poolJob("sha256", 1);
    auto job = deviceJob(*pj);
    dev->sendWork(0, job);
    dev->poll();
    EXPECT_TRUE(dev->isBusy(0));
    stepClock(499999999); // 499 whole milliseconds: not yet
    dev->poll();
    EXPECT_TRUE(dev->isBusy(0));
    EXPECT_EQ(0, job->resultTime);
    stepClock(1);
    dev->poll();
    EXPECT_NE(0, job->resultTime);
    EXPECT_EQ(NO_NONCE, job->nonce);
    EXPECT_FALSE(dev->isBusy(0));
}

TEST_F(VT01DeviceTest, ResultOfTheReadThatFindsTheWorkStalledIsTaken)
{
    // The first read past the time-out is also the one whose search finds this job's first nonce
    // with 16 zero bits: the result is taken for the pool, and the board is free for new work.
    auto b = board(17, 0xFFFFFFFF);
    EngineSettings settings;
    settings.firstNonce = 191400;
    auto engine = makeEngine(settings);
    b->setEngine(engine);
    auto dev = open(*b);
    auto pj = poolJob("k12", 1);
    auto job = deviceJob(*pj);
    dev->sendWork(0, job);
    stepClock(600000000);
    dev->poll();
    ASSERT_EQ(1u, engine->found().size());
    EXPECT_EQ(engineReportedNonce(17, engine->found().front()), job->nonce);
    EXPECT_NE(0, job->resultTime);
    EXPECT_FALSE(job->nonceHex.empty());
    EXPECT_FALSE(dev->isBusy(0));
}

TEST_F(VT01DeviceTest, BadReadsResetTheBoardPastTheThreshold)
{
    struct Case
    {
        const char* conf;
        int resetOnRead; // 0: never
    } cases[] = {{"", 101},
                 {"\"reset_data_threshold\":150", 151},
                 {"\"reset_data_threshold\":20", 101},
                 {"\"reset_data_threshold\":0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        configure(c.conf);
        auto b = board(7);
        auto dev = open(*b);
        // Half the bad reads come back without signature, half fail on the bus.
        b->update([](BoardState& s) { s.endMarker = 0; });
        int limit = c.resetOnRead ? c.resetOnRead : 160;
        for (int read = 1; read < limit; ++read) {
            if (read == limit / 2)
                b->injectFault(REQ_STATUS, {FaultRule::Stall, 0, -1});
            dev->poll();
        }
        EXPECT_EQ(0, b->log().reboots);
        EXPECT_EQ(limit - 1, dev->statusErrors());
        dev->poll();
        EXPECT_EQ(c.resetOnRead ? 1 : 0, b->log().reboots);
        if (c.resetOnRead) {
            EXPECT_FALSE(dev->isOpen());
            EXPECT_EQ(0, dev->algoCount());
            EXPECT_EQ(0, dev->statusErrors());
        }
        b->clearFaults();
    }
}

// Every poll and work send of the run cycle waits out the time-out of a board that stopped answering,
// so each transfer to it holds up all the other boards. Such a board is asked again only after a pause,
// until it answers or is reset; the reset comes with the 101st pass, as when every pass asked it (each
// of those passes lasted at least a time-out, so it comes no later in seconds either).
TEST_F(VT01DeviceTest, BoardThatLeavesATransferUnansweredIsAskedOncePerPause)
{
    constexpr int64_t PASS_NS = 100000000; // the run cycle's period without a board that holds it up
    constexpr int PASSES = 100;
    constexpr int PAUSES = int(PASSES * PASS_NS / VT01Device::NO_ANSWER_PAUSE_NS) + 1; // begun in the passes
    struct Case
    {
        const char* name;
        bool statusHangs; // besides REQ_WORK
        int hangs;        // transfers of each left unanswered; -1: all
        int askedAtMost;  // requests over the passes; 0: the board answers again and takes its work
        int resetOnPass;  // 0: never
    } cases[] = {{"hung", true, -1, PAUSES, PASSES + 1},
                 {"status answered, work not", false, -1, 2 * PAUSES, 0},
                 {"answers after one time-out", true, 1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = board(4); // "blake2s"
        auto dev = open(*b);
        auto pj = poolJob("blake2s", 0x1p-22);
        if (c.statusHangs)
            b->injectFault(REQ_STATUS, {FaultRule::Timeout, 0, c.hangs});
        b->injectFault(REQ_WORK, {FaultRule::Timeout, 0, c.hangs});
        size_t before = b->log().requests.size();
        // A pass of the run cycle with a new job every time: poll, then new work.
        std::shared_ptr<DeviceJob> job;
        auto pass = [&] {
            stepClock(PASS_NS);
            dev->poll();
            job = deviceJob(*pj);
            dev->sendWork(0, job);
        };
        for (int i = 0; i < PASSES; ++i)
            pass();
        size_t asked = b->log().requests.size() - before;
        if (c.askedAtMost) {
            EXPECT_LE(asked, size_t(c.askedAtMost)) << "before: " << 2 * PASSES << " (two a pass)";
        } else {
            EXPECT_EQ(0, dev->statusErrors());
            EXPECT_EQ(job, dev->currentJob(0));
        }
        EXPECT_EQ(0, b->log().reboots);
        if (c.resetOnPass) {
            EXPECT_EQ(c.resetOnPass - 1, dev->statusErrors());
            pass();
            EXPECT_EQ(1, b->log().reboots);
            EXPECT_FALSE(dev->isOpen());
        }
        b->clearFaults();
    }
}

TEST_F(VT01DeviceTest, SensorsAndTheFreshWorkRule)
{
    auto b = board(12); // "odo": plain progress rule
    b->update([](BoardState& s) {
        s.temperatureWord = 2532u << 4;
        s.vccint = 21845;
        s.progress = 0x0FFFFFFF;
    });
    auto dev = open(*b);
    auto pj = poolJob("sha256", 1);
    auto job = deviceJob(*pj);
    dev->sendWork(0, job);
    dev->poll(); // within 6 ms of sending a non-zero progress word counts as busy
    EXPECT_TRUE(dev->isBusy(0));
    stepClock(5999999);
    dev->poll();
    EXPECT_TRUE(dev->isBusy(0));
    stepClock(1);
    dev->poll();
    EXPECT_FALSE(dev->isBusy(0)); // 0x0FFFFFFF is idle for "odo"
    EXPECT_NEAR(36.69, dev->temperature(0), 0.01);
    EXPECT_NEAR(1.0, dev->voltage(0), 0.001);
    EXPECT_EQ(0.0, dev->temperature(1));

    b->update([](BoardState& s) { s.progress = 0; });
    dev->sendWork(0, job);
    dev->poll(); // progress 0 is idle even right after sending
    EXPECT_FALSE(dev->isBusy(0));
}

// ---- statistics report ----

// The board's uptime counts on its monotonic clock from the last open. A clock stepped back a day restarts
// it from the new time instead of giving a negative count (4294880985 in the API's unsigned field).
TEST_F(VT01DeviceTest, UptimeStartsOverWhenTheClockStepsBack)
{
    auto b = board(7);
    auto dev = open(*b);
    ASSERT_TRUE(dev->open()); // the open time read from the test clock
    const int64_t second = 1000000000;
    const std::pair<int64_t, int> steps[] = {{5 * second, 5}, {-86400 * second, 0}, {7 * second, 7}};
    for (auto [step, uptime] : steps) {
        stepClock(step);
        EXPECT_EQ(dev->uptime(), uptime) << "after a step of " << step / second << " s";
    }
}

// The board's mining start is where it last began to hold work: a reprogramming or a close between two
// readings of it ends its mining at once, and the start moves to its next work.
TEST_F(VT01DeviceTest, MiningStartsAgainAtEveryProgrammingAndReturn)
{
    auto b = board(7);
    auto dev = open(*b);
    const int64_t second = 1000000000;
    EXPECT_EQ(dev->miningSince(), -1);
    dev->noteWork(true);
    const int64_t first = dev->miningSince();
    EXPECT_EQ(first, dev->clockNow());
    stepClock(60 * second);
    dev->noteWork(true);
    EXPECT_EQ(dev->miningSince(), first);
    dev->invalidate(); // about to be programmed
    EXPECT_EQ(dev->miningSince(), -1);
    stepClock(30 * second);
    dev->noteWork(true);
    EXPECT_EQ(dev->miningSince(), first + 90);
    dev->close(); // gone from the bus
    EXPECT_EQ(dev->miningSince(), -1);
    EXPECT_EQ(dev->minedMs(), uint64_t(90000 - 30000));
}

TEST_F(VT01DeviceTest, ReportLine)
{
    logHistoryLimit = 60;
    auto b = board(7);
    auto dev = open(*b);
    dev->poll(); // takes the temperature
    // The board has held work for 15 minutes when the line is written: its rates are over whole windows.
    dev->noteWork(true);
    stepClock(int64_t(700) * 1000000000);
    // Shares sent and accepted 200 s and 30 s ago, standing for sha256's hashes at difficulty 2 and 1:
    // 2^48 / 0xFFFF a unit of difficulty.
    const uint64_t one = 4295032833;
    dev->noteFound(2 * one);
    dev->noteAccepted(2 * one);
    stepClock(int64_t(170) * 1000000000);
    dev->noteFound(one);
    dev->noteAccepted(one);
    stepClock(int64_t(30) * 1000000000);
    dev->report();
    ShareStats s = dev->stats();
    EXPECT_EQ(1.0, s.wu1);
    EXPECT_DOUBLE_EQ(0.4, s.wu5);
    auto lines = copyLogHistory(1).entries;
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0].text,
                ::testing::EndsWith(std::string(dev->serial()) +
                                    " Temp: 27.56C  WU: 1/0.4/0.13   Hashrate (I/1/5/15): 0.00h/s / "
                                    "71.58Mh/s / 42.95Mh/s / 14.32Mh/s "));
    EXPECT_DOUBLE_EQ(s.rate1, double(one) / 60);

    configure("\"report_hashrate\":false");
    dev->shareHistory.clear();
    dev->report();
    EXPECT_EQ(0.0, dev->stats().wu1);
    EXPECT_EQ(lines[0].text, copyLogHistory(1).entries[0].text);
}

// ---- the snapshot the reports read ----

// Each operation publishes what it changed. A sequence under lockState publishes once, at its end, so no
// report sees a board half reopened; and a snapshot takes no state lock, so it answers while another
// thread holds it across its transfers.
TEST_F(VT01DeviceTest, SnapshotFollowsEachChangeAndASequenceOnlyAtItsEnd)
{
    auto b = board(7); // sha256
    b->update([](BoardState& s) { s.temperatureWord = 2532u << 4; });
    auto dev = open(*b);
    BoardSnapshot s = dev->snapshot();
    EXPECT_TRUE(s.open && s.configured && s.hasAlgo);
    EXPECT_STREQ(s.algo, "sha256");
    auto pj = poolJob("sha256", 1);
    auto job = deviceJob(*pj);
    dev->sendWork(0, job);
    EXPECT_EQ(dev->snapshot().job, job);
    dev->poll();
    s = dev->snapshot();
    EXPECT_NEAR(36.69, s.temperature, 0.01);
    EXPECT_EQ(s.busy, dev->isBusy(0));
    EXPECT_EQ(s.statusSignature, dev->statusSignature());

    std::future<BoardSnapshot> during;
    {
        auto hold = dev->lockState();
        dev->invalidate();
        during = std::async(std::launch::async, [&] { return dev->snapshot(); });
        EXPECT_EQ(during.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the snapshot waited on the state lock";
    }
    EXPECT_TRUE(during.get().configured) << "the sequence showed half-way";
    s = dev->snapshot();
    EXPECT_FALSE(s.configured);
    EXPECT_EQ(s.algo, nullptr);
    dev->close();
    EXPECT_FALSE(dev->snapshot().open);
}
