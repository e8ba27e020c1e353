#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/scratchdir.h"
#include "vlib/logging.h"
#include "vlib/web.h"

extern char** environ;

namespace {

// The loopback origin server and proxy of tests/vlib/http_double.py, alive for the whole suite.
struct HttpDouble
{
    pid_t pid = -1;
    int toChild = -1;
    int originPort = 0;
    int proxyPort = 0;
    int tlsPort = 0;

    void start()
    {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string script = VELTRA_SOURCE_DIR "/tests/vlib/http_double.py";
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
            if (poll(&p, 1, 100) > 0 && read(out[0], &c, 1) == 1)
                line += c;
        close(out[0]);
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &originPort, &proxyPort, &tlsPort), 3) << line;
    }
    void stop()
    {
        if (toChild >= 0)
            close(toChild); // the double ends when its standard input closes
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        toChild = pid = -1;
    }
};

HttpDouble peer;

// A loopback port with nothing listening on it: connections to it are refused.
struct RefusingPort
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    RefusingPort()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RefusingPort() { close(fd); }
};

int errorLines()
{
    int n = 0;
    for (const LogEntry& e : copyLogHistory(0).entries)
        n += e.level == "error";
    return n;
}

AString allLogText()
{
    AString text;
    for (const LogEntry& e : copyLogHistory(0).entries)
        text += e.text + "\n";
    return text;
}

// The files a download into path left beside it: names that begin with path's own name and a dot.
int leftBeside(const std::string& path)
{
    const std::filesystem::path target(path);
    const std::string prefix = target.filename().string() + ".";
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path()))
        n += e.path().filename().string().starts_with(prefix);
    return n;
}

class WebTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        peer.start();
    }
    static void TearDownTestSuite()
    {
        peer.stop();
        curl_global_cleanup();
    }
    void SetUp() override
    {
        ASSERT_GT(peer.originPort, 0);
        logHistoryLimit = 60;
        web::userAgent = "veltra-cli/1.0.3RC11";
        web::acceptEncoding = "gzip,deflate";
        web::setProxy("");
        web::stallTimeoutS = 30;
    }
    static AString url(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(peer.originPort) + path;
    }
};

TEST_F(WebTest, GetAnswersBodyAndStatusOrTheErrorText)
{
    RefusingPort refused;
    const AString refusedUrl = "http://127.0.0.1:" + std::to_string(refused.port) + "/";
    struct Case
    {
        AString url;
        int status;
        const char* body; // null: a transfer failure, the body is the logged error text
    } cases[] = {
        {url("/hello"), 200, "hello"},         {url("/status/404"), 404, "page 404"},
        {url("/status/500"), 500, "page 500"}, {url("/redirect/5"), 200, "arrived"},
        {url("/redirect/6"), 0, nullptr},      {url("/redirect-file"), 0, nullptr},
        {url("/gzip"), 200, "decoded text"},   {refusedUrl, 0, nullptr},
    };
    for (const auto& c : cases) {
        int before = errorLines();
        int status = -1;
        AString body = web::get(c.url, &status);
        EXPECT_EQ(status, c.status) << c.url;
        if (c.body) {
            EXPECT_EQ(body, c.body) << c.url;
            EXPECT_EQ(errorLines(), before) << c.url;
        } else {
            ASSERT_EQ(errorLines(), before + 1) << c.url;
            EXPECT_FALSE(body.empty());
            EXPECT_TRUE(copyLogHistory(1).entries.front().text.endsWith(body)) << c.url << ": " << body;
        }
    }
    EXPECT_EQ(web::get(url("/hello")), "hello"); // the status is optional
}

TEST_F(WebTest, GetStatusAppendsAndFailsFrom400)
{
    RefusingPort refused;
    struct Case
    {
        AString url;
        int status;
        const char* text;
    } cases[] = {
        {url("/hello"), 200, "before:hello"},
        {url("/status/404"), 400, "before:"},
        {url("/status/302"), 302, "before:page 302"},
        {"http://127.0.0.1:" + std::to_string(refused.port) + "/", 400, "before:"},
    };
    for (const auto& c : cases) {
        std::string text = "before:";
        EXPECT_EQ(web::getStatus(c.url, &text), c.status) << c.url;
        EXPECT_EQ(text, c.text) << c.url;
    }
}

