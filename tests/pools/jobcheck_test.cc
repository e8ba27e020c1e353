/*
 * Checks that jobDefect names the one field a spoiled mining job gets wrong, and that loginTarget
 * turns a login's hex target into a 64-bit value or refuses it. Each mining case starts from the
 * valid job goodMiningJob builds and changes one thing. The login cases start the output at 7, so
 * a refusal must leave it untouched.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pools/jobcheck.h"

namespace {

// Each field is valid hex of its expected width: 64 hex digits (32 bytes) for prevhash and the
// branch, and 4 bytes for version and nbits. An empty coinbase2 is accepted.
void goodMiningJob(StratumJob& j)
{
    j.algorithm = "sha256";
    j.jobId = "1f";
    j.prevHash = std::string(64, 'a');
    j.coinbase1 = "0100";
    j.coinbase2 = "";
    j.version = "20000000";
    j.nbits = "1d00ffff";
    j.ntime = "5f5e1000";
    j.extranonce1 = "f000000d";
    j.extranonce2Length = 4;
    j.addBranch(std::string(64, '0'));
}

TEST(JobCheck, EveryMalformedFieldIsNamed)
{
    struct Case
    {
        const char* name;
        std::function<void(StratumJob&)> spoil;
        const char* defect;
    } cases[] = {
        {"good", [](StratumJob&) {}, nullptr},
        {"empty id", [](StratumJob& j) { j.jobId = ""; }, "job id"},
        {"short prevhash", [](StratumJob& j) { j.prevHash.pop_back(); }, "prevhash"},
        {"prevhash not hex", [](StratumJob& j) { j.prevHash[3] = 'g'; }, "prevhash"},
        {"version 3 bytes", [](StratumJob& j) { j.version = "200000"; }, "version"},
        {"nbits 5 bytes", [](StratumJob& j) { j.nbits = "1d00ffff00"; }, "nbits"},
        {"ntime odd", [](StratumJob& j) { j.ntime = "5f5e100"; }, "ntime"},
        {"coinbase odd", [](StratumJob& j) { j.coinbase2 = "abc"; }, "coinbase"},
        {"extranonce1 not hex", [](StratumJob& j) { j.extranonce1 = "zz"; }, "extranonce1"},
        {"branch 31 bytes", [](StratumJob& j) { j.addBranch(std::string(62, '1')); }, "merkle branch"},
        {"extranonce2 17", [](StratumJob& j) { j.extranonce2Length = 17; }, "extranonce2 size"},
        {"k12 blob 46",
         [](StratumJob& j) {
             // The k12 cases mark the blob's bounds: 92 hex digits (46 bytes) and 442 (221 bytes)
             // are refused, while 47 and 220 bytes pass.
             j.algorithm = "k12";
             j.blob = std::string(92, '0');
         },
         "blob"},
        {"k12 blob 47",
         [](StratumJob& j) {
             j.algorithm = "k12";
             j.blob = std::string(94, '0');
         },
         nullptr},
        {"k12 blob 220",
         [](StratumJob& j) {
             j.algorithm = "k12";
             j.blob = std::string(440, '0');
         },
         nullptr},
        {"k12 blob 221",
         [](StratumJob& j) {
             j.algorithm = "k12";
             j.blob = std::string(442, '0');
         },
         "blob"},
        {"zp blob 95",
         [](StratumJob& j) {
             // A 95-byte blob lies inside the k12 range yet is refused under zp, so the bounds
             // depend on the algorithm.
             j.algorithm = "zp";
             j.blob = std::string(190, '0');
         },
         "blob"},
    };
    for (const auto& c : cases) {
        StratumJob j;
        goodMiningJob(j);
        c.spoil(j);
        const char* got = jobDefect(j);
        // Mapping null to "none" makes EXPECT_EQ compare texts rather than pointers, and the case
        // name tags a failure.
        EXPECT_EQ(std::string(got ? got : "none"), std::string(c.defect ? c.defect : "none")) << c.name;
    }
}

TEST(JobCheck, LoginTargetsAreWidenedOrRefused)
{
    struct Case
    {
        const char* hex;
        bool ok;
        uint64_t target;
    } cases[] = {
        {"0000000001000000", true, 1ull << 32},  // 8 bytes, little-endian
        {"b88d0600", true, 0x00068db8ull << 32}, // 4 bytes: the high half
        {"ffffffffffffffff", true, ~0ull},
        {"0000000000000000", false, 0}, // zero would divide by zero
        {"00000000", false, 0},
        {"0000000000", false, 0},         // 5 bytes
        {"000000000000000000", false, 0}, // 9 bytes
        {"00000g00", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // Seven is a sentinel, because on refusal t must stay unwritten. The 4-byte case b8 8d 06
        // 00 reads little-endian as 0x00068db8 and lands in the high 32 bits.
        uint64_t t = 7;
        EXPECT_EQ(loginTarget(c.hex, t), c.ok) << c.hex;
        EXPECT_EQ(t, c.ok ? c.target : 7) << c.hex;
    }
}

} // namespace
