/*
 * Table-driven tests of the pure VT01 rules. They cover how a progress word reads as busy for each
 * algorithm id, which ids report while running for a given version word, stalled-job timeouts from
 * the board's rate or the algorithm table, the narrow and wide rate clamps, and how many hashes an
 * older board's nonce stands for.
 */
#include <gtest/gtest.h>

#include "devices/vt01rules.h"
#include "utils/algotable.h"

TEST(VT01Rules, ProgressWordReadsAsBusyOrIdle)
{
    struct Case
    {
        uint8_t id;
        uint32_t progress;
        bool busy;
    } cases[] = {
        {13, 0, false},         {13, 0x00001000, true}, {13, 0x0FFFF000, false}, {13, 0x1FFFFABC, false},
        {1, 0x10000000, true},  {19, 0x0FFFEFFF, true}, {12, 0x10000000, true},  {12, 0x0FFFFFFF, false},
        {7, 0x00001000, false}, {7, 0xF0000000, true},  {17, 0x0FFFF000, false}, {200, 0x10000000, true},
    };
    // On a mismatch, each case prints its id and its progress in hex.
    for (const auto& c : cases)
        EXPECT_EQ(c.busy, vt01ProgressBusy(c.id, c.progress)) << int(c.id) << " " << std::hex << c.progress;
}

TEST(VT01Rules, WhichBoardsReportWhileRunning)
{
    // Id 1 depends on the version word: 0x0103 does not report while running, 0x0104 does.
    for (int id : {4, 13, 15, 16, 17, 18, 19})
        EXPECT_TRUE(vt01ReportsWhileRunning(uint8_t(id), 0x0100)) << id;
    for (int id : {2, 6, 7, 8, 9, 10, 11, 12, 14, 20, 31, 40})
        EXPECT_FALSE(vt01ReportsWhileRunning(uint8_t(id), 0x0200)) << id;
    EXPECT_FALSE(vt01ReportsWhileRunning(1, 0x0103));
    EXPECT_TRUE(vt01ReportsWhileRunning(1, 0x0104));
}

TEST(VT01Rules, StalledJobTimeOut)
{
    EXPECT_EQ(14316, vt01JobTimeoutMs(19, 1e9));
    // 2147483647500 / 25000000 = 85899.3, truncated to 85899. The no-rate case below divides the
    // same numerator by the table's rate.
    EXPECT_EQ(85899, vt01JobTimeoutMs(13, 25000000));
    EXPECT_EQ(85899, vt01JobTimeoutMs(13, 25000000.9)); // the rate is truncated first
    // 2147483647500 / 4294967295 is just over 500, so the timeout is 500.
    EXPECT_EQ(500, vt01JobTimeoutMs(7, 4294967295.0));
    // No rate from the board: the algorithm table's.
    EXPECT_EQ(int64_t(2147483647500.0 / double(algoRate(7))), vt01JobTimeoutMs(7, 0));
    EXPECT_EQ(-1, vt01JobTimeoutMs(3, 0)); // no rate anywhere: never stalled
}

TEST(VT01Rules, RateClamps)
{
    const double n = 1e9;
    // The narrow clamp pulls a rate into 0.95–1.05 of nominal, allowing 1% slack. A rate of zero
    // or below gives 0, and a nominal of 0 lets the rate through unchanged.
    double r = vt01NarrowClamp(0.5 * n, n);
    EXPECT_GT(r, 0.95 * n);
    EXPECT_LE(r, 0.95 * n * 1.01);
    r = vt01NarrowClamp(3 * n, n);
    EXPECT_LT(r, 1.05 * n);
    EXPECT_GE(r, 1.05 * n * 0.99);
    EXPECT_EQ(1.0 * n, vt01NarrowClamp(n, n));
    EXPECT_EQ(0.0, vt01NarrowClamp(-5, n));
    EXPECT_EQ(0.0, vt01NarrowClamp(0, n));
    EXPECT_EQ(123.0, vt01NarrowClamp(123, 0));

    // The wide band is 0.8–1.2 of nominal with 10% slack, and a rate of 0 still gives 0.
    r = vt01WideClamp(2 * n, n);
    EXPECT_LT(r, 1.2 * n);
    EXPECT_GE(r, 1.2 * n * 0.9);
    r = vt01WideClamp(0.1 * n, n);
    EXPECT_GT(r, 0.8 * n);
    EXPECT_LE(r, 0.8 * n * 1.1);
    EXPECT_EQ(0.0, vt01WideClamp(0, n)); // would never reach the band
    EXPECT_EQ(7.0, vt01WideClamp(7, 0));
}

TEST(VT01Rules, HashesAnOlderBoardsNonceStandsFor)
{
    struct Case
    {
        uint8_t id;
        uint32_t nonce;
        uint8_t major;
        uint32_t count;
    } cases[] = {
        {12, 0x80000010, 1, 0x10},      {6, 0x10000080, 1, 2 * 0x00000010}, {1, 0x80000010, 1, 0x20},
        {1, 0x80000010, 2, 0x80000010}, {8, 0x78563412, 1, 0x12345678},     {7, 0x78563412, 1, 0x78563412},
    };
    // In these cases id 8 reads the nonce byte-reversed (0x78563412 gives 0x12345678) while id 7
    // keeps it as it is. Id 1 at major version 2 returns the nonce unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(c.count, vt01OlderHashCount(c.id, c.nonce, c.major)) << int(c.id);
}
