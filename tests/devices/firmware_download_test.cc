#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/conf.h"
#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "devices/imagetransfer.h"
#include "tests/devices/firmwarefolder.h"
#include "tests/devices/logtail.h"
#include "tests/peers/makerservices.h"
#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"
#include "vlib/afile.h"
#include "vlib/console.h"
#include "vlib/logging.h"
#include "vlib/web.h"

namespace fs = std::filesystem;

namespace {

constexpr char SHA256_ID[] = "0710010200000001";
constexpr char KECCAK_ID[] = "0110010400000001";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const ByteArray& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Every notification, in order, as "file status".
struct Events : IFirmwareListener
{
    void onFirmwareStatus(const AString& file, FwStatus status) override
    {
        std::lock_guard lock(mutex);
        seen.push_back(file + " " + std::to_string(int(status)));
    }
    std::vector<std::string> list()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

// The routes of the service requests the double received, in order.
std::vector<std::string> routesRequested(const MakerServices& maker)
{
    std::vector<std::string> out;
    vtjs::value log = vtjs::parse(maker.requests());
    for (const vtjs::value& r : log.elements())
        out.push_back(r["route"].isNull() ? std::string("?") : r["route"].asString());
    return out;
}

// The file flushes and renames of this process while a FileTrace lives, as "fsync PATH" and
// "rename FROM TO": the test program's own fsync and rename stand before the C library's.
class FileTrace
{
public:
    FileTrace() { set(true); }
    ~FileTrace() { set(false); }
    // The events that name a path under the folder, in order.
    std::vector<std::string> under(const std::string& folder)
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const std::string& e : events)
            if (e.find(" " + folder) != std::string::npos)
                found.push_back(e);
        return found;
    }
    static void record(const std::string& event)
    {
        std::lock_guard lock(mutex);
        if (on)
            events.push_back(event);
    }

private:
    static void set(bool now)
    {
        std::lock_guard lock(mutex);
        on = now;
        events.clear();
    }
    static inline std::mutex mutex;
    static inline bool on = false;
    static inline std::vector<std::string> events;
};

} // namespace

namespace {

// The path of what the open descriptor fd leads to; empty when it cannot be read.
std::string pathOf(int fd)
{
    char path[4096] = {};
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    return std::string(path, n > 0 ? size_t(n) : 0);
}

} // namespace

extern "C" int fsync(int fd)
{
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    FileTrace::record("fsync " + pathOf(fd));
    return real(fd);
}

// The download renames relative to the firmware folder's descriptor: each side is named through it.
extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept
{
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*)>(dlsym(RTLD_NEXT, "renameat"));
    FileTrace::record("rename " + pathOf(fromFolder) + "/" + from + " " + pathOf(toFolder) + "/" + to);
    return real(fromFolder, from, toFolder, to);
}

class FirmwareDownload : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override
    {
        ASSERT_NE(maker.port(), 0);
        Firmware::catalogueUrl = maker.url("firmware/cfw3");
        Firmware::tagUrl = maker.url("firmware/tag");
        // The software endpoint's origin is the download server.
        Firmware::setDownloadBase(maker.url("software/dev"));
        Firmware::storeTag("");
        Firmware::addListener(events);
        setConf("");
    }
    void TearDown() override
    {
        Firmware::shutdown();
        Firmware::downloadPace = {};
        web::stallTimeoutS = 30;
        setConf("");
    }
    void setConf(const std::string& members)
    {
        std::string path = work.path("veltra.conf");
        std::ofstream(path) << "{" << members << "}";
        ASSERT_TRUE(Conf::instance()->load(path));
    }
    // An image the double serves; returns its file bytes.
    ByteArray serve(const std::string& id, size_t size, uint32_t seed)
    {
        ByteArray file = makeImage(id, testPayload(size, seed));
        writeBytes(served.path(id + ".img"), file);
        return file;
    }
    // What the double answers for an image instead of the served file.
    void replaceAnswer(const std::string& id, const ByteArray& bytes)
    {
        writeBytes(content.path("files/" + std::string(id) + ".img"), bytes);
    }
    // Runs one catalogue pass and waits for its end.
    bool pass(bool force = false)
    {
        Firmware::downloadUpdates(force);
        return waitFor([] { return Firmware::downloadState == 0; }, std::chrono::seconds(30));
    }
    std::string firmwareFile(const std::string& id) const { return folder.path(id + ".img"); }
    bool onlyImagesInFirmwareFolder(size_t n) const
    {
        size_t count = 0;
        for (const auto& e : fs::directory_iterator(folder.path("")))
            if (isImageFileName(e.path().filename().string()))
                ++count;
            else
                return false;
        return count == n;
    }

    FirmwareFolder folder;
    ScratchDir work, served, content;
    MakerServices maker{served.dir(), content.dir()};
    std::shared_ptr<Events> events = std::make_shared<Events>();
};

