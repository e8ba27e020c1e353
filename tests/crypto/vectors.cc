/*
 * Reads known-answer files from the shared vectors folder and converts between bytes and lowercase
 * hex.
 */
#include "tests/crypto/vectors.h"

#include <fstream>

namespace testvec {

std::string vectorPath(const std::string& name)
{
    return std::string(VELTRA_SHARED_DIR) + "/vectors/" + name;
}

std::vector<nlohmann::json> loadJsonLines(const std::string& name)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(vectorPath(name));
    // A file that cannot be read records a non-fatal failure and yields no lines, so the callers'
    // loops run zero times.
    if (!in) {
        ADD_FAILURE() << "cannot read " << vectorPath(name);
        return lines;
    }
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}

Bytes fromHex(const std::string& hex)
{
    Bytes out;
    // Digits are read in pairs from left to right, and an odd trailing digit is dropped, so "abc"
    // gives {0xab}.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < length; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

} // namespace testvec
