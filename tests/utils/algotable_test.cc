#include <gtest/gtest.h>

#include <string>

#include "utils/algotable.h"

namespace {

TEST(AlgoTable, LookupsById)
{
    struct Case
    {
        int id;
        const char* name; // null: no row
        uint64_t rate;
    } cases[] = {
        {1, "keccak", 600000000}, {2, "blakecoin", 1200000000},
        {7, "sha256", 300000000}, {16, "blake2b-tnet", 250000000},
        {19, "sha3d", 140000000}, {0x107, "sha256", 300000000},
        {0, nullptr, 0},          {3, nullptr, 0},
        {5, nullptr, 0},          {20, nullptr, 0},
        {0x100, nullptr, 0},      {-1, nullptr, 0},
    };
    for (const auto& c : cases) {
        const char* name = algoName(c.id);
        EXPECT_EQ(name ? std::string(name) : "(null)", c.name ? c.name : "(null)") << c.id;
        EXPECT_EQ(isKnownAlgo(c.id), c.name != nullptr) << c.id;
        EXPECT_EQ(algoRate(c.id), c.rate) << c.id;
    }
}

TEST(AlgoTable, LookupsByName)
{
    struct Case
    {
        const char* name;
        int id;
        uint64_t rateByName;
    } cases[] = {
        {"keccak", 1, 600000000},
        {"keccakc", 1, 600000000},
        // A name only starting like a real one names no algorithm, and neither does another case.
        {"keccakx", -1, 0},
        {"keccak256", -1, 0},
        {"keccak-256", -1, 0},
        {"keccak ", -1, 0},
        {" keccak", -1, 0},
        {"Keccak", -1, 0},
        {"SHA256", -1, 0},
        {"sha256", 7, 300000000},
        {"sha256t", 10, 180000000},
        {"sha256tx", -1, 0},
        {"sha25", -1, 0},
        {"blake2b-glt", 15, 250000000},
        {"", -1, 0},
        {"k12", 17, 800000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(algoId(c.name), c.id) << c.name;
        EXPECT_EQ(algoRateByName(c.name), c.rateByName) << c.name;
    }
    EXPECT_EQ(algoId(nullptr), -1);
}

TEST(AlgoTable, EveryNameMapsBackToItsRow)
{
    int rows = 0;
    for (const AlgoRow* row = AlgoTable; row->id != 0; ++row, ++rows) {
        EXPECT_EQ(algoId(row->name), row->id) << row->name;
        EXPECT_EQ(algoRateByName(row->name), row->rate) << row->name;
    }
    EXPECT_EQ(rows, 18);
}

// The facts the work builder, the board's result rules and the miner core read: which results are
// hashed again, how the reported nonce maps to the header, and which jobs stay on a board.
TEST(AlgoFacts, PerAlgorithm)
{
    using C = ResultCheck;
    struct Case
    {
        const char* name;
        PayloadLayout layout;
        C check;
        bool reversed;                  // the reported nonce is the header's with its bytes reversed
        bool staysOld, staysNew;        // after a submission, version word 0x0103 / 0x0104
        bool finishedStaysNew;          // when finished, version word 0x0104
    } cases[] = {
        {"tribus", PayloadLayout::Tribus, C::Tribus, false, true, true, true},
        {"blake2b-glt", PayloadLayout::Blake2b, C::Blake2b512, false, false, false, false},
        {"blake2b-tnet", PayloadLayout::Blake2b, C::Blake2b256, false, false, false, false},
        {"k12", PayloadLayout::K12, C::K12, true, true, true, true},
        {"blake2s", PayloadLayout::Blake2s, C::None, false, true, true, true},
        {"sha256csm", PayloadLayout::Sha256, C::None, true, true, true, true},
        {"sha3d", PayloadLayout::Generic, C::None, false, true, true, false},
        {"keccak", PayloadLayout::Generic, C::None, true, false, true, true},
        {"keccakc", PayloadLayout::Generic, C::None, true, false, true, true},
        {"odo", PayloadLayout::Odo, C::None, false, false, false, false},
        {"skein", PayloadLayout::Skein, C::None, true, false, false, false},
        {"myrgr", PayloadLayout::Groestl, C::None, true, false, false, false},
        {"sha256t", PayloadLayout::Sha256, C::None, true, false, false, false},
        {"zp", PayloadLayout::Generic, C::None, true, false, false, false},
        {"Tribus", PayloadLayout::Generic, C::None, true, false, false, false},
    };
    for (const auto& c : cases) {
        const AlgoFacts& f = algoFacts(c.name);
        EXPECT_EQ(f.layout, c.layout) << c.name;
        EXPECT_EQ(f.check, c.check) << c.name;
        EXPECT_EQ(f.nonceReversed, c.reversed) << c.name;
        EXPECT_EQ(staysAfterSubmission(c.name, 0x0103), c.staysOld) << c.name;
        EXPECT_EQ(staysAfterSubmission(c.name, 0x0104), c.staysNew) << c.name;
        EXPECT_EQ(staysWhenFinished(c.name, 0x0104), c.finishedStaysNew) << c.name;
    }
    // A board id reads through its first row; an unknown id gets the facts of an unknown name.
    EXPECT_STREQ(algoFactsById(1).name, "keccak");
    EXPECT_STREQ(algoFactsById(0x10D).name, "tribus");
    EXPECT_EQ(&algoFactsById(3), &algoFacts("no such"));
}

} // namespace
