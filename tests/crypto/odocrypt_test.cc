/*
 * Tests the OdoCrypt cipher: decryption inverts encryption over edge and random keys, and key
 * derivation gives distinct rotations in 1..63 with an odd sum and key-dependent objects. preMix
 * must undo itself, and the cipher must agree with a separate Python implementation. For that last
 * check, the cases are written to a temporary file, the script reads it through a pipe while the
 * C++ results are computed, and each script output line is matched to the case at the same index.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crypto/odocrypt.h"
#include "katfile.h"

namespace {

using Block = std::array<uint8_t, OdoCrypt::kBlockBytes>;

Block randomBlock(std::mt19937& rng)
{
    Block b;
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

TEST(OdoCrypt, DecryptUndoesEncrypt)
{
    std::mt19937 rng(84);
    // Zero, all ones, one, the lone sign bit and three random keys.
    const uint32_t keys[] = {0, 0xFFFFFFFF, 1, 0x80000000, uint32_t(rng()), uint32_t(rng()), uint32_t(rng())};
    for (uint32_t key : keys) {
        auto cipher = std::make_unique<OdoCrypt>(key);
        for (const Block& plain : {Block{}, randomBlock(rng)}) {
            Block enc, dec;
            cipher->encrypt(enc.data(), plain.data());
            cipher->decrypt(dec.data(), enc.data());
            EXPECT_EQ(toHex(dec.data(), dec.size()), toHex(plain.data(), plain.size())) << "key " << key;
            // Encryption must change every plaintext tried, the all-zero block included.
            EXPECT_NE(enc, plain);
        }
    }
}

TEST(OdoCrypt, KeyDerivation)
{
    for (uint32_t key = 0; key < 300; key++) {
        // An odd multiplier is a bijection mod 2^32, so the 300 counters give 300 distinct keys
        // spread over the whole range.
        auto c = std::make_unique<OdoCrypt>(key * 0x9E3779B9u);
        const int32_t* r = c->rotations();
        // The set keeps each value once, so its size equals kRotationCount only when no two
        // rotations repeat; begin and rbegin give the minimum and maximum.
        std::set<int32_t> distinct(r, r + OdoCrypt::kRotationCount);
        EXPECT_EQ(distinct.size(), size_t(OdoCrypt::kRotationCount)) << key;
        EXPECT_GE(*distinct.begin(), 1);
        EXPECT_LE(*distinct.rbegin(), 63);
        int sum = 0;
        for (int i = 0; i < OdoCrypt::kRotationCount; i++)
            sum += r[i];
        EXPECT_EQ(sum % 2, 1) << key;
    }
    auto a = std::make_unique<OdoCrypt>(12345), b = std::make_unique<OdoCrypt>(12345),
         c = std::make_unique<OdoCrypt>(12346);
    // Equal keys must give equal objects, and keys one apart must not.
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *c);

    // An all-zero block still gives a ciphertext that depends on the key.
    const Block zero{};
    Block ea, ec;
    a->encrypt(ea.data(), zero.data());
    c->encrypt(ec.data(), zero.data());
    EXPECT_NE(ea, zero);
    EXPECT_NE(ea, ec);
}

TEST(OdoCrypt, PreMixIsItsOwnInverse)
{
    // The values include a word with its whole high half set and one with both end bits set, so
    // mixing across word halves shows.
    OdoCrypt::State s = {1, 2, 3, 0xFFFFFFFF00000000ULL, 5, 6, 7, 8, 9, 0x8000000000000001ULL};
    OdoCrypt::State t;
    memcpy(t, s, sizeof s);
    OdoCrypt::preMix(t);
    EXPECT_NE(memcmp(s, t, sizeof s), 0);
    OdoCrypt::preMix(t);
    // Two applications must restore s exactly.
    EXPECT_EQ(memcmp(s, t, sizeof s), 0);
}

} // namespace

namespace {

// Cases for the second implementation written separately in Python (odocrypt_indep.py).

struct Case
{
    const char* op;
    uint32_t key;
    Bytes in;
};

// 64 keys (0, 0xFFFFFFFF and both sides of the sign bit among them); per key, encryption of a random
// block and of an all-zero or all-ones one, and decryption of a random block.
std::vector<Case> buildCases()
{
    // A fixed seed keeps the case list reproducible from run to run.
    std::mt19937 rng(0x0D0C0DE);
    // Six fixed edge keys, then random ones up to 64 keys, giving 192 cases.
    std::vector<uint32_t> keys = {0, 0xFFFFFFFFu, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu};
    while (keys.size() < 64)
        keys.push_back(rng());
    auto randomBlock = [&] {
        Bytes b(OdoCrypt::kBlockBytes);
        for (auto& v : b)
            v = uint8_t(rng());
        return b;
    };
    std::vector<Case> cases;
    for (size_t i = 0; i < keys.size(); i++) {
        cases.push_back({"enc", keys[i], randomBlock()});
        // Odd key indexes get all ones and even ones get all zeros.
        cases.push_back({"enc", keys[i], Bytes(OdoCrypt::kBlockBytes, i % 2 ? 0xFF : 0)});
        cases.push_back({"dec", keys[i], randomBlock()});
    }
    return cases;
}

// Lower-case hex results of the C++ cipher, one object per run of cases with the same key.
std::vector<std::string> runCases(const std::vector<Case>& cases)
{
    std::vector<std::string> results;
    std::unique_ptr<OdoCrypt> cipher;
    uint32_t key = 0;
    Bytes out(OdoCrypt::kBlockBytes);
    for (const Case& c : cases) {
        // Cases come grouped by key, so a cipher is built once per key, 64 times in all.
        if (!cipher || c.key != key)
            cipher = std::make_unique<OdoCrypt>(key = c.key);
        if (std::string(c.op) == "enc")
            cipher->encrypt(out.data(), c.in.data());
        else
            cipher->decrypt(out.data(), c.in.data());
        // Compared as strings with the script's output, so the hex case must match.
        results.push_back(toHex(out));
    }
    return results;
}

} // namespace

TEST(OdoCryptIndependent, AgreesWithSecondImplementation)
{
    std::vector<Case> cases = buildCases();
    // The process id in the name keeps concurrent runs from sharing the file.
    std::string input =
        (std::filesystem::temp_directory_path() / ("odocrypt_indep." + std::to_string(getpid()))).string();
    {
        std::ofstream f(input);
        for (const Case& c : cases)
            f << c.op << ' ' << c.key << ' ' << toHex(c.in) << '\n';
    }
    std::string cmd =
        "/usr/bin/python3 " + std::string(VELTRA_SOURCE_DIR) + "/tests/crypto/odocrypt_indep.py < " + input;
    // The script works while the C++ results are computed; its output is read afterwards.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> expected = runCases(cases);
    std::vector<std::string> lines;
    char buf[512];
    // Allowing one line past the case count makes surplus output show up as a size mismatch
    // instead of being cut off.
    while (lines.size() <= cases.size() && fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        // Strips LF and CR so lines from either line ending compare equal.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    // pclose gives the wait status, which is 0 only on a normal exit with code 0.
    int status = pclose(p);
    // The file is removed before the ASSERT below, so a failing count does not leave it behind.
    std::filesystem::remove(input);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), cases.size());
    int mismatches = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        // ++mismatches runs only for differing lines, so every mismatch is counted but only the
        // first five are reported.
        if (lines[i] != expected[i] && ++mismatches <= 5)
            ADD_FAILURE() << c.op << " key " << c.key << " block " << toHex(c.in)
                          << "\n C++:    " << expected[i] << "\n Python: " << lines[i];
    }
    EXPECT_EQ(mismatches, 0) << "of " << cases.size();
}
