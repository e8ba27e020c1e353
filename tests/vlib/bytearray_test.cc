/*
 * Tests ByteArray construction, slicing, hex and base64 conversion, length-prefixed compression,
 * and SHA digests of memory and files. Every uncompress failure runs through one checker. It
 * starts the output nonempty, captures standard output and the log, and expects an emptied output,
 * silent stdout and at most one debug line. A sanitizer allocator hook records the largest
 * allocation, showing that a forged length prefix does not drive allocation size. File digests are
 * compared with in-memory digests of the same bytes, and unreadable, missing or unsupported inputs
 * must give an empty result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "tests/support/logcapture.h"
#include "tests/support/scratchdir.h"
#include "vlib/bytearray.h"

// Declared weak so that, when no sanitizer runtime provides it, its address is null and the
// allocation test below skips.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));

namespace {

// Builds a ByteArray from int values, each truncated to a byte.
ByteArray bytes(std::initializer_list<int> list)
{
    ByteArray out;
    for (int b : list)
        out.push_back(uint8_t(b));
    return out;
}

// Fills n bytes with 0, 1, 2 and so on, wrapping after 255.
ByteArray counting(int n)
{
    ByteArray out(n);
    for (int i = 0; i < n; ++i)
        out[i] = uint8_t(i);
    return out;
}

TEST(ByteArray, ConstructionCopiesUpToTheGivenLength)
{
    const char raw[] = {'a', 0, 'b'};
    // A bare const char* stops at the first NUL, so only 'a' is copied. A null pointer or a zero
    // or negative length gives an empty array.
    EXPECT_EQ(ByteArray(raw).size(), 1u);
    EXPECT_EQ(ByteArray(raw, 3), bytes({'a', 0, 'b'}));
    EXPECT_TRUE(ByteArray(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(ByteArray(raw, 0).empty());
    EXPECT_TRUE(ByteArray(raw, -5).empty());
    EXPECT_EQ(ByteArray(AString("xy")), bytes({'x', 'y'}));
    EXPECT_EQ(ByteArray::fromRawData(raw, 3).size(), 3u);
}

TEST(ByteArray, SlicesFollowTheirRules)
{
    struct Case
    {
        // size is the source length from counting, and pos and len go to mid. first and count mark
        // the expected range. A len of 0 takes the rest, a len past the end is clipped (30 plus 20
        // in 40 bytes gives 10), and a pos at or beyond the end gives nothing.
        int size, pos, len, first, count;
    } mids[] = {
        {36, 16, 20, 16, 20}, {36, 36, 0, 0, 0}, {40, 36, 0, 36, 4}, {40, 30, 20, 30, 10},
        {40, 0, 0, 0, 40},    {40, 41, 1, 0, 0}, {0, 0, 0, 0, 0},    {40, 5, 3, 5, 3},
    };
    for (const auto& c : mids) {
        ByteArray source = counting(c.size);
        ByteArray want(source.begin() + c.first, source.begin() + c.first + c.count);
        EXPECT_EQ(source.mid(c.pos, c.len), want) << c.size << " " << c.pos << "," << c.len;
    }
    EXPECT_EQ(counting(5).left(100), counting(5));
    // A negative length makes left take everything.
    EXPECT_EQ(counting(5).left(-1), counting(5));
    EXPECT_TRUE(counting(5).left(0).empty());
    EXPECT_EQ(counting(5).left(2), counting(2));
    EXPECT_EQ(counting(3).reversed(), bytes({2, 1, 0}));
    ByteArray b = counting(3);
    // reverse and append return the array itself, so the calls chain.
    b.reverse().append('x').append("yz").append(bytes({9}));
    EXPECT_EQ(b, bytes({2, 1, 0, 'x', 'y', 'z', 9}));
    EXPECT_THROW(b.reserve(-1), std::length_error);
}

TEST(ByteArray, PrefixAndSuffixTests)
{
    ByteArray b("abc");
    EXPECT_TRUE(b.startsWith("ab"));
    // A null prefix counts as a match.
    EXPECT_TRUE(b.startsWith(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(b.startsWith("abcd"));
    EXPECT_TRUE(b.endsWith(ByteArray("bc")));
    EXPECT_FALSE(b.endsWith("ab"));
    EXPECT_TRUE(b.endsWith('c'));
    EXPECT_FALSE(ByteArray().startsWith('a'));
}

TEST(ByteArray, HexBothWays)
{
    EXPECT_EQ(ByteArray::fromHex("0A0b"), bytes({0x0A, 0x0B}));
    EXPECT_EQ(bytes({0x0A, 0x0B, 0xFF}).toHex(), "0a0bff");
    // An odd length, a 0x prefix, spaces or non-hex digits make fromHex return empty, never a
    // partial result.
    for (const char* bad : {"0A0", "0x0A", "0A 0B", "zz", "0g"})
        EXPECT_TRUE(ByteArray::fromHex(bad).empty()) << bad;
    EXPECT_TRUE(ByteArray::fromHex("").empty());
    EXPECT_EQ(ByteArray().toHex(), "");
}

TEST(ByteArray, Base64DecodeStopsAtTheFirstForeignCharacter)
{
    struct Case
    {
        const char* text;
        const char* want;
    } cases[] = {
        {"YQ==", "a"},
        {"YQ", "a"},
        {"YWI", "ab"},
        {"YWJj", "abc"},
        {"Y", ""},
        {"YW Jj", "a"},
        {"YWJj\nYQ", "abc"},
        {"", ""},
        {"aGVsbG8gd29ybGQ", "hello world"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    // Decoding accepts missing padding and stops at the first character outside the alphabet. So
    // "YW Jj" yields only "a", and a lone "Y" yields nothing.
    for (const auto& c : cases)
        EXPECT_EQ(base64Decode(AString(c.text)), ByteArray(c.want)) << c.text;
    // Round trips of 0 to 69 bytes cover every remainder of the length modulo 3.
    for (int n = 0; n < 70; ++n)
        EXPECT_EQ(base64Decode(base64Encode(counting(n))), counting(n)) << n;
    EXPECT_EQ(base64Encode(bytes({'a'})), "YQ");
}

TEST(ByteArray, CompressRoundTripsAndKeepsItsForm)
{
    // An empty input compresses to just a four-byte zero length.
    EXPECT_EQ(ByteArray().compress(), bytes({0, 0, 0, 0}));
    EXPECT_EQ(ByteArray::compress(nullptr, 0, 5), bytes({0, 0, 0, 0}));
    ByteArray data = counting(5000);
    for (int level : {-7, 0, 9, 42}) {
        ByteArray packed = data.compress(level);
        // The first four bytes hold the input length big-endian: 5000 is 0x1388. Every level, even
        // one out of range, round-trips.
        EXPECT_EQ(packed.left(4), bytes({0, 0, 0x13, 0x88})) << level;
        EXPECT_EQ(packed.uncompress(), data) << level;
    }
}

// Decompression with a rewritten length prefix.
ByteArray withPrefix(ByteArray packed, uint32_t length)
{
    // Writes the length big-endian over the first four bytes, leaving the compressed stream after
    // them untouched.
    packed[0] = uint8_t(length >> 24);
    packed[1] = uint8_t(length >> 16);
    packed[2] = uint8_t(length >> 8);
    packed[3] = uint8_t(length);
    return packed;
}

// The reason of a failure is logged, never written to standard output: the image checks call this for
// every image, and a write there would wait on a console that takes nothing.
TEST(ByteArray, UncompressFailuresLeaveOutEmptyAndLogWhy)
{
    ByteArray packed = counting(3000).compress();
    ByteArray corrupt = packed;
    // Flipping bits at byte 8 damages the stream past the four-byte prefix.
    corrupt[8] ^= 0x55;
    struct Case
    {
        ByteArray input;
        const char* message; // "": none
    } cases[] = {
        {bytes({0, 0, 0, 0}), ""},
        {bytes({0, 0, 0, 1}), "ByteArray::uncompress Input data is corrupted"},
        {bytes({0, 0}), "ByteArray::uncompress Input data is corrupted"},
        {withPrefix(packed, 0x6400000), "ByteArray::uncompress - array is too large"},
        {corrupt, "ByteArray::uncompress: Z_DATA_ERROR"},
        {packed.left(int(packed.size()) - 6), "ByteArray::uncompress: Z_DATA_ERROR"},
    };
    LogTimestampsOff stampsOff;
    auto check = [](const std::function<void(ByteArray&)>& uncompress, const char* message) {
        // The output starts nonempty, so an empty result proves the failure cleared it.
        ByteArray out = bytes({1, 2, 3});
        LogCapture log;
        testing::internal::CaptureStdout();
        uncompress(out);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // An empty message means the log must stay empty.
        const LogLines expected = *message ? LogLines{{"debug", message}} : LogLines{};
        EXPECT_EQ(log.lines(), expected);
        EXPECT_TRUE(out.empty());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.toHex());
        check([&](ByteArray& out) { c.input.uncompress(out); }, c.message);
    }
    // A null pointer with a nonzero length fails with its own message.
    check([](ByteArray& out) { ByteArray::uncompress(nullptr, 10, out); },
          "ByteArray::uncompress - data is null");
}

TEST(ByteArray, UncompressIgnoresAWrongLengthPrefix)
{
    ByteArray data = counting(200000);
    ByteArray packed = data.compress();
    // Every prefix below the too-large limit, even 0 or one off, still decodes all 200000 bytes,
    // so the prefix does not bound the output.
    for (uint32_t prefix : {0u, 1u, 1000u, 199999u, 200001u, 0x63FFFFFu})
        EXPECT_EQ(withPrefix(packed, prefix).uncompress(), data) << prefix;
}

std::atomic<size_t> largestAllocation{0};

void recordAllocation(const volatile void*, size_t size)
{
    size_t seen = largestAllocation.load();
    // compare_exchange_weak reloads seen on failure, so the loop ends once the stored maximum is
    // at least size.
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
}

void ignoreFree(const volatile void*) {}

TEST(ByteArray, HostileLengthPrefixAllocatesOnlyWhatTheStreamCanHold)
{
    if (!__sanitizer_install_malloc_and_free_hooks)
        GTEST_SKIP() << "needs the sanitizer allocator hooks";
    ByteArray packed = withPrefix(ByteArray("tiny").compress(), ByteArray::maxUncompressed);
    // The hooks go in only after the packed input is built, so only the allocations made by
    // uncompress are measured.
    __sanitizer_install_malloc_and_free_hooks(recordAllocation, ignoreFree);
    largestAllocation = 0;
    ByteArray out = packed.uncompress();
    size_t largest = largestAllocation;
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    EXPECT_EQ(out, ByteArray("tiny"));
    // Staying under 1 MiB shows the buffer follows the actual stream, not the claimed maximum
    // length.
    EXPECT_LT(largest, 1u << 20);
}

TEST(ByteArray, HashOfNothingIsEmptyButAFileDigestIsNot)
{
    ScratchDir dir;
    std::string empty = dir.write("empty", "");
    // An empty array, a null pointer or an unknown hash type yields no digest. Hashing an empty
    // file or zero bytes gives the standard digest of empty input.
    EXPECT_TRUE(ByteArray().hash(ByteArray::Sha1).empty());
    EXPECT_TRUE(ByteArray::hash(nullptr, 5, ByteArray::Sha256).empty());
    EXPECT_TRUE(ByteArray("abc").hash(ByteArray::HashType(7)).empty());
    EXPECT_EQ(ByteArray::hashFile(empty, ByteArray::Sha1).toHex(),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(ByteArray::hashFile(empty, ByteArray::Sha256).toHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ByteArray::sha1(nullptr, 0).toHex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(ByteArray("abc").hash(ByteArray::Sha1).toHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(ByteArray, FileDigestsCoverTheWholeFileOrNothing)
{
    ScratchDir dir;
    // Sizes around 2048 and 4096 compare file hashing with in-memory hashing at and beside those
    // lengths.
    for (int n : {1, 2047, 2048, 2049, 4096, 5000}) {
        ByteArray data = counting(n);
        std::string path = dir.write("f", std::string(data.begin(), data.end()));
        for (auto type : {ByteArray::Sha1, ByteArray::Sha256})
            EXPECT_EQ(ByteArray::hashFile(path, type), data.hash(type)) << n << " " << type;
    }
    // A folder opens but every read fails: no digest at all, not the digest of nothing.
    for (auto type : {ByteArray::Sha1, ByteArray::Sha256}) {
        EXPECT_TRUE(ByteArray::hashFile(dir.path(""), type).empty()) << type;
        EXPECT_TRUE(ByteArray::hashFile(dir.path("missing"), type).empty()) << type;
        EXPECT_TRUE(ByteArray::hashFile(dir.write("x", "x"), ByteArray::HashType(2)).empty());
    }
    ByteArray out = bytes({1});
    // sha1File empties its output when the file is missing, and the call with a null output
    // pointer must return without harm.
    ByteArray::sha1File(dir.path("missing"), &out);
    EXPECT_TRUE(out.empty());
    ByteArray::sha1File(dir.path("x"), nullptr);
}

} // namespace
