/*
 * Checks the Keccak-p[800] reference code against the published intermediate-values file. Its
 * printed round constants and rho offsets must match the file's text, and for both examples each
 * step of each round is replayed on a lane array and compared with the listed lanes. The same is
 * done for the byte-state round and the full 22-round permutation. Further tests cover round
 * counts, the byte access calls and the aborts on out-of-range offsets, whose log line goes to
 * standard error for the death test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "vlib/byteorder.h"
#include "crypto/keccakp800.h"
#include "katfile.h"
#include "vlib/console.h"
#include "vlib/logging.h"

namespace {

std::vector<std::string> fileLines()
{
    std::ifstream in(vectorPath("KeccakF-800-IntermediateValues.txt"));
    EXPECT_TRUE(in);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Text a printer writes to a stream.
std::string printed(void (*display)(FILE*))
{
    char* text = nullptr;
    size_t size = 0;
    // The text pointer and size are valid only after fclose flushes the stream.
    FILE* f = open_memstream(&text, &size);
    display(f);
    fclose(f);
    std::string s(text, size);
    // The stream allocates the buffer with malloc, so it is released with free.
    free(text);
    return s;
}

// Lines from..to (inclusive) of the file, each with its line end.
std::string joined(const std::vector<std::string>& lines, size_t from, size_t to)
{
    std::string s;
    for (size_t i = from; i <= to; i++)
        s += lines.at(i) + "\n";
    return s;
}

TEST(KeccakP800, PrintsTheTablesAsPublished)
{
    const auto lines = fileLines();
    ASSERT_EQ(lines.at(0), "+++ The round constants +++");
    EXPECT_EQ(printed(KeccakP800_DisplayRoundConstants), joined(lines, 2, 24)); // 22 lines and the empty one
    ASSERT_EQ(lines.at(25), "+++ The rho offsets +++");
    EXPECT_EQ(printed(KeccakP800_DisplayRhoOffsets), joined(lines, 27, 52));
}

// Reads the five lines of lanes after a step heading (row y on line y, x across).
void readLanes(const std::vector<std::string>& lines, size_t at, uint32_t lanes[25])
{
    for (int y = 0; y < 5; y++) {
        std::istringstream row(lines.at(at + y));
        for (int x = 0; x < 5; x++)
            row >> std::hex >> lanes[x + 5 * y];
    }
}

void readBytes(const std::string& line, KeccakP800State* state)
{
    std::istringstream in(line);
    for (auto& b : state->bytes) {
        unsigned v;
        in >> std::hex >> v;
        b = uint8_t(v);
    }
}

// Both published examples, step by step and round by round, and the permutation as a whole.
TEST(KeccakP800, MatchesThePublishedIntermediateValues)
{
    const auto lines = fileLines();
    int examples = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] != "Input of permutation:")
            continue;
        KeccakP800State state, permuted;
        readBytes(lines.at(i + 1), &state);
        // A copy gets the whole permutation, while state goes round by round below.
        permuted = state;
        KeccakP800_Permute22(&permuted);
        uint32_t lanes[25], want[25];
        // The input's lane form, five rows starting three lines after the byte line.
        readLanes(lines, i + 4, lanes);
        for (unsigned round = 0; round < 22; round++) {
            size_t r = i;
            // The search starts at the current example's position, so a heading of the other
            // example is never taken.
            while (lines.at(r) != "--- Round " + std::to_string(round) + " ---")
                r++;
            const struct
            {
                const char* heading;
                void (*step)(uint32_t*);
            } steps[] = {{"After theta:", KeccakP800_Theta},
                         {"After rho:", KeccakP800_Rho},
                         {"After pi:", KeccakP800_Pi},
                         {"After chi:", KeccakP800_Chi}};
            // Step headings sit two lines below the round heading; each is followed by five lane
            // rows, so the next heading is six lines on.
            size_t at = r + 2;
            for (const auto& s : steps) {
                ASSERT_EQ(lines.at(at), s.heading);
                // Steps apply cumulatively to lanes, and an ASSERT stops at the first divergent
                // step, so the failure message names it.
                s.step(lanes);
                readLanes(lines, at + 1, want);
                ASSERT_EQ(memcmp(lanes, want, sizeof want), 0) << "round " << round << " " << s.heading;
                at += 6;
            }
            ASSERT_EQ(lines.at(at), "After iota:");
            KeccakP800_Iota(lanes, round);
            readLanes(lines, at + 1, want);
            ASSERT_EQ(memcmp(lanes, want, sizeof want), 0) << "round " << round << " iota";

            // The single-round call on the byte state must equal the five steps together; each
            // lane is a little-endian 32-bit word in the bytes.
            KeccakP800_Round(&state, round);
            for (int l = 0; l < 25; l++)
                ASSERT_EQ(byteorder::load32le(state.bytes + 4 * l), want[l]) << "round " << round;
            // The next round's heading search starts from the iota block.
            i = at;
        }
        while (lines.at(i) != "State after permutation:")
            i++;
        KeccakP800State expected;
        readBytes(lines.at(i + 1), &expected);
        EXPECT_EQ(memcmp(permuted.bytes, expected.bytes, 100), 0);
        examples++;
    }
    // The file holds two examples, and the count catches a heading that no longer matches.
    EXPECT_EQ(examples, 2);
}

TEST(KeccakP800, RoundCountsAndByteAccess)
{
    KeccakP800State s, t;
    for (int i = 0; i < 100; i++)
        s.bytes[i] = uint8_t(i * 37 + 1);
    t = s;
    // The test expects both 0 and 23 rounds to leave the state as it was.
    KeccakP800_PermuteRounds(&t, 0);
    KeccakP800_PermuteRounds(&t, 23);
    EXPECT_EQ(memcmp(s.bytes, t.bytes, 100), 0);
    // t still equals s here, so 12 rounds must match Permute12 on a fresh copy.
    KeccakP800_PermuteRounds(&t, 12);
    KeccakP800State u = s;
    KeccakP800_Permute12(&u);
    EXPECT_EQ(memcmp(t.bytes, u.bytes, 100), 0);
    t = u = s;
    KeccakP800_PermuteRounds(&t, 22);
    KeccakP800_Permute22(&u);
    EXPECT_EQ(memcmp(t.bytes, u.bytes, 100), 0);

    const uint8_t data[100] = {1, 2, 3};
    uint8_t out[100], mixed[100];
    KeccakP800_Initialize(&s);
    // Adds data[0] = 1 at offset 99, so bytes 97..99 read 00, 80 and 01 after the next call, as
    // the check below expects of the zeroed state.
    KeccakP800_AddBytes(&s, data, 99, 1);
    KeccakP800_AddByte(&s, 0x80, 98);
    // Bytes 0..2 become 1, 2, 3.
    KeccakP800_OverwriteBytes(&s, data, 0, 3);
    KeccakP800_ExtractBytes(&s, out, 97, 3);
    EXPECT_EQ(toHex(out, 3), "008001");
    // XOR with the same 1, 2, 3 gives zeros.
    KeccakP800_ExtractAndAddBytes(&s, data, mixed, 0, 3);
    EXPECT_EQ(toHex(mixed, 3), "000000");
    KeccakP800_OverwriteWithZeroes(&s, 100);
    KeccakP800_ExtractBytes(&s, out, 0, 100);
    EXPECT_EQ(std::count(out, out + 100, 0), 100);
}

// The message is a log line; the console is standard error here, where the death test looks.
void onStderr(const std::function<void()>& call)
{
    // EXPECT_DEATH runs the call in a child process, so the flag is set there, where the log line
    // is written.
    logToStderr = true;
    call();
}

TEST(KeccakP800DeathTest, OutOfRangeAccessStopsWithTheCondition)
{
    KeccakP800State s;
    KeccakP800_Initialize(&s);
    const uint8_t data[16] = {};
    uint8_t out[16];
    EXPECT_DEATH(onStderr([&] { KeccakP800_AddBytes(&s, data, 100, 0); }),
                 "KeccakP-800-reference.*KeccakP800_AddBytes.*offset < 100");
    // 90 + 11 = 101 bytes, one past the 100-byte state.
    EXPECT_DEATH(onStderr([&] { KeccakP800_AddBytes(&s, data, 90, 11); }), "offset\\+length <= 100");
    // A length near 2^32 must still trip the offset+length bound.
    EXPECT_DEATH(onStderr([&] { KeccakP800_ExtractBytes(&s, out, 1, 0xFFFFFFFFu); }),
                 "offset\\+length <= 100");
    EXPECT_DEATH(onStderr([&] { KeccakP800_AddByte(&s, 1, 100); }), "offset < 100");
    // 101 zero bytes exceed the 100-byte state.
    EXPECT_DEATH(onStderr([&] { KeccakP800_OverwriteWithZeroes(&s, 101); }), "byteCount <= 100");
}

} // namespace