TEST_F(FirmwareDownload, TagCheckStoresANewTagAndMarksAnUpdate)
{
    Firmware::storeTag("5e1c0a77"); // the double's tag
    Firmware::checkUpdates(false);
    EXPECT_FALSE(Firmware::updatePending);

    ASSERT_TRUE(maker.setTag("abcd1234x"));
    Firmware::checkUpdates(false);
    EXPECT_FALSE(Firmware::updatePending);
    EXPECT_EQ(Firmware::storedTag(), "5e1c0a77");

    ASSERT_TRUE(maker.setTag("abcd1234"));
    setConf("\"nodownload\":true");
    Firmware::checkUpdates(false);
    EXPECT_FALSE(Firmware::updatePending);
    Firmware::checkUpdates(true);
    EXPECT_TRUE(Firmware::updatePending);
    EXPECT_EQ(Firmware::storedTag(), "abcd1234");
    for (const vtjs::value& r : vtjs::parse(maker.requests()).elements())
        EXPECT_EQ(r["query"].asString(), "ver=1.0.3RC11");
}

TEST_F(FirmwareDownload, APassDownloadsChecksAndAnnouncesNewImages)
{
    ByteArray sha = serve(SHA256_ID, 300000, 1);
    ByteArray keccak = serve(KECCAK_ID, 200000, 2);
    serve("0010010100000001", 1000, 3); // a utility image: never downloaded
    Firmware::updatePending = true;

    ASSERT_TRUE(pass());

    EXPECT_EQ(readFile(firmwareFile(SHA256_ID)), std::string(sha.begin(), sha.end()));
    EXPECT_EQ(readFile(firmwareFile(KECCAK_ID)), std::string(keccak.begin(), keccak.end()));
    EXPECT_TRUE(onlyImagesInFirmwareFolder(2));
    for (const ByteArray* file : {&sha, &keccak}) {
        auto r = Firmware::record(sha1Text(*file));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, FwStatus::Verified);
        EXPECT_EQ(r->expected, 1000000u);
        EXPECT_EQ(r->progress, 10000u);
    }
    std::vector<std::string> expected{KECCAK_ID + std::string(".img 3"), SHA256_ID + std::string(".img 3"),
                                      KECCAK_ID + std::string(".img 1"), SHA256_ID + std::string(".img 1")};
    // Announcements in catalogue order (file names), downloads in tag order.
    std::vector<std::string> seen = events->list();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.begin() + 2),
              std::set<std::string>(expected.begin(), expected.begin() + 2));
    EXPECT_EQ(std::set<std::string>(seen.begin() + 2, seen.end()),
              std::set<std::string>(expected.begin() + 2, expected.end()));
    EXPECT_FALSE(Firmware::updatePending);
    EXPECT_EQ(Firmware::storedTag(), "5e1c0a77");
    EXPECT_EQ(Firmware::getFirmware("keccak", 0), AString(KECCAK_ID) + ".img");

    // The snapshot is the catalogue with two blanks; an unchanged catalogue leaves it alone and
    // downloads nothing again.
    std::string snapshot = readFile(folder.cacheFile("firmware.cache"));
    ASSERT_TRUE(snapshot.ends_with("}  "));
    struct stat before
    {
    };
    stat(folder.cacheFile("firmware.cache").c_str(), &before);
    maker.reset();
    ASSERT_TRUE(pass());
    struct stat after
    {
    };
    stat(folder.cacheFile("firmware.cache").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(routesRequested(maker), std::vector<std::string>{"firmware/cfw3"});
    EXPECT_EQ(events->list().size(), 4u);

    // An announced image whose file went is to be downloaded again, not chosen.
    fs::remove(firmwareFile(SHA256_ID));
    Firmware::scan();
    EXPECT_EQ(Firmware::record(sha1Text(sha))->status, FwStatus::Download);
    EXPECT_EQ(Firmware::getFirmware("sha256", 0), "");
}

