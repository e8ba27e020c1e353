#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>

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
    const uint32_t keys[] = {0, 0xFFFFFFFF, 1, 0x80000000, uint32_t(rng()), uint32_t(rng()), uint32_t(rng())};
    for (uint32_t key : keys) {
        auto cipher = std::make_unique<OdoCrypt>(key);
        for (const Block& plain : {Block{}, randomBlock(rng)}) {
            Block enc, dec;
            cipher->encrypt(enc.data(), plain.data());
            cipher->decrypt(dec.data(), enc.data());
            EXPECT_EQ(toHex(dec.data(), dec.size()), toHex(plain.data(), plain.size())) << "key " << key;
            EXPECT_NE(enc, plain);
        }
    }
}

TEST(OdoCrypt, KeyDerivation)
{
    for (uint32_t key = 0; key < 300; key++) {
        auto c = std::make_unique<OdoCrypt>(key * 0x9E3779B9u);
        const int32_t* r = c->rotations();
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
    OdoCrypt::State s = {1, 2, 3, 0xFFFFFFFF00000000ULL, 5, 6, 7, 8, 9, 0x8000000000000001ULL};
    OdoCrypt::State t;
    memcpy(t, s, sizeof s);
    OdoCrypt::preMix(t);
    EXPECT_NE(memcmp(s, t, sizeof s), 0);
    OdoCrypt::preMix(t);
    EXPECT_EQ(memcmp(s, t, sizeof s), 0);
}

// Runs the separately written reference (tests/crypto/odocrypt_ref.py) over the command lines given and
// returns its answer lines.
std::vector<std::string> runReference(const std::vector<std::string>& commands)
{
    const std::string input = testing::TempDir() + "odocrypt_commands.txt";
    {
        std::ofstream out(input);
        for (const auto& c : commands)
            out << c << "\n";
    }
    const std::string cmd =
        "/usr/bin/python3 " + std::string(VELTRA_SOURCE_DIR) + "/tests/crypto/odocrypt_ref.py < " + input;
    std::vector<std::string> answers;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return answers;
    }
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        answers.push_back(s);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    remove(input.c_str());
    return answers;
}

TEST(OdoCrypt, AgreesWithTheSeparateReference)
{
    std::mt19937 rng(2026);
    std::vector<std::string> commands;
    std::vector<std::string> expected;
    auto rotationsHex = [](const OdoCrypt& c) {
        uint8_t r[OdoCrypt::kRotationCount];
        for (int i = 0; i < OdoCrypt::kRotationCount; i++)
            r[i] = uint8_t(c.rotations()[i]);
        return toHex(r, sizeof r);
    };
    for (int k = 0; k < 48; k++) {
        uint32_t key = k == 0 ? 0 : k == 1 ? 0xFFFFFFFF : uint32_t(rng());
        auto cipher = std::make_unique<OdoCrypt>(key);
        commands.push_back("rotations " + std::to_string(key));
        expected.push_back(rotationsHex(*cipher));
        for (const Block& plain : {Block{}, randomBlock(rng), randomBlock(rng)}) {
            Block enc;
            cipher->encrypt(enc.data(), plain.data());
            commands.push_back("encrypt " + std::to_string(key) + " " + toHex(plain.data(), plain.size()));
            expected.push_back(toHex(enc.data(), enc.size()));
        }
    }
    // Decryption in the reference takes seconds per block: two blocks of two keys.
    for (uint32_t key : {0x0u, 0xDEADBEEFu}) {
        auto cipher = std::make_unique<OdoCrypt>(key);
        Block in = randomBlock(rng), dec;
        cipher->decrypt(dec.data(), in.data());
        commands.push_back("decrypt " + std::to_string(key) + " " + toHex(in.data(), in.size()));
        expected.push_back(toHex(dec.data(), dec.size()));
    }
    const auto answers = runReference(commands);
    ASSERT_EQ(answers.size(), expected.size());
    for (size_t i = 0; i < answers.size(); i++)
        EXPECT_EQ(expected[i], answers[i]) << commands[i];
}

} // namespace
