/*
 * Reads known-answer vectors. vectorPath prefers a gzip form, readVectorFile inflates either form
 * through zlib, loadJsonLines parses one JSON object per non-empty line, and loadKats turns those
 * objects into Kat records filtered by fn. Failures are reported with EXPECT, so the calling test
 * fails but carries on with whatever was read. feedInPieces splits a message into random update
 * calls for streaming tests.
 */
#include "katfile.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "vlib/bytearray.h"

std::string vectorPath(const std::string& file)
{
    std::string path = std::string(VELTRA_TEST_DATA_DIR) + "/vectors/" + file;
    // Opening the .gz form only probes whether it exists; the temporary stream closes at once.
    return std::ifstream(path + ".gz") ? path + ".gz" : path;
}

std::string readVectorFile(const std::string& file)
{
    // zlib reads a plain file as it stands, so one reader serves both forms.
    std::unique_ptr<gzFile_s, int (*)(gzFile)> in(gzopen(vectorPath(file).c_str(), "rb"), gzclose);
    std::string text;
    // EXPECT rather than ASSERT, since ASSERT cannot return from a function with a value; the
    // caller gets empty text.
    EXPECT_TRUE(in) << "cannot read " << vectorPath(file);
    if (!in)
        return text;
    char chunk[1 << 16];
    // gzread returns 0 at the end and a negative value on error, so the loop stops on either, and
    // gzerror below tells them apart.
    for (int n; (n = gzread(in.get(), chunk, sizeof chunk)) > 0;)
        text.append(chunk, size_t(n));
    int err = 0;
    gzerror(in.get(), &err);
    EXPECT_EQ(err, Z_OK) << "corrupt " << vectorPath(file);
    return text;
}

std::vector<nlohmann::json> loadJsonLines(const std::string& file)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(readVectorFile(file));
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
        // dk and key are optional fields; missing ones default to 0 and to the empty hex string.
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
        // The piece length is uniform in 0..min(remaining, 200). For example, with 50 bytes left
        // it is 0..50, so a piece can end exactly at len but never past it.
        size_t piece = std::uniform_int_distribution<size_t>(0, std::min<size_t>(len - pos, 200))(rng);
        // One draw in four is forced empty so that mid-stream empty updates are exercised; the
        // loop still ends because other draws advance pos.
        if (rng() % 4 == 0)
            piece = 0;
        update(data + pos, piece);
        pos += piece;
    }
    // A last empty update at the end pointer, after all data has been fed.
    update(data + pos, 0);
}