TEST_F(FirmwareDownload, HostileCatalogueEntriesAreRefused)
{
    ByteArray sha = serve(SHA256_ID, 1000, 4);
    std::string tag = sha1Text(sha);
    auto element = [&](const std::string& file,
                       const std::string& numbers = "\"expected\":5,\"expectedmult\":2") {
        return "{\"tag\":\"" + tag + "\",\"file\":\"" + file + "\"," + numbers +
               ",\"size\":" + std::to_string(sha.size()) + "}";
    };
    auto catalogue = [](const std::string& files, const std::string& images) {
        return "{\"files\":\"" + files + "\",\"timestamp\":\"01020304\",\"images\":[" + images + "]}";
    };
    struct Case
    {
        std::string text;
        size_t records; // in the store afterwards
        bool downloads; // an image request reaches the server
    } cases[] = {
        {catalogue("/veltra.example/files/", element("../../cache/ep.cache")), 0, false},
        {catalogue("/veltra.example/files/", element("0710010200000001.img/x")), 0, false},
        {catalogue("/veltra.example/files/", element("0710010200000001.img?x=1")), 0, false},
        {catalogue("/veltra.example/files/", element("0710010200000001")), 0, false},
        {catalogue("@evil.example/", element(std::string(SHA256_ID) + ".img")), 1, false},
        {catalogue("/veltra.example/../x/", element(std::string(SHA256_ID) + ".img")), 1, false},
        {catalogue("/veltra.example/files/?", element(std::string(SHA256_ID) + ".img")), 1, false},
        {catalogue("/veltra.example/files/#", element(std::string(SHA256_ID) + ".img")), 1, false},
        {catalogue("\\\\evil.example\\\\", element(std::string(SHA256_ID) + ".img")), 1, false},
        // Refused names and paths are logged with their control characters escaped.
        {catalogue("/veltra.example/files/", element("\\u001b]0;owned\\u0007\\u009b2J.img")), 0, false},
        {catalogue("\\u001b[2J", element(std::string(SHA256_ID) + ".img")), 1, false},
        {catalogue("/veltra.example/files/", element(std::string(SHA256_ID) + ".img")), 1, true},
    };
    LogTail log;
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        Firmware::shutdown();
        maker.reset();
        ASSERT_TRUE(maker.serve("firmware/cfw3", c.text));
        ASSERT_TRUE(pass());
        EXPECT_EQ(Firmware::count(FwStatus::Download) + Firmware::count(FwStatus::Verified), int(c.records))
            << c.text;
        auto routes = routesRequested(maker);
        EXPECT_EQ(routes.size() > 1, c.downloads) << c.text;
        EXPECT_TRUE(onlyImagesInFirmwareFolder(c.downloads ? 1 : 0)) << c.text;
        for (const std::string& line : log.newLines()) {
            EXPECT_EQ(line.find_first_of("\x1b\x07\x9b"), std::string::npos) << line;
            lines.push_back(line);
        }
    }
    EXPECT_EQ(1, LogTail::count(lines, "refused the image name \\x1b]0;owned\\x07\\xc2\\x9b2J.img"));
    EXPECT_EQ(1, LogTail::count(lines, "refused the image path \\x1b[2J"));
    // Negative rates count as unknown; a snapshot is written only from a catalogue read completely.
    Firmware::shutdown();
    fs::remove(folder.cacheFile("firmware.cache"));
    ASSERT_TRUE(maker.serve(
        "firmware/cfw3", catalogue("/veltra.example/files/", element(std::string(SHA256_ID) + ".img",
                                                                     "\"expected\":-5,\"expectedmult\":2"))));
    ASSERT_TRUE(pass());
    EXPECT_EQ(Firmware::record(tag)->expected, 0u);
    EXPECT_TRUE(fs::exists(folder.cacheFile("firmware.cache")));
    fs::remove(folder.cacheFile("firmware.cache"));
    ASSERT_TRUE(maker.serve(
        "firmware/cfw3",
        catalogue("/veltra.example/files/",
                  element(std::string(SHA256_ID) + ".img", "\"expected\":5,\"expectedmult\":4294967296"))));
    ASSERT_TRUE(pass());
    EXPECT_FALSE(fs::exists(folder.cacheFile("firmware.cache")));
}

