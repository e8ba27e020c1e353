/*
 * Tests the work builder, which turns a pool's stratum job into a work unit for a mining board:
 * the built header, the header kept for the result check, the board payload and the share target.
 * Each test fills a StratumJob, calls prepareWork or buildWork, and inspects the returned
 * WorkUnit. The results are checked against a real main-chain block, an independent Python checker
 * fed one line per job, and a JSON-lines file of midstate vectors. prepareWork consumes an
 * extranonce2 from the job's counter, so repeated calls on one job give a sequence of units.
 * buildWork goes further than prepareWork, rewriting some headers and laying out the payload. A
 * refused job yields a null unit and leaves the counter as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "vlib/byteorder.h"
#include "mining/sharescore.h"
#include "mining/workbuilder.h"
#include "utils/difficulty.h"
#include "vlib/json/vtjs.h"
#include "vlib/sha256.h"

namespace {

// Block 100000 of the main chain, as a pool would hand it out: four transactions, so the coinbase
// has two merkle branches. Its extranonce is the two pushes 06 and 02 of the coinbase script.
const char* const block100kCoinbase1 =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff08044c86041b02";
const char* const block100kCoinbase2 =
    "ffffffff0100f2052a010000004341041b0e8c2567c12536aa13357b79a073dc4444acb83c4ec7a0e2f99dd7457516c58172"
    "42da796924ca4e99947d087fedf9ce467cb9f7c6287078f801df276fdf84ac00000000";
const char* const block100kPrev = "000000000002d01c1fccc21636b607dfd930d31d01c3a62104612a1719011250";
// The three non-coinbase transaction ids in display order; fillBlock100k pairs the first with the
// coinbase and hashes the other two together into the second branch.
const char* const block100kTx[] = {"fff2525b8931402dd09222c50775608f75787bd2b87e56995a7bdd30f79702c4",
                                   "6359f0868171b1d194cbee1af2f16ea598ae8fad666d9b012c8ed2b79a236ec4",
                                   "e9a66845e05d5abc0ad04ec80f774a7e585c6e8db975962d069a522137b80c1d"};
const char* const block100kHash = "000000000003ba27aa200b1cecaad478d2b00432346c3f1f3986da1afd33e506";
// The nonce that solves the block's header; the first test writes it into bytes 76..79 of the
// device header.
const uint32_t block100kNonce = 274148111;

ByteArray hex(const char* text)
{
    return ByteArray::fromHex(text);
}

// Double SHA-256, the hash used for the coinbase transaction id and the merkle pairs in a sha256
// job.
ByteArray sha256d(const ByteArray& b)
{
    return b.hash(ByteArray::Sha256).hash(ByteArray::Sha256);
}

// Display order (as block explorers print hashes) to the order the bytes are hashed in.
ByteArray internal(const char* display)
{
    return hex(display).reversed();
}

// Reverses the byte order inside each 4-byte word; a tail of fewer than 4 bytes stays as it is.
// Example: 01020304 05 becomes 04030201 05.
ByteArray swapWords(ByteArray b)
{
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
    return b;
}

// Fills a job that rebuilds block 100000 exactly. With a one-byte extranonce2 and the counter at
// 2, the first unit's extranonce2 is "02", which completes the coinbase script.
void fillBlock100k(StratumJob& job)
{
    job.algorithm = "sha256";
    job.jobId = "100000";
    job.coinbase1 = block100kCoinbase1;
    job.extranonce1 = "06";
    job.extranonce2Length = 1;
    job.extranonce2Counter[0] = 2;
    job.coinbase2 = block100kCoinbase2;
    job.prevHash = swapWords(internal(block100kPrev)).toHex(); // pools send the words swapped
    job.version = "00000001";
    job.nbits = "1b04864c";
    job.ntime = "4d1b2237";
    job.difficulty = 1;
    // With four transactions, the coinbase hash pairs first with the second transaction's id, then
    // with the double hash of the third and fourth ids joined.
    job.addBranch(internal(block100kTx[0]).toHex());
    ByteArray pair = internal(block100kTx[1]);
    pair.append(internal(block100kTx[2]));
    job.addBranch(sha256d(pair).toHex());
}

TEST(WorkBuilder, RealBlockHashesToItsKnownHash)
{
    StratumJob job;
    fillBlock100k(job);
    std::unique_ptr<WorkUnit> w = buildWork(job);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->extranonce2, "02");
    // The rebuilt coinbase must hash to the block's coinbase transaction id, printed in display
    // order.
    EXPECT_EQ(sha256d(buildCoinbase(job, "02")).reversed().toHex(),
              "8c14f0db3df150123e6f3dbbf30f8b955a8249b62ac1d1ff16284aefa3d06d87");

    // The board hashes the word-swapped header; with the block's nonce it is the block itself.
    ByteArray header = w->deviceHeader;
    ASSERT_EQ(header.size(), 80u);
    // The nonce goes in least significant byte first, so hashing the 80 bytes must give the
    // block's own hash.
    for (int i = 0; i < 4; ++i)
        header[76 + i] = uint8_t(block100kNonce >> (8 * i));
    EXPECT_EQ(sha256d(header).reversed().toHex(), block100kHash);

    // The payload's midstate is the real header's first-block state, words 7..0.
    Sha256Context ctx;
    // One SHA-256 compression over the first 64 header bytes gives the state the board resumes
    // from. The payload carries that state at bytes 4..35, last word first, in host byte order.
    sha256Init(&ctx);
    sha256Transform(&ctx, header.data());
    for (int i = 0; i < 8; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, w->payload + 4 + 4 * i, 4);
        EXPECT_EQ(word, ctx.state[7 - i]) << i;
    }
    // The 84-byte sha256 payload is laid out as 4 zero bytes, the 32-byte midstate, the 16 header
    // bytes after the first block (bytes 64..79), and the 32-byte target at offset 52.
    EXPECT_EQ(w->payloadLength, 84);
    EXPECT_EQ(ByteArray(w->payload + 36, w->payload + 52), w->header.mid(64, 16));
}

// Runs the independent checker on the jobs and returns one line per job.
std::vector<std::string> runChecker(const std::string& input)
{
    // Writes the job lines to a file in the build directory and feeds it to the checker's standard
    // input. If popen fails, the empty result makes the caller's size check fail.
    std::string in = std::string(VELTRA_BINARY_DIR) + "/workcheck-in.txt";
    std::ofstream(in) << input;
    std::string cmd = "/usr/bin/python3 " VELTRA_SOURCE_DIR "/tests/mining/workcheck.py < " + in;
    FILE* pipe = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    if (!pipe)
        return lines;
    char buf[4096];
    std::string all;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        all.append(buf, n);
    // A non-zero status means the checker failed or rejected its input, even if it printed some
    // lines.
    EXPECT_EQ(pclose(pipe), 0);
    std::istringstream stream(all);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Random bytes as hex. Callers seed the generator with a constant, so the jobs and the expected
// lines repeat across runs.
std::string randomHex(std::mt19937& rng, size_t bytes)
{
    ByteArray b(bytes, 0);
    for (auto& c : b)
        c = uint8_t(rng());
    return b.toHex();
}

TEST(WorkBuilder, AgreesWithIndependentChecker)
{
    // Every coinbase-hash kind, the two header-swapping algorithms, 0..3 branches, plus the real block.
    const char* algos[] = {"sha256",    "keccak", "sha3d",   "keccakc",
                           "blakecoin", "skein2", "groestl", "tribus"};
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<StratumJob>> jobs;
    std::string input;
    std::vector<std::string> built;
    // Empty fields are sent as "-" so every line keeps the same space-separated columns for the
    // checker.
    auto dash = [](const AString& s) { return s.empty() ? std::string("-") : std::string(s); };
    for (const char* algo : algos) {
        for (int branches = 0; branches <= 3; ++branches) {
            auto job = std::make_unique<StratumJob>();
            job->algorithm = algo;
            // The coinbase length varies with the branch count, so the parts do not always align
            // to the same offsets.
            job->coinbase1 = randomHex(rng, 40 + branches);
            job->coinbase2 = randomHex(rng, 30);
            // Two branches also test an empty extranonce1.
            job->extranonce1 = branches == 2 ? "" : randomHex(rng, 4);
            job->extranonce2Length = branches; // 0..3: includes the empty extranonce2
            job->prevHash = randomHex(rng, 32);
            job->version = randomHex(rng, 4);
            job->nbits = randomHex(rng, 4);
            job->ntime = randomHex(rng, 4);
            job->difficulty = 1;
            for (int b = 0; b < branches; ++b)
                job->addBranch(randomHex(rng, 32));
            jobs.push_back(std::move(job));
        }
    }
    // Eight algorithms with 0..3 branches make 32 random jobs; the real block is appended as the
    // 33rd.
    jobs.push_back(std::make_unique<StratumJob>());
    fillBlock100k(*jobs.back());

    for (auto& job : jobs) {
        std::unique_ptr<WorkUnit> w = prepareWork(*job);
        ASSERT_TRUE(w) << job->algorithm;
        // Column order: algorithm, coinbase1, extranonce1, extranonce2, coinbase2, prevhash,
        // version, nbits, ntime, then each merkle branch.
        input += std::string(job->algorithm) + " " + dash(job->coinbase1) + " " + dash(job->extranonce1) +
                 " " + dash(w->extranonce2) + " " + dash(job->coinbase2) + " " + std::string(job->prevHash) +
                 " " + std::string(job->version) + " " + std::string(job->nbits) + " " +
                 std::string(job->ntime);
        for (const AString& b : job->merkleBranches)
            input += " " + b;
        input += "\n";
        // These two algorithms hold their whole header word-swapped. Swapping it back puts the
        // merkle root at bytes 36..67 as the checker computes it.
        bool swapped = job->algorithm == "blakecoin" || job->algorithm == "skein2";
        ByteArray root = swapped ? swapWords(w->header).mid(36, 32) : w->header.mid(36, 32);
        // Each expected line is the coinbase, the merkle root and the whole header in hex, in the
        // checker's output order.
        built.push_back(buildCoinbase(*job, w->extranonce2).toHex() + " " + root.toHex() + " " +
                        w->header.toHex());
    }
    std::vector<std::string> expected = runChecker(input);
    ASSERT_EQ(expected.size(), built.size());
    for (size_t i = 0; i < built.size(); ++i)
        EXPECT_EQ(built[i], expected[i]) << "job " << i << " (" << jobs[i]->algorithm << ")";
}

TEST(WorkBuilder, ShareTargetFromDifficulty)
{
    struct Case
    {
        double difficulty;
        const char* algo;
        // Targets are printed big-endian for these two algorithms. Difficulty 1 gives ffff at
        // bytes 4..5; difficulty 2 halves it to 7fff8000; 2^32 shifts it four bytes further right.
        const char* bigEndianPrefix; // followed by zeros
    } cases[] = {
        {1, "blakecoin", "00000000ffff0000"},   {2, "blakecoin", "000000007fff8000"},
        {0.5, "blakecoin", "00000001fffe0000"}, {4294967296.0, "blakecoin", "0000000000000000ffff0000"},
        {128, "sha3", "00000000ffff0000"},      {256, "sha3", "000000007fff8000"}, // factor 1/128 too
    };
    for (const auto& c : cases) {
        std::string want = c.bigEndianPrefix;
        // Pads to 64 hex digits, the 32 bytes of a full target.
        want.resize(64, '0');
        EXPECT_EQ(shareTarget(c.difficulty, c.algo).toHex(), want) << c.difficulty << " " << c.algo;
    }
    // Word-swapped algorithms carry the same value with each word reversed.
    EXPECT_EQ(shareTarget(1, "sha256"), swapWords(shareTarget(1, "blakecoin")));
    // keccak scales difficulty by 1/128 and keccakc and groestl by 1/256, so those difficulties
    // meet sha256's difficulty-1 target.
    EXPECT_EQ(shareTarget(128, "keccak"), shareTarget(1, "sha256"));
    EXPECT_EQ(shareTarget(256, "keccakc"), shareTarget(1, "sha256"));
    EXPECT_EQ(shareTarget(256, "groestl"), shareTarget(1, "sha256"));

    // No meaningful target: the easiest one, never an undefined conversion.
    const double hostile[] = {0,
                              -1,
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(),
                              1e-30,
                              std::numeric_limits<double>::denorm_min()};
    // Zero, negative, infinite, NaN and vanishingly small difficulties all give the all-ones
    // target rather than a conversion of an out-of-range double.
    for (double d : hostile)
        EXPECT_EQ(shareTarget(d, "sha256").toHex(), std::string(64, 'f')) << d;
    // A huge but finite difficulty is simply the hardest target the scaling allows.
    EXPECT_EQ(shareTarget(1e300, "sha256").toHex(), std::string(64, '0'));
}

// The hashes a share stands for are the ones its target leaves: 2^256 over the target the boards get.
// One table of target factors serves both, so the rates the shares prove follow the targets mined at.
TEST(WorkBuilder, AShareStandsForTheHashesItsTargetTakes)
{
    // For each algorithm and difficulty, reads the target as a big-endian number and checks that
    // 2^256 divided by it matches difficulty times hashesPerDifficulty. Example: blakecoin at
    // difficulty 1 has target ffff·2^208, which gives 2^48/65535, about 4295032833 hashes.
    for (const char* algo : {"blakecoin", "sha256", "blake2s", "sha3", "keccak", "keccakc", "groestl"}) {
        for (double difficulty : {1.0, 1.0 / 4096, 300.0}) {
            ByteArray target = shareTarget(difficulty, algo);
            // Every algorithm here except blakecoin and sha3 holds its target word-swapped, so the
            // words are reversed back before reading the number.
            if (std::string(algo) != "blakecoin" && std::string(algo) != "sha3")
                target = swapWords(target);
            long double value = 0;
            for (uint8_t byte : target)
                value = value * 256 + byte;
            const long double hashes = std::ldexp(1.0L, 256) / value;
            EXPECT_NEAR(double(hashes / (difficulty * hashesPerDifficulty(algo))), 1.0, 1e-6)
                << algo << " at " << difficulty;
            // shareHashes must give the same count, rounded to the nearest integer.
            EXPECT_EQ(shareHashes(algo, difficulty), uint64_t(std::llround(double(hashes)))) << algo;
        }
    }
    // "k12": the pool's threshold t lets one hash in 2^64 / t pass; its difficulty is 2^64 / t / 10^6.
    EXPECT_EQ(shareHashes("k12", 18446744073709.551616 / double(uint64_t(1) << 60)), 16u);
    // A pool's difficulty is outside input.
    for (double hostile : {-1.0, 0.0, std::numeric_limits<double>::quiet_NaN(), -double(INFINITY)})
        EXPECT_EQ(shareHashes("sha256", hostile), 0u) << hostile;
    // An infinite difficulty saturates at the largest count instead of converting infinity to an
    // integer.
    EXPECT_EQ(shareHashes("sha256", INFINITY), UINT64_MAX);
}

// The counter is a 16-byte little-endian number. Each unit takes its current value, shown most
// significant byte first over extranonce2Length bytes, and then the counter is incremented.
TEST(WorkBuilder, Extranonce2SequenceWidthAndWrap)
{
    StratumJob job;
    fillBlock100k(job);
    job.extranonce2Length = 4;
    job.extranonce2Counter[0] = 1;
    for (const char* want : {"00000001", "00000002", "00000003"})
        EXPECT_EQ(prepareWork(job)->extranonce2, want);

    std::fill(job.extranonce2Counter, job.extranonce2Counter + 4, 0xFF);
    EXPECT_EQ(prepareWork(job)->extranonce2, "ffffffff");
    // The counter now holds 2^32. Its low four bytes are printed, and the carry stays in byte 4
    // instead of being lost.
    EXPECT_EQ(prepareWork(job)->extranonce2, "00000000"); // the carry ran into byte 4
    EXPECT_EQ(job.extranonce2Counter[4], 1);

    job.extranonce2Length = 16; // the whole counter: wraps to zero
    std::fill(job.extranonce2Counter, job.extranonce2Counter + 16, 0xFF);
    EXPECT_EQ(prepareWork(job)->extranonce2, std::string(32, 'f'));
    EXPECT_EQ(prepareWork(job)->extranonce2, std::string(32, '0'));

    job.extranonce2Length = 0;
    // A zero length gives an empty extranonce2 but still yields a unit.
    EXPECT_EQ(prepareWork(job)->extranonce2, "");

    job.algorithm = "sha3"; // all units of a "sha3" job share one extranonce2
    job.extranonce2Length = 2;
    std::fill(job.extranonce2Counter, job.extranonce2Counter + 16, 0);
    job.extranonce2Counter[0] = 5;
    EXPECT_EQ(prepareWork(job)->extranonce2, "0005");
    // The same value twice shows that a "sha3" job does not advance its counter.
    EXPECT_EQ(prepareWork(job)->extranonce2, "0005");
}

// A minimal valid job with no extranonces and no branches. It returns the job so it can be passed
// straight to buildWork.
StratumJob& plainJob(StratumJob& job, const char* algo)
{
    job.algorithm = algo;
    job.coinbase1 = "01";
    job.coinbase2 = "02";
    job.prevHash = std::string(64, 'a');
    job.version = "20000000";
    job.nbits = "1d00ffff";
    job.ntime = "5f5e1000";
    job.difficulty = 1;
    return job;
}

TEST(WorkBuilder, PayloadLengthAndLayoutPerAlgorithm)
{
    struct Case
    {
        const char* algo;
        int length;
        int targetAt;        // where the target starts, -1 when checked separately
        // A size of 0 means no header is kept: groestl, myrgr and odo keep nothing to check
        // results against.
        size_t deviceHeader; // bytes kept for the result check
    } cases[] = {
        {"sha256", 84, 52, 80},     {"sha256t", 84, 52, 80},      {"sha256q", 84, 52, 80},
        {"blockstamp", 84, 52, 80}, {"sha256csm", 84, 52, 80},    {"blakecoin", 116, 84, 80},
        {"blake2s", 116, 84, 80},   {"blake2b-glt", 116, 84, 80}, {"blake2b-tnet", 116, 84, 80},
        {"skein", 124, -1, 80},     {"skein2", 124, -1, 80},      {"groestl", 116, 84, 0},
        {"myrgr", 116, 84, 0},      {"odo", 112, 80, 0},          {"tribus", 180, 148, 80},
        {"keccak", 116, 84, 80},    {"keccakc", 116, 84, 80},     {"sha3d", 116, 84, 80},
        {"sha3", 116, 84, 80},
    };
    for (const auto& c : cases) {
        StratumJob job;
        std::unique_ptr<WorkUnit> w = buildWork(plainJob(job, c.algo));
        ASSERT_TRUE(w) << c.algo;
        EXPECT_EQ(w->payloadLength, c.length) << c.algo;
        EXPECT_EQ(ByteArray(w->payload, w->payload + 4), ByteArray(4, 0)) << c.algo;
        // The payload buffer is 256 bytes; everything past the algorithm's length must stay zero,
        // and so must its first four bytes.
        EXPECT_TRUE(std::all_of(w->payload + c.length, w->payload + 256, [](uint8_t b) { return b == 0; }))
            << c.algo;
        if (c.targetAt >= 0) {
            EXPECT_EQ(ByteArray(w->payload + c.targetAt, w->payload + c.targetAt + 32), w->target) << c.algo;
        }
        EXPECT_EQ(w->deviceHeader.size(), c.deviceHeader) << c.algo;
    }

    StratumJob skein, skein2;
    std::unique_ptr<WorkUnit> a = buildWork(plainJob(skein, "skein"));
    std::unique_ptr<WorkUnit> b = buildWork(plainJob(skein2, "skein2"));
    // skein and skein2 put the target at bytes 92..123 in the other word order from shareTarget.
    // For skein2 that is the same bytes as sha256's difficulty-1 target.
    EXPECT_EQ(ByteArray(a->payload + 92, a->payload + 124), swapWords(shareTarget(1, "skein")));
    EXPECT_EQ(ByteArray(b->payload + 92, b->payload + 124), swapWords(shareTarget(1, "skein2")));
    EXPECT_EQ(ByteArray(b->payload + 92, b->payload + 124), shareTarget(1, "sha256"));

    // The generic layout: four zero bytes, the header as built, then the target; the nonce stays zero.
    StratumJob groestl;
    std::unique_ptr<WorkUnit> g = buildWork(plainJob(groestl, "groestl"));
    EXPECT_EQ(ByteArray(g->payload + 4, g->payload + 84), g->header);
    // Payload bytes 80..83 are header bytes 76..79, the nonce word, which the built header leaves
    // zero.
    EXPECT_EQ(ByteArray(g->payload + 80, g->payload + 84), ByteArray(4, 0));

    // "blake2b-glt" rewrites its own header: words 0..18 reversed, the last word as it was.
    StratumJob glt, ref;
    // prepareWork gives the header before the blake2b-glt rewrite; buildWork on a twin job gives
    // it after, so the two can be compared.
    ByteArray asBuilt = prepareWork(plainJob(ref, "blake2b-glt"))->header;
    std::unique_ptr<WorkUnit> l = buildWork(plainJob(glt, "blake2b-glt"));
    EXPECT_EQ(l->header.left(76), swapWords(asBuilt.left(76)));
    EXPECT_EQ(l->header.mid(76, 4), asBuilt.mid(76, 4));
    EXPECT_EQ(l->deviceHeader, swapWords(asBuilt));

    // "odo" sends no nonce word.
    StratumJob odo;
    std::unique_ptr<WorkUnit> o = buildWork(plainJob(odo, "odo"));
    // odo's payload is 4 zero bytes, the first 76 header bytes and the target at offset 80, which
    // makes 112 bytes.
    EXPECT_EQ(ByteArray(o->payload + 4, o->payload + 80), o->header.left(76));
}

// Reads a payload word in host byte order; payloadWordBE below reads it big-endian.
uint32_t payloadWord(const WorkUnit& w, int offset)
{
    uint32_t v = 0;
    std::memcpy(&v, w.payload + offset, 4);
    return v;
}

uint32_t payloadWordBE(const WorkUnit& w, int offset)
{
    return byteorder::load32be(w.payload + offset);
}

// Lays out the payload of a unit whose header is exactly the given bytes.
std::unique_ptr<WorkUnit> payloadFor(const char* algo, const ByteArray& header)
{
    auto w = std::make_unique<WorkUnit>();
    StratumJob job;
    w->algo = algo;
    w->header = header;
    w->target = shareTarget(1, algo);
    fillPayload(*w, job);
    return w;
}

// The vector file holds state words as decimal text, so a 64-bit skein word is not limited by the
// precision of a JSON number.
uint64_t word64(const vtjs::value& v)
{
    return std::stoull(v.asString());
}

TEST(WorkBuilder, MidstatesInPayloadsMatchVectors)
{
    // Each line is an object with a "header" in hex and, under "state", one array of first-block
    // state words per hash function.
    std::ifstream in(VELTRA_TEST_DATA_DIR "/vectors/midstates.jsonl");
    ASSERT_TRUE(in) << "missing midstates.jsonl";
    int headers = 0;
    for (std::string line; std::getline(in, line); ++headers) {
        vtjs::value v = vtjs::parse(line);
        ByteArray h = ByteArray::fromHex(v["header"].asString());
        const vtjs::value& st = v["state"];
        SCOPED_TRACE("header " + std::to_string(headers));

        // sha256 words appear last first. blake256r8 words appear in order, read big-endian.
        // blake2s and tribus are given the word-swapped header.
        auto sha = payloadFor("sha256", h); // the board hashes the swapped header
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(payloadWord(*sha, 4 + 4 * i), word64(st["sha256_wordswapped"].asArray().at(7 - i)));

        auto blake = payloadFor("blakecoin", h);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(payloadWordBE(*blake, 4 + 4 * i), word64(st["blake256r8"].asArray().at(i)));

        auto b2s = payloadFor("blake2s", swapWords(h));
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(payloadWord(*b2s, 4 + 4 * i), word64(st["blake2s"].asArray().at(i)));

        auto skein = payloadFor("skein", h);
        // Each of the nine 64-bit skein words fills two payload words, high half first.
        for (int i = 0; i < 9; ++i) {
            uint64_t want = word64(st["skein512"].asArray().at(i));
            EXPECT_EQ(payloadWord(*skein, 4 + 8 * i), uint32_t(want >> 32));
            EXPECT_EQ(payloadWord(*skein, 8 + 8 * i), uint32_t(want));
        }

        auto jh = payloadFor("tribus", swapWords(h));
        // Exchanging each index with its neighbour (i ^ 1) matches the JH state stored as 64-bit
        // words with their 32-bit halves reversed.
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ(payloadWord(*jh, 4 + 4 * i), word64(st["jh512"].asArray().at(i ^ 1)));
    }
    // The vector file must yield exactly 40 headers, so a truncated file fails.
    EXPECT_EQ(headers, 40);
}

TEST(WorkBuilder, K12NonceBaseSteps)
{
    StratumJob job;
    job.algorithm = "k12";
    job.sessionId = "sess";
    // 152 hex digits give a 76-byte blob, which becomes the device header.
    job.blob = std::string(152, '1'); // 76 bytes
    job.extranonce2Length = 4;
    std::fill(job.extranonce2Counter, job.extranonce2Counter + 16, 0);
    job.target64 = 0x0123456789abcdefull;
    job.difficulty = 1;

    // Each k12 unit takes the job's nonceBase and advances it by 2^32. The base goes into device
    // header bytes 39..46 least significant byte first and into words 0..1 as low word then high
    // word; words 2..3 hold target64 the same way.
    std::unique_ptr<WorkUnit> first = buildWork(job);
    std::unique_ptr<WorkUnit> second = buildWork(job);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->payloadLength, 112);
    EXPECT_EQ(first->sessionId, "sess");
    EXPECT_EQ(first->deviceHeader.mid(39, 8).toHex(), "0000000000000000");
    EXPECT_EQ(second->deviceHeader.mid(39, 8).toHex(), "0000000001000000");
    const uint32_t wantFirst[4] = {0, 0, 0x89abcdef, 0x01234567};
    const uint32_t wantSecond[4] = {0, 1, 0x89abcdef, 0x01234567};
    EXPECT_TRUE(std::equal(first->words, first->words + 4, wantFirst));
    EXPECT_TRUE(std::equal(second->words, second->words + 4, wantSecond));
    EXPECT_EQ(job.nonceBase, 2ull << 32);

    // Payload: the blob, target64 little-endian and 24 bytes of 0xFF, every word of 4..91 reversed.
    ByteArray expect = first->deviceHeader;
    for (int i = 0; i < 8; ++i)
        expect.push_back(uint8_t(job.target64 >> (8 * i)));
    expect.append(ByteArray(24, 0xFF));
    // Of the 108 bytes after the 4 leading zeros, the first 88 (payload bytes 4..91) are
    // word-swapped and the 0xFF tail is not; 4 + 108 = 112.
    expect = swapWords(expect.left(88)).append(expect.mid(88));
    EXPECT_EQ(ByteArray(first->payload + 4, first->payload + 112), expect);
}

TEST(WorkBuilder, HostileJobsAreRefused)
{
    struct Case
    {
        const char* what;
        void (*spoil)(StratumJob&);
    } cases[] = {
        {"short prevhash", [](StratumJob& j) { j.prevHash = "abcd"; }},
        {"long prevhash", [](StratumJob& j) { j.prevHash = std::string(66, 'a'); }},
        {"odd prevhash", [](StratumJob& j) { j.prevHash = std::string(63, 'a'); }},
        {"non-hex version", [](StratumJob& j) { j.version = "2000000g"; }},
        {"short nbits", [](StratumJob& j) { j.nbits = "1d00ff"; }},
        {"long ntime", [](StratumJob& j) { j.ntime = "5f5e100000"; }},
        {"empty ntime", [](StratumJob& j) { j.ntime = ""; }},
        {"odd coinbase1", [](StratumJob& j) { j.coinbase1 = "012"; }},
        {"non-hex coinbase2", [](StratumJob& j) { j.coinbase2 = "zz"; }},
        {"non-hex extranonce1", [](StratumJob& j) { j.extranonce1 = "0x"; }},
        {"short branch", [](StratumJob& j) { j.addBranch("00"); }},
        {"non-hex branch", [](StratumJob& j) { j.addBranch(std::string(64, 'x')); }},
        {"extranonce2 size 17", [](StratumJob& j) { j.extranonce2Length = 17; }},
        {"negative extranonce2 size", [](StratumJob& j) { j.extranonce2Length = -1; }},
        {"k12 short blob", [](StratumJob& j) { j.algorithm = "k12", j.blob = std::string(92, '0'); }},
        {"k12 long blob", [](StratumJob& j) { j.algorithm = "k12", j.blob = std::string(442, '0'); }},
        {"k12 odd blob", [](StratumJob& j) { j.algorithm = "k12", j.blob = std::string(101, '0'); }},
        {"zp short blob", [](StratumJob& j) { j.algorithm = "zp", j.blob = std::string(160, '0'); }},
        {"zp long blob", [](StratumJob& j) { j.algorithm = "zp", j.blob = std::string(442, '0'); }},
    };
    // Each case spoils one field of a valid sha256 job. buildWork must refuse it without consuming
    // an extranonce2 from the counter.
    for (const auto& c : cases) {
        StratumJob job;
        plainJob(job, "sha256");
        c.spoil(job);
        uint8_t counter[16];
        std::memcpy(counter, job.extranonce2Counter, 16);
        EXPECT_EQ(buildWork(job), nullptr) << c.what;
        EXPECT_EQ(std::memcmp(counter, job.extranonce2Counter, 16), 0) << c.what;
    }

    // The largest blobs that fit fill the payload exactly.
    StratumJob k12;
    k12.algorithm = "k12";
    // 440 hex digits give a 220-byte blob, and 4 + 220 + 8 + 24 = 256 fills the payload buffer
    // exactly.
    k12.blob = std::string(440, '0');
    std::unique_ptr<WorkUnit> w = buildWork(k12);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->payloadLength, 256);
}

// A job whose coinbase parts and extranonces are all empty still gets its whole merkle root: the
// header keeps 80 bytes, with the root of SHA-256 (or SHA-256d) of nothing in bytes 36..67.
TEST(WorkBuilder, EmptyCoinbaseStillGivesAWholeHeader)
{
    // SHA-256 of the empty input, and its hash again. sha256 takes the double hash of the
    // coinbase, while blakecoin and keccak take the single hash.
    const ByteArray once = hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const ByteArray twice = sha256(once.data(), once.size());
    struct Case
    {
        const char* algo;
        const ByteArray& root;
    } cases[] = {{"sha256", twice}, {"blakecoin", once}, {"keccak", once}};
    for (const auto& c : cases) {
        StratumJob job;
        plainJob(job, c.algo);
        job.coinbase1.clear();
        job.coinbase2.clear();
        job.extranonce2Length = 0;
        // extranonce2Size is cleared as well, so no field adds coinbase bytes.
        job.extranonce2Size = 0;
        std::unique_ptr<WorkUnit> w = buildWork(job);
        ASSERT_TRUE(w) << c.algo;
        ASSERT_EQ(w->header.size(), 80u) << c.algo;
        bool swapped = std::string(c.algo) == "blakecoin"; // its whole header goes out word-swapped
        ByteArray root = swapped ? swapWords(w->header).mid(36, 32) : w->header.mid(36, 32);
        // The stored root is the hash with each 4-byte word reversed.
        EXPECT_EQ(root.toHex(), swapWords(c.root).toHex()) << c.algo; // the root lies word-swapped
    }
}

TEST(WorkBuilder, NtimeParsing)
{
    struct Case
    {
        const char* text;
        uint32_t want;
    } cases[] = {{"", 0},
                 {"7fffffff", 0x7fffffff},
                 {"80000000", 0x80000000},
                 {"ffffffff", 0xffffffff},
                 {"100000000", 0},
                 {"zz", 0},
                 {"1a2bq", 0x1a2b},
                 {"  0x5f5e1000", 0x5f5e1000},
                 {"+10", 0x10},
                 {"-1", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(parseNtime(c.text), c.want) << '"' << c.text << '"';
}

} // namespace
