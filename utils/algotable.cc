/*
 * Maps mining algorithms between board ids, names and nominal board rates, and gives each name the
 * payload layout, result check, nonce byte order and flexibility the work builder and board use.
 * Id lookups go through rowOf, which scans AlgoTable up to its id-0 end row; name lookups compare
 * exact bytes with strcmp. algoFactsById turns an id into a name first and then takes the facts of
 * that name. The two "stays" queries both resolve a name to its Flexibility and differ only in the
 * finished flag they pass to flexibleOn.
 */
#include "utils/algotable.h"

#include <cstring>

const AlgoRow AlgoTable[19] = {
    {1, "keccak", 600000000},
    {1, "keccakc", 600000000},
    {2, "blakecoin", 1200000000},
    {4, "blake2s", 1200000000},
    {6, "skein2", 44000000},
    {7, "sha256", 300000000},
    {8, "groestl", 32000000},
    {9, "myrgr", 32000000},
    {10, "sha256t", 180000000},
    {11, "sha256q", 150000000},
    {12, "odo", 50000000},
    {13, "tribus", 25000000},
    {14, "blockstamp", 300000000},
    {15, "blake2b-glt", 250000000},
    {16, "blake2b-tnet", 250000000},
    {17, "k12", 800000000},
    {18, "sha256csm", 140000000},
    {19, "sha3d", 140000000},
    {0, "", 0},
};

// The first row with the id's low byte, or null.
static const AlgoRow* rowOf(int id)
{
    // Only the low byte of id counts, so 257 finds id 1 ("keccak"); id 0 never matches because the
    // end row stops the loop first.
    for (const AlgoRow* row = AlgoTable; row->id != 0; ++row)
        if (row->id == uint8_t(id))
            return row;
    return nullptr;
}

const char* algoName(int id)
{
    const AlgoRow* row = rowOf(id);
    // For id 1 this gives "keccak", never "keccakc", because the first row with that id wins.
    return row ? row->name : nullptr;
}

int algoId(const char* name)
{
    if (!name)
        return -1;
    // Duplicate ids do not matter here: "keccakc" still returns 1.
    for (const AlgoRow* row = AlgoTable; row->id != 0; ++row)
        if (std::strcmp(name, row->name) == 0)
            return row->id;
    return -1;
}

bool isKnownAlgo(int id)
{
    return rowOf(id) != nullptr;
}

uint64_t algoRate(int id)
{
    const AlgoRow* row = rowOf(id);
    return row ? row->rate : 0;
}

uint64_t algoRateByName(const AString& name)
{
    const int id = algoId(name.c_str());
    // For example, "sha256t" gives id 10 and a rate of 180000000; an unknown name gives -1 and so
    // a rate of 0.
    return id < 0 ? 0 : algoRate(id);
}

namespace {

using L = PayloadLayout;
using C = ResultCheck;
using F = Flexibility;

// Names in the work builder's dispatch order; the first match wins.
const AlgoFacts FactsTable[] = {
    {"k12", L::K12, C::K12, true, F::Always},
    {"blakecoin", L::Blake256, C::None, true, F::Never},
    {"blake2s", L::Blake2s, C::None, false, F::Always},
    {"blake2b-glt", L::Blake2b, C::Blake2b512, false, F::Never},
    {"blake2b-tnet", L::Blake2b, C::Blake2b256, false, F::Never},
    {"skein2", L::Skein, C::None, true, F::Never},
    {"skein", L::Skein, C::None, true, F::Never},
    {"sha256", L::Sha256, C::None, true, F::Never},
    {"sha256t", L::Sha256, C::None, true, F::Never},
    {"sha256q", L::Sha256, C::None, true, F::Never},
    {"blockstamp", L::Sha256, C::None, true, F::Never},
    {"sha256csm", L::Sha256, C::None, true, F::Always},
    {"groestl", L::Groestl, C::None, true, F::Never},
    {"myrgr", L::Groestl, C::None, true, F::Never},
    {"odo", L::Odo, C::None, false, F::Never},
    {"tribus", L::Tribus, C::Tribus, false, F::Always},
    {"keccak", L::Generic, C::None, true, F::NewFirmware},
    {"keccakc", L::Generic, C::None, true, F::NewFirmware},
    {"sha3d", L::Generic, C::None, false, F::AfterSubmission},
};

// Used for any name not in FactsTable, including the empty name; "skein" has facts but no
// AlgoTable row, so algoFactsById never reaches it.
const AlgoFacts OtherFacts = {"", L::Generic, C::None, true, F::Never};

// Newest version word of the older "keccak" images, which report one nonce when they finish.
constexpr uint16_t OLDER_KECCAK_FIRMWARE = 0x0103;

// finished is true only for staysWhenFinished; AfterSubmission jobs therefore stay after a
// submission but not once finished. For NewFirmware, a version word of 0x0104 gives true and
// 0x0103 gives false.
bool flexibleOn(Flexibility flex, uint16_t versionWord, bool finished)
{
    switch (flex) {
    case F::Always:
        return true;
    case F::AfterSubmission:
        return !finished;
    case F::NewFirmware:
        return versionWord > OLDER_KECCAK_FIRMWARE;
    case F::Never:
        break;
    }
    return false;
}

} // namespace

const AlgoFacts& algoFacts(const AString& name)
{
    for (const AlgoFacts& f : FactsTable)
        if (name == f.name)
            return f;
    return OtherFacts;
}

const AlgoFacts& algoFactsById(int id)
{
    const char* name = algoName(id);
    // An unknown id skips the name search and gives the generic facts directly.
    return name ? algoFacts(name) : OtherFacts;
}

bool staysAfterSubmission(const AString& name, uint16_t versionWord)
{
    return flexibleOn(algoFacts(name).flex, versionWord, false);
}

bool staysWhenFinished(const AString& name, uint16_t versionWord)
{
    return flexibleOn(algoFacts(name).flex, versionWord, true);
}
