// Checks a streaming digest family against its competition known-answer file.
#pragma once

#include <gtest/gtest.h>

#include "katfile.h"

// One member of a family as the known-answer file names it ("jh512", "skein256"...). With a plain close,
// every other whole-byte message is closed with it instead of the close with no extra bits.
template <class Ctx, class Len = uint32_t> struct Digest
{
    const char* fn;
    unsigned bytes;
    void (*init)(Ctx&);
    void (*update)(Ctx&, const void*, Len);
    void (*addBitsAndClose)(Ctx&, unsigned, unsigned, void*);
    void (*close)(Ctx&, void*) = nullptr;
};

// Checks every vector of kat-<family>.jsonl against the given members: whole bytes fed in random pieces
// to one context per member that serves all its messages (so each close must re-initialise it), then the
// extra bits; returns the number of vectors checked.
template <class Ctx, class Len, size_t N>
size_t checkKnownAnswers(const std::string& family, const Digest<Ctx, Len> (&members)[N])
{
    std::mt19937 rng(20261214);
    Ctx ctx[N];
    for (size_t i = 0; i < N; i++)
        members[i].init(ctx[i]);
    size_t checked = 0;
    for (const Kat& kat : loadKats("kat-" + family + ".jsonl")) {
        size_t i = 0;
        while (i < N && kat.fn != members[i].fn)
            i++;
        if (i == N)
            continue;
        const Digest<Ctx, Len>& d = members[i];
        feedInPieces(rng, kat.msg.data(), kat.bits / 8,
                     [&](const uint8_t* p, size_t n) { d.update(ctx[i], p, Len(n)); });
        uint8_t out[64];
        if (d.close && kat.bits % 16 == 8)
            d.close(ctx[i], out);
        else
            d.addBitsAndClose(ctx[i], kat.bits % 8 ? kat.msg.back() : 0, kat.bits % 8, out);
        if (toHex(out, d.bytes) != toHex(kat.md)) {
            ADD_FAILURE() << d.fn << " of " << kat.bits << " bits: got " << toHex(out, d.bytes) << ", want "
                          << toHex(kat.md);
            return checked;
        }
        checked++;
    }
    return checked;
}
