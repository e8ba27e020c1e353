/*
 * Tests of the Firmware store. They cover scanning a test folder of image files into records keyed
 * by each file's SHA-1, and reading version fields from image names. They also cover choosing an
 * image per algorithm, merging rates from a snapshot cache, rescanning only changed files, and
 * notifying listeners and callbacks. Each test builds its own FirmwareFolder and calls
 * Firmware::scan() before it queries records through count, record, getFirmware or the JSON reply
 * of toJson. In that reply a status is an integer: the counts in the first test make 1 Verified
 * and 2 Failed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "tests/devices/firmwarefolder.h"
#include "utils/algotable.h"
#include "vlib/json/vtjs.h"

namespace {

// The status of every record, by file name, from the JSON reply.
std::map<std::string, int> statusesByFile()
{
    // If two records name the same file, the later one in the reply overwrites the earlier; files
    // with no record never appear here.
    std::map<std::string, int> out;
    vtjs::value reply = vtjs::parse(Firmware::toJson());
    for (const vtjs::value& r : reply["response"].elements())
        out[r["file"].asString()] = r["status"].asInt();
    return out;
}

ByteArray bytesOf(const std::string& text)
{
    // Copies the characters only, without a terminator.
    return ByteArray(text.data(), int(text.size()));
}

} // namespace

TEST(FirmwareStore, ScanIndexesGoodRenamedTruncatedAndForeignFiles)
{
    FirmwareFolder folder;
    ByteArray payload = testPayload(3000, 1);
    folder.writeImage("0710010A00000001", payload);
    folder.writeImage("0A0100030000A5F0", payload,
                      "0a0100030000a5f0.img");      // lower-case name, upper-case header
    folder.writeImage("0a0100030000b5f0", payload); // lower-case header
    folder.writeImage("0710010200000002", payload, "0710010200000003.img"); // renamed
    folder.write("0710010200000004.img", bytesOf("0710000102"));            // truncated inside the header
    folder.writeImage("07ZZ000102000001", payload, "07zz000102000001.img"); // no image id
    folder.writeImage("0710", payload, "0710.img");                         // too short for an id
    folder.writeImage("0010010100000001", payload);                         // utility image
    folder.write("readme.txt", bytesOf("not an image"));
    // A directory with an image-like name; it is absent from the expected map below, so it gets no
    // record.
    std::filesystem::create_directory(folder.path("0710010200000009.img"));

    Firmware::scan();

    // The utility image, readme.txt and the directory have no record. Only the two images whose
    // header is upper-case and matches their name verify; the lower-case header fails even though
    // its name matches.
    std::map<std::string, int> expected = {
        {"0710010A00000001.img", 1},
        {"0a0100030000a5f0.img", 1},
        {"0a0100030000b5f0.img", 2},
        {"0710010200000003.img", 2},
        {"0710010200000004.img", 2},
        {"07zz000102000001.img", 2},
        {"0710.img", 2},
    };
    EXPECT_EQ(statusesByFile(), expected);
    // Seven records in all: two with status 1 and five with status 2.
    EXPECT_EQ(Firmware::count(FwStatus::Verified), 2);
    EXPECT_EQ(Firmware::count(FwStatus::Failed), 5);

    // Records are keyed by the SHA-1 of the file; a scan record reports its file's size.
    ByteArray file = makeImage("0710010A00000001", payload);
    auto record = Firmware::record(sha1Text(file));
    ASSERT_TRUE(record.has_value());
    EXPECT_STREQ(record->file, "0710010A00000001.img");
    vtjs::value reply = vtjs::parse(Firmware::toJson());
    for (const vtjs::value& r : reply["response"].elements())
        if (r["file"].asString() == "0710010A00000001.img") {
            EXPECT_EQ(r["size"].asInt(), int(file.size()));
            EXPECT_EQ(r["algo"].asString(), "sha256");
            // The version comes from name characters 4 to 7: "010A" splits into the bytes 01 and
            // 0A.
            EXPECT_EQ(r["version"].asString(), "01.0A");
            EXPECT_EQ(r["tag"].asString(), sha1Text(file));
        }
    EXPECT_EQ(Firmware::algoOfImage("0010010100000001.img"), "Utility");
    // A ten-digit name yields no algorithm.
    EXPECT_EQ(Firmware::algoOfImage("0710000101.img"), "");
    // A path that leaves the folder is not reported as existing; the next check shows the ".img"
    // suffix may be omitted.
    EXPECT_FALSE(Firmware::imageExists("../cache/firmware"));
    EXPECT_TRUE(Firmware::imageExists("0710010A00000001"));
}

TEST(FirmwareStore, ImageNamesYieldVersionAndDigits)
{
    // Each case lists a name, its expected version word, and the hex digits at positions 2 and 3.
    struct Case
    {
        const char* file;
        uint16_t word;
        int digit2, digit3;
    } cases[] = {
        {"071A010A00000001.img", 0x010A, 1, 0xA},
        {"07f3ff0200000001", 0xFF02, 0xF, 3},
        {"07xy0102", 0x0102, 0, 0},
        {"0710010", 0, 1, 0}, // too short for a version
        {"07", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Firmware::versionWordOfImage(c.file), c.word);
        // 0xEE marks "not written". The cases whose word is 0 expect 0 here, so
        // versionPartsOfImage writes zeros rather than leaving the outputs untouched.
        uint8_t major = 0xEE, minor = 0xEE;
        Firmware::versionPartsOfImage(c.file, &major, &minor);
        EXPECT_EQ(major, c.word >> 8);
        EXPECT_EQ(minor, c.word & 0xFF);
        EXPECT_EQ(Firmware::digit2OfImage(c.file), c.digit2);
        EXPECT_EQ(Firmware::digit3OfImage(c.file), c.digit3);
    }
    // A missing out-argument: nothing is written.
    uint8_t major = 0xEE;
    // With one output null, the other is not written either.
    Firmware::versionPartsOfImage("0710010200000001.img", &major, nullptr);
    EXPECT_EQ(major, 0xEE);
}

TEST(FirmwareStore, ChoosesTheImageOfAnAlgorithmByVersionAndReadsSnapshotRates)
{
    FirmwareFolder folder;
    ByteArray a = makeImage("0710010200000001", testPayload(500, 2));
    ByteArray b = makeImage("0710010A00000001", testPayload(500, 3));
    folder.write("0710010200000001.img", a);
    folder.write("0710010A00000001.img", b);
    // Two keccak images with the same version word: the one whose tag sorts first wins.
    ByteArray k1 = makeImage("0110010400000001", testPayload(500, 4));
    ByteArray k2 = makeImage("0110010400000002", testPayload(500, 5));
    folder.write("0110010400000001.img", k1);
    folder.write("0110010400000002.img", k2);
    // Tags compare as hex text, so which file wins depends on the two digests.
    std::string firstKeccak = sha1Text(k1) < sha1Text(k2) ? "0110010400000001.img" : "0110010400000002.img";
    // Snapshot entries are keyed by tag: 125 with a multiplier of 12 reads as 1500 (125 × 12), and
    // a multiplier of 0 leaves 125. The "0000" tag matches no file.
    std::ofstream(folder.cacheFile("firmware.cache"))
        << R"({"files":"/fw/","timestamp":"abcd1234","images":[)"
        << R"({"tag":")" << sha1Text(b) << R"(","file":"x","expected":125,"expectedmult":12,"size":1},)"
        << R"({"tag":")" << sha1Text(a) << R"(","file":"x","expected":125,"expectedmult":0,"size":1},)"
        << R"({"tag":")" << sha1Text(k1) << R"(","file":"x","expected":-5,"expectedmult":3,"size":1},)"
        << R"({"tag":"0000","file":"x","expected":9,"expectedmult":9,"size":1}]})";
    // The stored tag differs from the cache's timestamp, and after the scan updatePending is
    // expected to be set.
    Firmware::storeTag("abcd1233");

    Firmware::scan();

    // Version 0 picks the highest version word (0x010A over 0x0102); a nonzero word must match
    // exactly, or the result is empty.
    EXPECT_EQ(Firmware::getFirmware("sha256", 0), "0710010A00000001.img");
    EXPECT_EQ(Firmware::getFirmware("sha256", 0x0102), "0710010200000001.img");
    EXPECT_EQ(Firmware::getFirmware("sha256", 0x0105), "");
    EXPECT_EQ(Firmware::getFirmware("tribus", 0), "");
    EXPECT_EQ(Firmware::getFirmware("keccak", 0), firstKeccak);
    // "keccakc" resolves to the same images as keccak.
    EXPECT_EQ(Firmware::getFirmware("keccakc", 0), firstKeccak);
    EXPECT_TRUE(Firmware::hasImageFor("keccakc"));
    EXPECT_FALSE(Firmware::hasImageFor("tribus"));

    EXPECT_EQ(Firmware::record(sha1Text(b))->expected, 1500u);
    EXPECT_EQ(Firmware::record(sha1Text(a))->expected, 125u);
    // The algorithm name matches regardless of case, and the maximum is taken over that
    // algorithm's images.
    EXPECT_EQ(Firmware::maxExpected("SHA256"), 1500u);
    // A negative rate counts as unknown: the algorithm's nominal board rate stands in.
    EXPECT_EQ(Firmware::record(sha1Text(k1))->expected, 0u);
    EXPECT_EQ(Firmware::maxExpected("keccak"), algoRateByName("keccak"));
    // With no image for the algorithm the result is 0.
    EXPECT_EQ(Firmware::maxExpected("tribus"), 0u);
    EXPECT_TRUE(Firmware::updatePending);
}

TEST(FirmwareStore, ALostChangedOrDamagedImageIsNoLongerChosen)
{
    FirmwareFolder folder;
    ByteArray old = makeImage("0710010A00000001", testPayload(800, 6));
    folder.write("0710010A00000001.img", old);
    folder.writeImage("0710010200000001", testPayload(800, 7));
    folder.writeImage("0110010400000001", testPayload(800, 8));
    Firmware::scan();
    // All three names carry valid headers, so all three verify.
    ASSERT_EQ(Firmware::count(FwStatus::Verified), 3);

    // Replaced by other bytes under the same name: the old tag is no longer a usable image.
    ByteArray replacement = makeImage("0710010A00000001", testPayload(900, 9));
    folder.write("0710010A00000001.img", replacement);
    std::filesystem::remove(folder.path("0110010400000001.img"));
    Firmware::scan();
    // The old tag keeps its record but now fails, and the removed keccak file leaves no image for
    // keccak.
    EXPECT_EQ(Firmware::record(sha1Text(old))->status, FwStatus::Failed);
    EXPECT_EQ(Firmware::record(sha1Text(replacement))->status, FwStatus::Verified);
    EXPECT_FALSE(Firmware::hasImageFor("keccak"));
    EXPECT_EQ(Firmware::getFirmware("keccak", 0), "");

    // A payload found damaged stays refused until the file's bytes change.
    Firmware::markDamaged(sha1Text(replacement), "0710010A00000002.img"); // not the record's file
    EXPECT_EQ(Firmware::record(sha1Text(replacement))->status, FwStatus::Verified);
    // With the matching file name the mark holds: after the next scan the record fails, and sha256
    // falls back to the other image.
    Firmware::markDamaged(sha1Text(replacement), "0710010A00000001.img");
    Firmware::scan();
    EXPECT_EQ(Firmware::record(sha1Text(replacement))->status, FwStatus::Failed);
    EXPECT_EQ(Firmware::getFirmware("sha256", 0), "0710010200000001.img");
}

namespace {

struct Recorder : IFirmwareListener
{
    explicit Recorder(std::vector<std::string>& out) : seen(out) {}
    void onFirmwareStatus(const AString& file, FwStatus status) override
    {
        seen.push_back("listener " + file + " " + std::to_string(int(status)));
    }
    std::vector<std::string>& seen;
};

// A plain function cannot capture, so it reaches the test's vector through this pointer, which
// must be set before any notify.
std::vector<std::string>* plainSeen;
void plainCallback(const AString& file, FwStatus)
{
    plainSeen->push_back("plain " + file);
}

} // namespace

// This process's bytes read so far ("rchar" of /proc/self/io).
uint64_t bytesRead()
{
    // /proc/self/io holds "key: value" lines. rchar counts all bytes this process has read, so the
    // difference between two readings measures a scan's reads.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    // Reached when rchar is missing or the file cannot be read.
    return 0;
}

// A scan reads again only the files whose size, modification time or identity changed since the last
// one: the update checker may scan every time it starts a catalogue pass.
TEST(FirmwareStore, ARescanHashesOnlyChangedFiles)
{
    FirmwareFolder folder;
    // A 4 MiB image makes a full rehash overshoot the 1 MiB limit checked below.
    ByteArray payload = testPayload(4 << 20, 2);
    folder.writeImage("0710010A00000001", payload);
    Firmware::scan();
    const uint64_t before = bytesRead();
    Firmware::scan();
    // An unchanged file must not be hashed again: the second scan reads well under the image's
    // size.
    EXPECT_LT(bytesRead() - before, uint64_t(1) << 20);
    EXPECT_EQ(Firmware::count(FwStatus::Verified), 1);

    // New bytes of the same size under the same name, written in place and by a rename.
    for (uint32_t seed : {3u, 4u}) {
        ByteArray other = makeImage("0710010A00000001", testPayload(4 << 20, seed));
        if (seed == 3) {
            // Opening with in and out does not truncate, and the write covers the whole file, so
            // the size is unchanged.
            std::fstream f(folder.path("0710010A00000001.img"),
                           std::ios::in | std::ios::out | std::ios::binary);
            f.write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
        } else {
            folder.write("new.tmp", other);
            std::filesystem::rename(folder.path("new.tmp"), folder.path("0710010A00000001.img"));
        }
        Firmware::scan();
        auto record = Firmware::record(sha1Text(other));
        ASSERT_TRUE(record.has_value()) << seed;
        EXPECT_EQ(record->status, FwStatus::Verified) << seed;
    }
}

TEST(FirmwareStore, NotifiesListenersThenCallbacksAndAnEmptyStoreReplies)
{
    FirmwareFolder folder;
    std::vector<std::string> seen;
    plainSeen = &seen;
    Firmware::addCallback([&](const AString& file, FwStatus) { seen.push_back("lambda " + file); });
    // An empty callback is accepted and adds nothing to what is seen.
    Firmware::addCallback(FirmwareCallback());
    Firmware::addCallback(plainCallback);
    // Added last but notified first: listeners run before callbacks, and callbacks run in the
    // order they were added.
    Firmware::addListener(std::make_shared<Recorder>(seen));

    Firmware::notify("a.img", FwStatus::Download);
    EXPECT_EQ(seen, (std::vector<std::string>{"listener a.img 3", "lambda a.img", "plain a.img"}));

    seen.clear();
    // A function callback is removed by its pointer.
    Firmware::removeCallback(plainCallback);
    // Shutdown drops listeners but keeps callbacks, so only the lambda still reports.
    Firmware::shutdown(); // listeners go, callbacks stay
    Firmware::notify("b.img", FwStatus::Verified);
    EXPECT_EQ(seen, (std::vector<std::string>{"lambda b.img"}));
    // Removing a lambda that was never added is accepted, even twice.
    Firmware::removeCallback([](const AString&, FwStatus) {});
    Firmware::removeCallback([](const AString&, FwStatus) {});

    // No scan ran over this test's folder, so the reply succeeds with an empty response.
    EXPECT_EQ(Firmware::toJson(), R"({"result":true,"error":null,"response":[]})");
}