TEST_F(WebTest, PostSendsTheExactBody)
{
    const AString body("{\"a\":\"x\0y\"}", 11);
    int status = 0;
    AString echo = web::post(url("/echo"), body, &status);
    EXPECT_EQ(status, 200);
    EXPECT_NE(echo.find("\"method\": \"POST\""), std::string::npos) << echo;
    EXPECT_NE(echo.find("[\"Content-Type\", \"application/json\"]"), std::string::npos) << echo;
    EXPECT_NE(echo.find("\"body\": \"{\\\"a\\\":\\\"x\\u0000y\\\"}\""), std::string::npos) << echo;

    std::string reply = "r:";
    EXPECT_EQ(web::postStatus(url("/status/404"), body, &reply), 404);
    EXPECT_EQ(reply, "r:page 404");
    RefusingPort refused;
    reply.clear();
    EXPECT_EQ(web::postStatus("http://127.0.0.1:" + std::to_string(refused.port) + "/", body, &reply), 0);
    status = -1;
    web::post("http://127.0.0.1:" + std::to_string(refused.port) + "/", body, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(WebTest, PostStatusWithoutATargetSendsNothing)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(web::postStatus("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "{}", nullptr),
              0);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0); // no connection was ever made
    close(listener);
}

TEST_F(WebTest, RequestHeaders)
{
    AString echo = web::get(url("/echo"));
    for (const char* header :
         {"[\"User-Agent\", \"veltra-cli/1.0.3RC11\"]", "[\"Cache-Control\", \"no-cache\"]",
          "[\"Connection\", \"close\"]", "[\"Accept-Encoding\", \"gzip,deflate\"]"})
        EXPECT_NE(echo.find(header), std::string::npos) << header << " in " << echo;
    EXPECT_EQ(echo.find("Content-Type"), std::string::npos);
    EXPECT_LT(echo.find("Cache-Control"), echo.find("\"Connection\""));

    web::acceptEncoding = "";
    echo = web::get(url("/echo"));
    EXPECT_EQ(echo.find("Accept-Encoding"), std::string::npos) << echo;
    EXPECT_EQ(web::get(url("/gzip")), "decoded text");
}

TEST_F(WebTest, ProxySeesTheAbsoluteUriAndIsNeverLogged)
{
    web::setProxy("http://127.0.0.1:" + std::to_string(peer.proxyPort));
    EXPECT_EQ(web::get(url("/hello")), "GET " + url("/hello") + " HTTP/1.1");
    std::string reply;
    EXPECT_EQ(web::postStatus(url("/x"), "{}", &reply), 200);
    EXPECT_EQ(reply, "POST " + url("/x") + " HTTP/1.1");

    RefusingPort refused;
    const AString secretProxy = "http://miner:s3cret@127.0.0.1:" + std::to_string(refused.port);
    web::setProxy(secretProxy);
    EXPECT_EQ(web::proxy(), secretProxy);
    int status = -1;
    web::get(url("/hello"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(allLogText().find("s3cret"), std::string::npos) << allLogText();
}

TEST_F(WebTest, StalledTransfersAreAborted)
{
    web::stallTimeoutS = 1;
    for (const char* path : {"/stall", "/silent"}) {
        auto start = std::chrono::steady_clock::now();
        int status = -1;
        web::get(url(path), &status);
        EXPECT_EQ(status, 0) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << path;
    }
    web::DownloadRequest request{.url = url("/stall"), .path = VELTRA_BINARY_DIR "/stalled.img"};
    EXPECT_FALSE(web::download(request));
    EXPECT_EQ(leftBeside(VELTRA_BINARY_DIR "/stalled.img"), 0);
}

// A caller that stops ends its transfer within a fraction of a second, whatever the server does, and
// without an error line: a stop is no fault of the server's.
TEST_F(WebTest, AStopEndsAStalledTransferAtOnce)
{
    struct Case
    {
        const char* what;
        std::function<bool(const web::Stop&)> fetch; // true when the transfer completed
    } cases[] = {
        {"text, stalled body",
         [](const web::Stop& stop) {
             std::string body;
             return web::getStatus(url("/stall"), &body, {0, 0, stop}) == 200;
         }},
        {"text, no answer",
         [](const web::Stop& stop) {
             std::string body;
             return web::getStatus(url("/silent"), &body, {0, 0, stop}) == 200;
         }},
        {"file",
         [](const web::Stop& stop) {
             web::DownloadRequest request{.url = url("/stall"), .path = VELTRA_BINARY_DIR "/stopped.img"};
             request.stop = stop;
             return web::download(request);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stopping{false};
        const int errorsBefore = errorLines();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopping = true;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.fetch([&] { return stopping.load(); }));
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_LT(took, std::chrono::seconds(20)); // not the 30 s a stalled transfer gets
        EXPECT_EQ(errorLines(), errorsBefore);
    }
    EXPECT_EQ(leftBeside(VELTRA_BINARY_DIR "/stopped.img"), 0);
}

TEST_F(WebTest, UntrustedCertificateIsRefused)
{
    const AString tlsUrl = "https://127.0.0.1:" + std::to_string(peer.tlsPort) + "/hello";
    // The peer itself works: libcurl without verification reads it.
    std::string direct;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, tlsUrl.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, web::appendToString);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&direct));
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_cleanup(h);
    ASSERT_EQ(direct, "hello");

    int status = -1;
    AString error = web::get(tlsUrl, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    std::string body;
    EXPECT_EQ(web::getStatus(tlsUrl, &body), 400);
    EXPECT_EQ(web::postStatus(tlsUrl, "{}", &body), 0);
    web::DownloadRequest request{.url = tlsUrl, .path = VELTRA_BINARY_DIR "/untrusted.img"};
    EXPECT_FALSE(web::download(request));
    EXPECT_NE(request.error.find("certificate"), std::string::npos) << request.error;
    EXPECT_FALSE(std::filesystem::exists(VELTRA_BINARY_DIR "/untrusted.img"));
}

class DownloadTest : public WebTest
{
protected:
    static std::string contents(const AString& path)
    {
        std::stringstream s;
        s << std::ifstream(path).rdbuf();
        return s.str();
    }
    ScratchDir dir;
};

TEST_F(DownloadTest, RefusesEmptyOrUnopenableTargets)
{
    web::DownloadRequest noPath{.url = url("/hello"), .path = ""};
    EXPECT_FALSE(web::download(noPath));
    EXPECT_EQ(noPath.result, -1);
    EXPECT_EQ(noPath.error, "web::download() Ivalid url or path supplied");

    web::DownloadRequest noUrl{.url = "", .path = dir.path("a.img")};
    EXPECT_FALSE(web::download(noUrl));
    EXPECT_EQ(noUrl.result, -1);

    web::DownloadRequest noFolder{.url = url("/hello"), .path = dir.path("missing/a.img")};
    EXPECT_FALSE(web::download(noFolder));
    EXPECT_EQ(noFolder.result, -2);
    EXPECT_EQ(noFolder.error, "Failed to open " + dir.path("missing/a.img") + " (2)");
}

TEST_F(DownloadTest, WritesTheWholeFileWithProgress)
{
    web::DownloadRequest request{.url = url("/bytes/200"),
                                 .path = dir.path("a.img"),
                                 .expectedSize = 200,
                                 .progressFormat = "got {:.1f}%"};
    ASSERT_TRUE(web::download(request)) << request.error;
    EXPECT_EQ(request.result, 200);
    EXPECT_EQ(request.error, "");
    EXPECT_EQ(contents(request.path), std::string(200, 'x'));
    EXPECT_EQ(leftBeside(request.path), 0);

    LogHistory recent = copyLogHistory(2);
    ASSERT_EQ(recent.entries.size(), 2u);
    EXPECT_EQ(recent.entries[0].level, "<");
    EXPECT_TRUE(recent.entries[0].text.endsWith("+ got 100.0%")) << recent.entries[0].text;
    EXPECT_EQ(recent.entries[1].level, ";");
    EXPECT_TRUE(recent.entries[1].text.endsWith(" got 100.0%")) << recent.entries[1].text;

    // An HTTP error page is a completed transfer: the caller judges the status.
    web::DownloadRequest missing{.url = url("/status/404"), .path = dir.path("b.img")};
    EXPECT_TRUE(web::download(missing));
    EXPECT_EQ(missing.result, 404);
}

TEST_F(DownloadTest, FailedTransferKeepsTheFileInPlace)
{
    RefusingPort refused;
    const AString target = dir.path("a.img");
    std::ofstream(target) << "good image";
    web::DownloadRequest request{.url = "http://127.0.0.1:" + std::to_string(refused.port) + "/a.img",
                                 .path = target,
                                 .expectedSize = 100,
                                 .progressFormat = "{:.0f}"};
    EXPECT_FALSE(web::download(request));
    EXPECT_FALSE(request.error.empty());
    EXPECT_EQ(request.result, 0);
    EXPECT_EQ(contents(target), "good image");
    EXPECT_EQ(leftBeside(target), 0);
    EXPECT_TRUE(copyLogHistory(1).entries.front().text.endsWith("- 100"));
}

// Something that cannot be removed (a folder, say) at the temporary names of a download does not stop it:
// the next free name is taken, and the folders are left as they are.
TEST_F(DownloadTest, AFolderAtATemporaryNameIsPassedOver)
{
    const std::string target = dir.path("a.img");
    std::vector<std::string> planted{target + ".part"};
    // Every other temporary name of this process; the download meets one of them.
    for (int serial = 0; serial < 2000; serial += 2)
        planted.push_back(target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial));
    for (const std::string& folder : planted)
        std::filesystem::create_directory(folder);
    web::DownloadRequest request{.url = url("/bytes/200"), .path = target};
    EXPECT_TRUE(web::download(request)) << request.error;
    EXPECT_EQ(contents(target), std::string(200, 'x'));
    EXPECT_EQ(leftBeside(target), int(planted.size()));
}

} // namespace
