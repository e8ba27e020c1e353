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
        {"keccakx", 1, 0},
        {"Keccak", -1, 600000000},
        {"SHA256", -1, 300000000},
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

} // namespace
