// Known-answer files of the hash library's tests: JSON lines under the shared vectors folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Kat
{
    std::string fn;
    unsigned bits = 0; // message length in bits; a partial last byte holds its bits at the top
    Bytes msg;
    Bytes md;
    unsigned dk = 0; // BLAKE2 digest length in bytes, 0 elsewhere
    Bytes key;       // BLAKE2 key, empty for none
};

// Bytes of a hex text (either case); throws std::invalid_argument on a bad digit or odd length.
Bytes fromHex(std::string_view hex);
// Lower-case hex of the bytes.
std::string toHex(const void* data, size_t len);
inline std::string toHex(const Bytes& b)
{
    return toHex(b.data(), b.size());
}

// Path of a file in the shared vectors folder.
std::string vectorPath(const std::string& file);
// Every line of a JSON-lines vectors file; fails the calling test (and returns nothing) when unreadable.
std::vector<nlohmann::json> loadJsonLines(const std::string& file);
// The digest records of a vectors file whose "fn" is fn (every record for an empty fn).
std::vector<Kat> loadKats(const std::string& file, const std::string& fn = "");

// Feeds data to update in random pieces, empty ones included, so that buffering faults show.
void feedInPieces(std::mt19937& rng, const uint8_t* data, size_t len,
                  const std::function<void(const uint8_t*, size_t)>& update);

// One streaming digest of a known-answer family, bound to a context of its own that was initialised once.
struct StreamingDigest
{
    std::string fn;
    size_t digestBytes;
    std::function<void(const uint8_t*, size_t)> update;
    std::function<void(uint8_t*)> close;
    std::function<void(unsigned ub, unsigned n, uint8_t*)> addBitsAndClose;
};

template <class Ctx, class Len>
StreamingDigest streamingDigest(std::string fn, size_t digestBytes, void (*init)(Ctx&),
                                void (*update)(Ctx&, const void*, Len), void (*close)(Ctx&, void*),
                                void (*addBitsAndClose)(Ctx&, unsigned, unsigned, void*))
{
    auto ctx = std::make_shared<Ctx>();
    init(*ctx);
    return {std::move(fn), digestBytes, [=](const uint8_t* p, size_t len) { update(*ctx, p, Len(len)); },
            [=](uint8_t* out) { close(*ctx, out); },
            [=](unsigned ub, unsigned n, uint8_t* out) { addBitsAndClose(*ctx, ub, n, out); }};
}

// Checks every record of a known-answer file whose fn is one of the digests': whole bytes are fed in random
// pieces, a partial last byte goes through the close with extra bits, and whole-byte messages alternate
// between the plain close and the close with no extra bits. Contexts are never re-initialised by the test,
// so every close must leave its context ready for the next message.
void checkKnownAnswers(const std::string& file, std::vector<StreamingDigest> digests, unsigned seed);