TEST_F(FirmwareDownload, BadDownloadsLeaveNoFileAndThePreviousImageUntouched)
{
    ByteArray good = serve(SHA256_ID, 200000, 5);
    // An older image under the same name stays until a checked download replaces it.
    ByteArray older = makeImage(SHA256_ID, testPayload(1000, 6));
    writeBytes(firmwareFile(SHA256_ID), older);
    web::stallTimeoutS = 1;

    ByteArray corrupt = good;
    corrupt[corrupt.size() / 2] ^= 1;
    ByteArray foreign = makeImage(SHA256_ID, testPayload(200000, 7)); // genuine, but not the announced one
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        FwStatus status;
    } cases[] = {
        {"corrupt", [&] { replaceAnswer(SHA256_ID, corrupt); }, FwStatus::Failed},
        {"foreign", [&] { replaceAnswer(SHA256_ID, foreign); }, FwStatus::Failed},
        {"truncated", [&] { replaceAnswer(SHA256_ID, good.left(int(good.size()) / 2)); }, FwStatus::Failed},
        {"oversized",
         [&] { maker.fault("files/" + std::string(SHA256_ID) + ".img", "huge", "\"size\":4000000"); },
         FwStatus::Download},
        {"stalled", [&] { maker.fault("files/" + std::string(SHA256_ID) + ".img", "stall"); },
         FwStatus::Download},
        {"missing", [&] { maker.set("files/" + std::string(SHA256_ID) + ".img", "\"status\":404"); },
         FwStatus::Download},
    };
    for (const Case& c : cases) {
        // Refused bytes are not fetched again from the same announced file: each case starts afresh.
        Firmware::shutdown();
        Firmware::addListener(events);
        maker.reset();
        fs::remove_all(content.path("files"));
        c.arrange();
        ASSERT_TRUE(pass()) << c.what;
        auto r = Firmware::record(sha1Text(good));
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(readFile(firmwareFile(SHA256_ID)), std::string(older.begin(), older.end())) << c.what;
        EXPECT_TRUE(onlyImagesInFirmwareFolder(1)) << c.what;
        EXPECT_TRUE(events->list().back() == std::string(SHA256_ID) + ".img " + std::to_string(int(c.status)))
            << c.what;
    }
    // A failed transfer is tried again at the next pass; the good image finally replaces the older one.
    maker.reset();
    fs::remove_all(content.path("files"));
    ASSERT_TRUE(pass());
    EXPECT_EQ(Firmware::record(sha1Text(good))->status, FwStatus::Verified);
    EXPECT_EQ(readFile(firmwareFile(SHA256_ID)), std::string(good.begin(), good.end()));
}

TEST_F(FirmwareDownload, LimitedDownloadAndShutdownDuringATransfer)
{
    ByteArray image = serve(SHA256_ID, 4 << 20, 8); // the payload does not compress
    // At 2048 KiB/s the transfer takes about 2 s; unlimited, loopback takes milliseconds. libcurl reads
    // what the socket already holds (up to about 1.6 MiB) before it first holds back, so half of it is
    // the bound.
    const int limitKiB = 2048;
    setConf("\"download_limit\":" + std::to_string(limitKiB));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pass());
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(image.size() * 1000 / (limitKiB * 1024) / 2));
    EXPECT_EQ(Firmware::record(sha1Text(image))->status, FwStatus::Verified);

    // A transfer that trickles is aborted by the shutdown, which waits for the thread.
    setConf("");
    fs::remove(firmwareFile(SHA256_ID));
    Firmware::shutdown();
    maker.fault("files/" + std::string(SHA256_ID) + ".img", "slow", "\"seconds\":60");
    Firmware::downloadUpdates(false);
    ASSERT_TRUE(waitFor([] { return Firmware::downloadState == 2; }));
    Firmware::downloadUpdates(false); // a second pass does not start while one runs
    const auto stopping = std::chrono::steady_clock::now();
    Firmware::shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(20)); // it trickles 60 s
    EXPECT_EQ(Firmware::downloadState, 0);
    EXPECT_EQ(threadsNamed("firmware"), 0);
    EXPECT_TRUE(onlyImagesInFirmwareFolder(0));
}

