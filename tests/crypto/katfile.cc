#include "katfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "vlib/bytearray.h"

Bytes fromHex(std::string_view hex)
{
    // ByteArray gives nothing for bad hex; a vectors file with bad hex must fail loudly instead.
    ByteArray b = ByteArray::fromHex(AString(hex));
    if (b.empty() && !hex.empty())
        throw std::invalid_argument("bad hex: " + std::string(hex));
    return Bytes(b.begin(), b.end());
}

std::string toHex(const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    return ByteArray(p, p + len).toHex();
}

std::string vectorPath(const std::string& file)
{
    return std::string(VELTRA_SHARED_DIR) + "/vectors/" + file;
}

std::vector<nlohmann::json> loadJsonLines(const std::string& file)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(vectorPath(file));
    EXPECT_TRUE(in) << "cannot read " << vectorPath(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    EXPECT_FALSE(lines.empty()) << file;
    return lines;
}

std::vector<Kat> loadKats(const std::string& file, const std::string& fn)
{
    std::vector<Kat> kats;
    for (const auto& j : loadJsonLines(file)) {
        if (!fn.empty() && j.at("fn") != fn)
            continue;
        Kat k;
        k.fn = j.at("fn");
        k.bits = j.at("bits");
        k.msg = fromHex(j.at("msg").get<std::string>());
        k.md = fromHex(j.at("md").get<std::string>());
        k.dk = j.value("dk", 0u);
        k.key = fromHex(j.value("key", std::string()));
        kats.push_back(std::move(k));
    }
    EXPECT_FALSE(kats.empty()) << file << " " << fn;
    return kats;
}

void feedInPieces(std::mt19937& rng, const uint8_t* data, size_t len,
                  const std::function<void(const uint8_t*, size_t)>& update)
{
    size_t pos = 0;
    while (pos < len) {
        size_t piece = std::uniform_int_distribution<size_t>(0, std::min<size_t>(len - pos, 200))(rng);
        if (rng() % 4 == 0)
            piece = 0;
        update(data + pos, piece);
        pos += piece;
    }
    update(data + pos, 0);
}
