// The share score of the "found solution" line, against difficulties worked out independently.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "devices/devicejob.h"
#include "mining/sharescore.h"
#include "tests/support/proc.h"
#include "vlib/bytearray.h"
#include "vlib/byteorder.h"

namespace {

// Block 100000 of the main chain: its header with the nonce in place, and that nonce.
const char* BLOCK_100000 =
    "0100000050120119172a610421a6c3011dd330d9df07b63616c2cc1f1cd00200000000006657a9252aacd5c0b29409"
    "96ecff952228c3067cc38d4885efb5a4ac4247e9f337221b4d4c86041b0f2b5710";

TEST(ShareScore, Sha256MatchesThePoolsReckoningForSharesOfDifficultyOneAndAbove)
{
    DeviceJob job;
    job.header = ByteArray::fromHex(BLOCK_100000);
    job.nonce = 0x10572B0F; // the header's nonce word, little-endian at bytes 76..79
    // hashlib: DIFF1 / the block hash read little-endian = 17583.056276...
    EXPECT_NEAR(17583.0563, shareDifficulty("sha256", job, 1), 0.001);
    job.nonce += 1; // the nonce goes into the header: another hash, another score
    EXPECT_LT(shareDifficulty("sha256", job, 1), 1);
}

// The test pool's own reckoning (its Python hashes, target multipliers and DIFF1) of "ALGO:HEADER" pairs,
// one difficulty a line.
std::vector<double> poolReckoning(const std::vector<std::string>& shares)
{
    std::string command =
        "/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" VELTRA_SOURCE_DIR
        "/tests/peers\"); import testpool as t; from fractions import Fraction\n"
        "for arg in sys.argv[1:]:\n"
        "    algo, header = arg.split(\":\")\n"
        "    a = t.ALGORITHMS[algo]\n"
        "    print(float(Fraction(t.DIFF1 * a.multiplier, a.value(bytes.fromhex(header)))))'";
    for (const auto& s : shares)
        command += " " + s;
    std::istringstream out(commandOutput(command));
    std::vector<double> found;
    for (double d; out >> d;)
        found.push_back(d);
    return found;
}

// Each rule's score against the test pool's, on the block's header with nonces whose hash has 16
// leading zero bits for that algorithm (the shares a board hands on; a score reads no higher bits).
TEST(ShareScore, EveryRuleMatchesTheTestPoolsReckoning)
{
    struct Case
    {
        const char* algorithm;
        std::vector<uint32_t> nonces;
    } cases[] = {
        {"keccak", {0x00005C8C, 0x0000DA2A}},    {"keccakc", {0x00005C8C, 0x0000DA2A}},
        {"sha3d", {0x000012B4, 0x00012AE5}},     {"sha256t", {0x00036E8D, 0x0006585B}},
        {"sha256csm", {0x00007062, 0x0001B768}}, {"blake2s", {0x00000396, 0x00017651}},
        {"tribus", {0x000029BC, 0x000145C8}},
    };
    std::vector<std::string> shares;
    std::vector<double> ours;
    for (const auto& [algorithm, nonces] : cases) {
        for (uint32_t nonce : nonces) {
            DeviceJob job;
            job.header = ByteArray::fromHex(BLOCK_100000);
            job.nonce = nonce;
            // In place as the board's result check leaves it (the "sha256csm" rule relies on that).
            byteorder::store32le(job.header.data() + 76, nonce);
            shares.push_back(std::string(algorithm) + ":" + job.header.toHex());
            ours.push_back(shareDifficulty(algorithm, job, -1));
        }
    }
    const std::vector<double> reference = poolReckoning(shares);
    ASSERT_EQ(reference.size(), shares.size()) << "the test pool's hashes did not answer";
    for (size_t i = 0; i < shares.size(); ++i)
        EXPECT_NEAR(ours[i], reference[i], reference[i] * 1e-9) << shares[i];
}

TEST(ShareScore, AlgorithmsWithoutARuleAndShortHeadersScoreThePoolDifficulty)
{
    DeviceJob job;
    job.header = ByteArray::fromHex(BLOCK_100000);
    EXPECT_EQ(3.5, shareDifficulty("blakecoin", job, 3.5));
    job.header.resize(40);
    EXPECT_EQ(2.0, shareDifficulty("sha256", job, 2.0));
    EXPECT_EQ(2.0, shareDifficulty("tribus", job, 2.0));
    EXPECT_EQ(2000000.0, recordedPoolDifficulty("k12", 2.0));
    EXPECT_EQ(2.0, recordedPoolDifficulty("sha256", 2.0));
    // "k12" scores the hash its result check computed; none (or a short one) scores 0.
    EXPECT_EQ(0.0, shareDifficulty("k12", job, 2.0));
    job.resultHex = std::string(44, '0') + "0100000000000000" + "0000";
    EXPECT_NEAR(281470681743360.0 * 1e10, shareDifficulty("k12", job, 2.0), 1e12);
}

} // namespace