// Without a terminal (a pipe, the service manager's journal) every progress line would stay a line of
// its own, one per received piece: a few lines remain, the last at 100 % right before the result.
TEST_F(FirmwareDownload, ARedirectedConsoleGetsAFewProgressLinesAndTheLast)
{
    serve(SHA256_ID, 3 << 20, 13);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const bool passed = pass();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(passed);

    std::vector<std::string> lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    auto isProgress = [](const std::string& line) { return line.find("Downloading ") != std::string::npos; };
    // The first, at most one per interval that passed, and the last.
    const long intervals = long(elapsed / std::chrono::milliseconds(redirectedStatusIntervalMs));
    EXPECT_LE(std::count_if(lines.begin(), lines.end(), isProgress), intervals + 2) << console;
    auto done = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Download complete") != std::string::npos;
    });
    ASSERT_NE(done, lines.end()) << console;
    ASSERT_NE(done, lines.begin()) << console;
    EXPECT_TRUE(isProgress(*(done - 1)) && (done - 1)->ends_with("100.00%")) << console;
}

// A catalogue pass and a tag check whose server stalls end at a stop, not at the stall time-out.
TEST_F(FirmwareDownload, AStopEndsAStalledCatalogueOrTagRequestAtOnce)
{
    auto requested = [&](const std::string& route) {
        return waitFor([&] {
            auto routes = routesRequested(maker);
            return std::find(routes.begin(), routes.end(), route) != routes.end();
        });
    };
    ASSERT_TRUE(maker.fault("firmware/cfw3", "stall"));
    Firmware::downloadUpdates(false);
    ASSERT_TRUE(requested("firmware/cfw3"));
    auto start = std::chrono::steady_clock::now();
    Firmware::shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)); // not the 30 s stall
    EXPECT_EQ(Firmware::downloadState, 0);
    EXPECT_EQ(threadsNamed("firmware"), 0);

    ASSERT_TRUE(maker.fault("firmware/tag", "stall"));
    std::atomic<bool> stop{false};
    std::thread checker([&] { Firmware::checkUpdates(false, [&] { return stop.load(); }); });
    EXPECT_TRUE(requested("firmware/tag"));
    start = std::chrono::steady_clock::now();
    stop = true;
    checker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)); // not the 30 s stall
    EXPECT_FALSE(Firmware::updatePending);
}

// A malformed element ends the reading of the catalogue, not what was read before it: earlier elements
// stay applied, records marked by an earlier pass are still downloaded, and the update stays pending.
TEST_F(FirmwareDownload, AMalformedElementKeepsWhatCameBeforeIt)
{
    ByteArray earlier = serve(KECCAK_ID, 2000, 9);
    ByteArray first = serve(SHA256_ID, 2000, 10);
    ByteArray after = serve("0710010300000001", 2000, 11);
    auto element = [](const ByteArray& file, const std::string& name, bool withSize) {
        return "{\"tag\":\"" + sha1Text(file) + "\",\"file\":\"" + name +
               "\",\"expected\":5,\"expectedmult\":2" +
               (withSize ? ",\"size\":" + std::to_string(file.size()) : std::string()) + "}";
    };
    auto catalogue = [](const std::string& images) {
        return "{\"files\":\"/veltra.example/files/\",\"timestamp\":\"01020304\",\"images\":[" + images +
               "]}";
    };
    // An earlier pass marked the keccak image, whose download failed then.
    ASSERT_TRUE(
        maker.serve("firmware/cfw3", catalogue(element(earlier, std::string(KECCAK_ID) + ".img", true))));
    ASSERT_TRUE(maker.set("files/" + std::string(KECCAK_ID) + ".img", "\"status\":404"));
    ASSERT_TRUE(pass());
    ASSERT_EQ(Firmware::record(sha1Text(earlier))->status, FwStatus::Download);
    ASSERT_TRUE(maker.reset());

    // A utility element without "size" is passed over; the element after the sha256 one lacks it.
    Firmware::updatePending = true;
    ASSERT_TRUE(maker.serve("firmware/cfw3", catalogue(element(first, "0010010100000001.img", false) + "," +
                                                       element(first, std::string(SHA256_ID) + ".img", true) +
                                                       "," + element(after, "0710010300000001.img", false))));
    ASSERT_TRUE(pass());
    EXPECT_EQ(Firmware::record(sha1Text(first))->status, FwStatus::Verified);
    EXPECT_EQ(Firmware::record(sha1Text(earlier))->status, FwStatus::Verified);
    EXPECT_FALSE(Firmware::record(sha1Text(after)).has_value());
    EXPECT_TRUE(Firmware::updatePending) << "the catalogue is to be read again";
    EXPECT_EQ(Firmware::storedTag(), "01020304");
    EXPECT_FALSE(fs::exists(firmwareFile("0710010300000001")));
}

