// The share score of the "found solution" line, against difficulties worked out independently.
#include <gtest/gtest.h>

#include "devices/devicejob.h"
#include "mining/sharescore.h"
#include "vlib/bytearray.h"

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
