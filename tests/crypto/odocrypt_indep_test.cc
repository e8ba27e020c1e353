// OdoCrypt against a second implementation written separately in Python (odocrypt_indep.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/odocrypt.h"
#include "katfile.h"

namespace {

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
    std::mt19937 rng(0x0D0C0DE);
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
        if (!cipher || c.key != key)
            cipher = std::make_unique<OdoCrypt>(key = c.key);
        if (std::string(c.op) == "enc")
            cipher->encrypt(out.data(), c.in.data());
        else
            cipher->decrypt(out.data(), c.in.data());
        results.push_back(toHex(out));
    }
    return results;
}

} // namespace

TEST(OdoCryptIndependent, AgreesWithSecondImplementation)
{
    std::vector<Case> cases = buildCases();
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
    while (lines.size() <= cases.size() && fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    int status = pclose(p);
    std::filesystem::remove(input);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), cases.size());
    int mismatches = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        if (lines[i] != expected[i] && ++mismatches <= 5)
            ADD_FAILURE() << c.op << " key " << c.key << " block " << toHex(c.in)
                          << "\n C++:    " << expected[i] << "\n Python: " << lines[i];
    }
    EXPECT_EQ(mismatches, 0) << "of " << cases.size();
}