// An image server that drips bytes (enough to never look stalled) is cut off once the download's
// average rate falls under the floor; at the same pace a healthy download completes.
TEST_F(FirmwareDownload, ADrippingDownloadEndsAtTheRateFloor)
{
    ByteArray image = serve(SHA256_ID, 4000, 12);
    Firmware::downloadPace = {500, 2000}; // this image may take 0.5 s + its size / 2000 B/s
    const auto deadline = std::chrono::milliseconds(500 + image.size() * 1000 / 2000);
    ASSERT_TRUE(maker.fault("files/" + std::string(SHA256_ID) + ".img", "slow", "\"seconds\":30"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pass());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, deadline + std::chrono::seconds(3));
    EXPECT_EQ(Firmware::record(sha1Text(image))->status, FwStatus::Download);
    EXPECT_TRUE(onlyImagesInFirmwareFolder(0));

    ASSERT_TRUE(maker.reset());
    ASSERT_TRUE(pass());
    EXPECT_EQ(Firmware::record(sha1Text(image))->status, FwStatus::Verified);
}

// An image download that starts on https checks the server's certificate, follows a redirect on https,
// and never follows one to http.
TEST(ImageTransfer, RedirectsKeepTheHttpsScheme)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    PeerProcess peer(VELTRA_SOURCE_DIR "/tests/vlib/http_double.py", {});
    int origin = 0, proxy = 0, tls = 0;
    ASSERT_EQ(std::sscanf(peer.firstLine().c_str(), "%d %d %d", &origin, &proxy, &tls), 3)
        << peer.firstLine();
    struct Case
    {
        std::string path;
        bool trusted; // the double's self-signed certificate is trusted by this handle only
        bool completes;
        std::string body;
    } cases[] = {
        {"/redirect/1", true, true, "arrived"},
        {"/redirect/1", false, false, ""},
        {"/redirect-http/" + std::to_string(origin), true, false, ""},
    };
    for (const Case& c : cases) {
        Firmware::DownloadContext context;
        context.limit = 1000;
        context.file = std::tmpfile();
        ASSERT_NE(context.file, nullptr);
        char error[CURL_ERROR_SIZE] = {};
        CURL* h = curl_easy_init();
        ASSERT_NE(h, nullptr);
        setImageTransferOptions(h, "https://localhost:" + std::to_string(tls) + c.path, context, error);
        if (c.trusted)
            curl_easy_setopt(h, CURLOPT_CAINFO, VELTRA_SOURCE_DIR "/tests/vlib/selfsigned.pem");
        CURLcode code = web::perform(h, {});
        curl_easy_cleanup(h);
        EXPECT_EQ(code == CURLE_OK, c.completes) << c.path << ": " << error;
        std::string body(size_t(context.written), '\0');
        std::rewind(context.file);
        body.resize(std::fread(body.data(), 1, body.size(), context.file));
        std::fclose(context.file);
        EXPECT_EQ(body, c.body) << c.path;
    }
}

// The downloaded image reaches the disk under its temporary name before the rename gives it the image's
// name, and the folder holding the new name is flushed after it: a power cut leaves the old image or the
// new one under the name, never a truncated file.
TEST_F(FirmwareDownload, ADownloadedImageIsOnDiskBeforeItTakesTheNameAndTheNameAfter)
{
    ByteArray image = serve(SHA256_ID, 2000, 13);
    FileTrace trace;
    ASSERT_TRUE(pass());
    ASSERT_EQ(Firmware::record(sha1Text(image))->status, FwStatus::Verified);
    const std::string firmware = fs::canonical(folder.path("")).string();
    const std::vector<std::string> seen = trace.under(firmware);
    ASSERT_FALSE(seen.empty());
    const std::string part = seen.front().substr(std::string("fsync ").size());
    EXPECT_TRUE(
        part.starts_with(firmware + "/.download-" + SHA256_ID + ".img.tmp." + std::to_string(getpid()) + "."))
        << part;
    EXPECT_EQ(seen, (std::vector<std::string>{"fsync " + part,
                                              "rename " + part + " " + firmware + "/" + SHA256_ID + ".img",
                                              "fsync " + firmware}));
}

