// OdoCrypt: the key-dependent 80-byte block cipher of the "odo" proof of work.
#pragma once

#include <cstdint>

// The tables of one 32-bit key, derived once and only read afterwards; usable from several threads.
class OdoCrypt
{
public:
    static constexpr int kBlockBytes = 80;
    static constexpr int kWords = 10;
    static constexpr int kRounds = 84;
    static constexpr int kSmallPerWord = 4;
    static constexpr int kPboxSubrounds = 6;
    static constexpr int kPboxShuffle = 3;    // word-shuffle multiplier of the P-boxes
    static constexpr int kInvPboxShuffle = 7; // its inverse modulo kWords
    static constexpr int kRotationCount = 6;

    using State = uint64_t[kWords];

    struct Pbox
    {
        uint64_t mask[kPboxSubrounds][kWords / 2];
        int32_t rotation[kPboxSubrounds - 1][kWords / 2]; // each 1..63
        bool operator==(const Pbox&) const = default;
    };

    // Derives every table from the key.
    explicit OdoCrypt(uint32_t key);

    // Encrypts one 80-byte block.
    void encrypt(uint8_t cipher[kBlockBytes], const uint8_t plain[kBlockBytes]) const;
    // The exact inverse of encrypt; repeats the rotation layer instead of solving it, so it is slow.
    void decrypt(uint8_t plain[kBlockBytes], const uint8_t cipher[kBlockBytes]) const;

    // The six rotation amounts of the rotation layer.
    const int32_t* rotations() const { return Rotations; }

    bool operator==(const OdoCrypt&) const = default;

    // The steps on the 10-word state.
    static void unpack(State state, const uint8_t bytes[kBlockBytes]);
    static void pack(const State state, uint8_t bytes[kBlockBytes]);
    // Its own inverse, as the word count is even.
    static void preMix(State state);
    static void applySboxes(State state, const uint8_t small[][64], const uint16_t large[][1024]);
    static void applyMaskedSwaps(State state, const uint64_t mask[kWords / 2]);
    static void applyWordShuffle(State state, int multiplier);
    static void applyPboxRotations(State state, const int32_t amount[kWords / 2]);
    static void applyPbox(State state, const Pbox& pbox);
    static void applyInvPbox(State state, const Pbox& pbox);
    static void applyRotations(State state, const int32_t rotations[kRotationCount]);
    static void applyRoundKey(State state, int key);

private:
    uint8_t Sbox1[kWords * kSmallPerWord][64]; // 6-bit S-boxes, each a permutation of 0..63
    uint16_t Sbox2[kWords][1024];              // 10-bit S-boxes, each a permutation of 0..1023
    Pbox Permutation[2];
    int32_t Rotations[kRotationCount]; // distinct, 1..63, odd sum
    uint16_t RoundKey[kRounds];        // each 0..1023
};
