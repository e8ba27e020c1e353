// Known-answer files of the hash library's tests: JSON lines under tests/data/vectors, gzip or plain.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/hex.h"

struct Kat
{
    std::string fn;
    unsigned bits = 0; // message length in bits; a partial last byte holds its bits at the top
    Bytes msg;
    Bytes md;
    unsigned dk = 0; // BLAKE2 digest length in bytes, 0 elsewhere
    Bytes key;       // BLAKE2 key, empty for none
};

// Path of a vectors file: its gzip form NAME.gz when there is one, else NAME.
std::string vectorPath(const std::string& file);
// The whole (uncompressed) text of a vectors file; fails the calling test when unreadable or corrupt.
std::string readVectorFile(const std::string& file);
// Every line of a JSON-lines vectors file; fails the calling test (and returns nothing) when unreadable.
std::vector<nlohmann::json> loadJsonLines(const std::string& file);
// The digest records of a vectors file whose "fn" is fn (every record for an empty fn).
std::vector<Kat> loadKats(const std::string& file, const std::string& fn = "");

// Feeds data to update in random pieces, empty ones included, so that buffering faults show.
void feedInPieces(std::mt19937& rng, const uint8_t* data, size_t len,
                  const std::function<void(const uint8_t*, size_t)>& update);