// The firmware and cache folders, held since they were first used, are moved away and links to folders
// elsewhere put at their names (as a cleaner and another user could do with folders in /tmp): the download,
// its temporary file and the catalogue's copy go to the folders held, and nothing reaches the links' targets.
TEST_F(FirmwareDownload, FoldersSwappedForLinksAfterTheyWereHeldGetNothingOfTheWrites)
{
    const ByteArray image = serve(SHA256_ID, 2000, 21);
    ScratchDir outside;
    for (const char* name : {"firmware", "cache"}) {
        ASSERT_GE(DataDir::folderOf(name).fd, 0) << name;
        const std::string at = DataDir::path() + name;
        fs::rename(at, at + ".held");
        fs::create_directory(outside.path(name));
        fs::create_directory_symlink(outside.path(name), at);
    }
    ASSERT_TRUE(pass());
    EXPECT_EQ(Firmware::record(sha1Text(image))->status, FwStatus::Verified);
    EXPECT_TRUE(fs::is_empty(outside.path("firmware")));
    EXPECT_TRUE(fs::is_empty(outside.path("cache")));
    EXPECT_EQ(readFile(DataDir::path() + "firmware.held/" + SHA256_ID + ".img"),
              std::string(image.begin(), image.end()));
    EXPECT_TRUE(fs::exists(DataDir::path() + "cache.held/firmware.cache"));
}

// Something that cannot be removed at a download's temporary names (a folder, say) does not stop the image:
// the next free name is taken and the folders stay. What downloads stopped by a crash or a kill left there
// is removed, whatever process id the names carry: an ended process's, or this process's own (a miner that
// is pid 1 in a container at every start).
TEST_F(FirmwareDownload, AFolderAtATemporaryNameIsPassedOverAndACrashsLeftoverRemoved)
{
    const ByteArray image = serve(SHA256_ID, 2000, 18);
    const std::string stem = folder.path(std::string(".download-") + SHA256_ID + ".img");
    std::vector<std::string> planted{stem};
    // Every other temporary name of this process; the download meets one of them.
    for (int serial = 0; serial < 2000; serial += 2)
        planted.push_back(stem + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial));
    for (const std::string& path : planted)
        fs::create_directory(path);
    const pid_t ended = endedProcessId();
    ASSERT_NE(ended, 0);
    std::vector<std::string> leftovers{stem + ".tmp." + std::to_string(ended) + ".3"};
    for (int serial : {1, 3, 5})
        leftovers.push_back(stem + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial));
    for (const std::string& path : leftovers)
        writeBytes(path, image.left(100));

    ASSERT_TRUE(pass());
    const auto r = Firmware::record(sha1Text(image));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(int(r->status), int(FwStatus::Verified));
    EXPECT_TRUE(readFile(firmwareFile(SHA256_ID)) == std::string(image.begin(), image.end()));
    for (const std::string& path : leftovers)
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(std::all_of(planted.begin(), planted.end(),
                            [](const std::string& p) { return fs::is_directory(p); }));
}

// A utility element ("00...") is passed over before any of its other keys is read, whatever they hold,
// and the catalogue goes on to the elements after it.
TEST_F(FirmwareDownload, AUtilityElementIsPassedOverWhateverItHolds)
{
    ByteArray image = serve(SHA256_ID, 2000, 14);
    const std::string imageElement =
        "{\"tag\":\"" + sha1Text(image) + "\",\"file\":\"" + SHA256_ID +
        ".img\",\"expected\":5,\"expectedmult\":2,\"size\":" + std::to_string(image.size()) + "}";
    ASSERT_TRUE(maker.serve("firmware/cfw3", R"({"files":"/veltra.example/files/","timestamp":"01020304",
        "images":[{"file":"0010010100000001.img"},
                  {"file":"0010010100000002.img","tag":7,"expected":"x","expectedmult":1e12,"size":-1},)" +
                                                 imageElement + "]}"));
    Firmware::updatePending = true;
    ASSERT_TRUE(pass());
    auto r = Firmware::record(sha1Text(image));
    ASSERT_TRUE(r.has_value()) << "the element after the utility ones was read";
    EXPECT_EQ(r->status, FwStatus::Verified);
    EXPECT_EQ(r->expected, 10u);
    EXPECT_EQ(Firmware::count(FwStatus::Download) + Firmware::count(FwStatus::Verified), 1);
    EXPECT_FALSE(Firmware::updatePending) << "the catalogue was read completely";
}

