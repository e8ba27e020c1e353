// Test helpers: the known-answer files of the shared vectors folder, hex, and random splits of a message.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testvec {

using Bytes = std::vector<uint8_t>;

// The objects of a JSON-lines file in the vectors folder, or a test failure when it cannot be read.
std::vector<nlohmann::json> loadJsonLines(const std::string& name);

// Path of a file in the vectors folder.
std::string vectorPath(const std::string& name);

Bytes fromHex(const std::string& hex);
std::string toHex(const uint8_t* data, size_t length);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// Feeds data to update in random pieces, empty pieces included.
template <class Update>
void feedInRandomSplits(const uint8_t* data, size_t length, std::mt19937& rng, Update update)
{
    size_t pos = 0;
    while (pos < length) {
        size_t left = length - pos;
        size_t piece = rng() % 4 == 0 ? 0 : rng() % (left < 200 ? left + 1 : 200);
        update(data + pos, piece);
        pos += piece;
    }
    if (rng() % 2)
        update(data + pos, 0);
}

// One member of a streaming digest family, as the known-answer files name it ("jh512", "skein256"...).
template <class Ctx>
struct Digest
{
    const char* name;
    unsigned bytes;
    void (*init)(Ctx*);
    void (*update)(Ctx*, const void*, uint32_t);
    void (*addBitsAndClose)(Ctx*, unsigned, unsigned, void*);
};

// Checks every known answer of the family file (kat-<family>.jsonl) for the given members: whole bytes
// fed in random splits to one context that is reused across messages (a close re-initialises it), then
// the extra bits; returns the number of vectors checked.
template <class Ctx, size_t N>
size_t checkKnownAnswers(const std::string& family, const Digest<Ctx> (&members)[N])
{
    std::mt19937 rng(20261214);
    Ctx ctx[N];
    for (size_t i = 0; i < N; i++)
        members[i].init(&ctx[i]);
    size_t checked = 0;
    for (const auto& v : loadJsonLines("kat-" + family + ".jsonl")) {
        size_t i = 0;
        while (i < N && v["fn"] != members[i].name)
            i++;
        if (i == N)
            continue;
        const Digest<Ctx>& d = members[i];
        unsigned bits = v["bits"];
        Bytes msg = fromHex(v["msg"]);
        feedInRandomSplits(msg.data(), bits / 8, rng,
                           [&](const uint8_t* p, size_t n) { d.update(&ctx[i], p, uint32_t(n)); });
        uint8_t out[64];
        d.addBitsAndClose(&ctx[i], bits % 8 ? msg.back() : 0, bits % 8, out);
        std::string want = v["md"];
        for (char& c : want)
            c = char(tolower(c));
        if (toHex(out, d.bytes) != want) {
            ADD_FAILURE() << d.name << " of " << bits << " bits: got " << toHex(out, d.bytes) << ", want " << want;
            return checked;
        }
        checked++;
    }
    return checked;
}

} // namespace testvec