// An image whose bytes were refused is fetched again only once the catalogue announces another file for
// it (another size, or another path on the server), though an image missing beside it keeps the update
// pending and is tried again at every pass.
TEST_F(FirmwareDownload, ARefusedImageIsFetchedAgainOnlyForAnotherAnnouncedFile)
{
    serve(KECCAK_ID, 2000, 15);
    const ByteArray announced = serve(SHA256_ID, 2000, 16);
    ASSERT_TRUE(maker.set("files/" + std::string(KECCAK_ID) + ".img", "\"status\":404"));
    // The server answers a genuine image, but not the announced one.
    replaceAnswer(SHA256_ID, makeImage(SHA256_ID, testPayload(2000, 17)));
    auto fetches = [&](const char* id) {
        int n = 0;
        for (const vtjs::value& r : vtjs::parse(maker.requests()).elements())
            n += std::string(r["path"].asString()).ends_with("/" + std::string(id) + ".img");
        return n;
    };
    const int passes = 4;
    for (int i = 0; i < passes; ++i) {
        ASSERT_TRUE(pass());
        EXPECT_TRUE(Firmware::updatePending) << "the missing image is to be tried again";
    }
    EXPECT_EQ(fetches(KECCAK_ID), passes);
    EXPECT_EQ(fetches(SHA256_ID), 1);
    EXPECT_EQ(Firmware::record(sha1Text(announced))->status, FwStatus::Failed);
    const std::vector<std::string> seen = events->list();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(SHA256_ID) + ".img 3"), 1)
        << "announced for download once";

    // A catalogue announcing the image's bytes under its name, at that path with that size.
    auto catalogue = [&](const std::string& files, const ByteArray& image, size_t size) {
        return "{\"files\":\"" + files + "\",\"timestamp\":\"01020304\",\"images\":[{\"tag\":\"" +
               sha1Text(image) + "\",\"file\":\"" + SHA256_ID +
               ".img\",\"expected\":5,\"expectedmult\":2,\"size\":" + std::to_string(size) + "}]}";
    };
    struct Case
    {
        const char* what;
        std::string files;
        size_t size;
        int fetches; // of the image over two passes
    } cases[] = {
        {"the same file", "/veltra.example/files/", announced.size(), 0},
        {"another size", "/veltra.example/files/", announced.size() + 1, 1},
        {"another path", "/veltra.example/mirror/files/", announced.size() + 1, 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(maker.reset());
        ASSERT_TRUE(maker.serve("firmware/cfw3", catalogue(c.files, announced, c.size)));
        ASSERT_TRUE(pass());
        ASSERT_TRUE(pass());
        EXPECT_EQ(fetches(SHA256_ID), c.fetches) << c.what;
        EXPECT_EQ(Firmware::record(sha1Text(announced))->status, FwStatus::Failed) << c.what;
    }

    // Announced bytes that the firmware folder holds under the image's name, whose header names another
    // image: the scan of each pass makes their record again, and they are not fetched again either.
    Firmware::shutdown();
    const ByteArray misnamed = makeImage(KECCAK_ID, testPayload(2000, 18));
    writeBytes(firmwareFile(SHA256_ID), misnamed);
    replaceAnswer(SHA256_ID, misnamed);
    ASSERT_TRUE(maker.reset());
    ASSERT_TRUE(maker.serve("firmware/cfw3", catalogue("/veltra.example/files/", misnamed, misnamed.size())));
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(fetches(SHA256_ID), 1);
    EXPECT_EQ(Firmware::record(sha1Text(misnamed))->status, FwStatus::Failed);
}
