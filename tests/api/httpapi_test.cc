/*
 * Runs the HTTP API server end to end through the ApiServer fixture: each case sets the program's
 * settings with useSettings, sends a request with httpCall, get, post or the hand-written
 * rawStatus, and checks status, headers and body. Tables of cases cover routing, Basic
 * authentication, the Origin and Host checks, the dashboard files and their headers, the log
 * route, the stop and restart replies, and start-up from the configuration. Settings changed by
 * useSettings apply from the next request, so tests that set credentials go back to "{}" before
 * steps that need open access. The last test checks the status phrase, path match and MIME tables
 * directly.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/apicommand.h"
#include "app/app.h"
#include "api/httpapi.h"
#include "watching/pagefiles.h"
#include "devices/firmware.h"
#include "tests/api/apitestutil.h"
#include "tests/support/proc.h"
#include "tests/vlib/comm/rawclient.h"
#include "utils/datadir.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"

namespace {

// The body the root route gives for the methods it knows other than POST; the table expects it
// with status 200, not as an error status.
const std::string onlyPost =
    "{\"code\":500,\"error\":\"Only JSON commands via HTTP POST method accepted here\"}";

// Builds a whole Authorization line from "user:password" by base64-encoding it, so
// basic("admin:pw") is the header the owner sends in later tests.
std::string basic(const std::string& credentials)
{
    return "Authorization: Basic " + std::string(base64Encode(credentials));
}

// Appends the CRLF so only a whole header line matches: "Content-type: text/html" does not match a
// line whose value goes on as "text/html; charset=utf-8".
bool hasHeader(const HttpReply& r, const std::string& line)
{
    return r.headers.find(line + "\r\n") != std::string::npos;
}

using HttpApi = ApiServer;

// Routes match by prefix on a path segment: "/device/and/more" reaches the device report, while
// "/devicex" and "/x/device" fall to the 404 page.
TEST_F(HttpApi, RoutesAnswerTheirReportsWhateverTheMethod)
{
    useSettings("{}");
    struct Case
    {
        const char* method;
        const char* path;
        long status;
        std::string body; // empty: any valid JSON
        const char* contentType;
    } cases[] = {
        {"GET", "/", 200, onlyPost, "application/json"},
        {"HEAD", "/", 200, "", "application/json"},
        {"PUT", "/", 200, onlyPost, "application/json"},
        {"POST", "/", 200, APICommand::unknownCommandReply, "application/json"},
        {"GET", "/device", 200, "{\"result\":true,\"error\":null,\"response\":[]}", "application/json"},
        {"DELETE", "/device", 200, "{\"result\":true,\"error\":null,\"response\":[]}", "application/json"},
        {"GET", "/device/and/more", 200, "{\"result\":true,\"error\":null,\"response\":[]}",
         "application/json"},
        {"GET", "/pool", 200, "{\"result\":true,\"error\":null,\"response\":[]}", "application/json"},
        {"GET", "/firmware", 200, "", "application/json"},
        {"GET", "/sysinfo", 200, "", "application/json"},
        {"GET", "/stats", 200, "", "application/json"},
        {"GET", "/devicex", 404, "{ \"code\":404, \"error\":\"Not Found\"}", "text/html"},
        {"GET", "/x/device", 404, "{ \"code\":404, \"error\":\"Not Found\"}", "text/html"},
        {"POST", "/nothing", 404, "{ \"code\":404, \"error\":\"Not Found\"}", "text/html"},
    };
    for (const auto& c : cases) {
        HttpReply r = httpCall({c.method, url(c.path)});
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(hasHeader(r, std::string("Content-type: ") + c.contentType)) << r.headers;
        // A HEAD reply carries no body, so only its status and content type are checked.
        if (std::string(c.method) == "HEAD")
            continue;
        // An empty body in the table marks reports whose content changes at run time (firmware,
        // sysinfo, stats), so only JSON validity is checked.
        if (!c.body.empty())
            EXPECT_EQ(r.body, c.body);
        else
            EXPECT_TRUE(vtjs::isValid(r.body)) << r.body;
    }
    // The bare reports carry their own texts.
    vtjs::value sys = vtjs::parse(get("/sysinfo").body);
    // The bare route's "sw" carries the program name before the version, unlike the wrapped
    // command.
    EXPECT_EQ(sys["sw"].asString(), "veltra-cli v1.0.3RC11");
    vtjs::value stats = vtjs::parse(get("/stats").body);
    EXPECT_EQ(stats["version"].asString(), "Veltra CLI 1.0.3RC11");
    EXPECT_EQ(stats["pid"].asString(), std::to_string(getpid()));
    // A method the request type does not know fails inside the handler: the server's own 500 page.
    HttpReply del = httpCall({"DELETE", url("/")});
    EXPECT_EQ(del.status, 500);
    EXPECT_NE(del.body.find("500 Internal server error."), std::string::npos);
}

TEST_F(HttpApi, CommandsGoToTheDispatcher)
{
    // The status command's "api_port" reflects the apiport given in these settings.
    useSettings("{\"api\":true,\"apiport\":9999,\"apibind\":\"127.0.0.1\"}");
    HttpReply r = post("/", "{\"cmd\":\"status\",\"params\":[]}");
    ASSERT_EQ(r.status, 200);
    vtjs::value v = vtjs::parse(r.body);
    EXPECT_EQ(v["response"][0]["api_port"].asString(), "9999");
    // An empty path posts to the root too, and an unknown cmd gets the dispatcher's fixed reply.
    EXPECT_EQ(post("", "{\"cmd\":\"nothing\",\"params\":[]}").body, APICommand::unknownCommandReply);
}

TEST_F(HttpApi, BasicAuthenticationGuardsEveryPath)
{
    // A user with an empty password still asks for credentials, here "admin:" exactly; logwww puts
    // request paths in the log captured below.
    useSettings("{\"apiuser\":\"admin\",\"apipass\":\"\",\"logwww\":true}");
    const std::string padded = "Authorization: Basic YWRtaW46"; // "admin:" has no padding; add some below
    struct Case
    {
        std::vector<std::string> headers;
        const char* path;
        long status;
    } cases[] = {
        {{basic("admin:")}, "/stats", 200},
        {{padded + "=="}, "/stats", 200},
        {{padded + "="}, "/device", 200},
        {{}, "/stats", 401},
        {{}, "/nothing", 401},
        {{"Authorization: basic YWRtaW46"}, "/stats", 401},
        {{"Authorization: Basic"}, "/stats", 401},
        {{"Authorization: Basic ===="}, "/stats", 401},
        {{"Authorization: Basic YWRtaW46YQ"}, "/stats", 401},
        {{"Authorization: Basic \x01\xff\x7f"}, "/stats", 401},
        {{basic("admin:x")}, "/stats", 401},
        {{basic("admin:")}, "/nothing", 404},
        {{}, "/dashboard", 401},
        {{}, "/dashboard/dashboard.js", 401},
        {{basic("admin:")}, "/dashboard", 200},
        {{basic("admin:")}, "/dashboard/dashboard.js", 200},
    };
    // The capture starts before the loop so the checks after it see every request of the table.
    LogCapture log;
    for (const auto& c : cases) {
        HttpReply r = httpCall({"GET", url(c.path), "", c.headers});
        // Each case is traced by its first header line, or "none".
        SCOPED_TRACE(c.headers.empty() ? std::string("none") : c.headers[0]);
        EXPECT_EQ(r.status, c.status);
        // Every refusal carries the Basic challenge with the API's realm and the JSON error body.
        if (c.status == 401) {
            EXPECT_TRUE(hasHeader(r, "WWW-Authenticate: Basic realm=\"veltra API\"")) << r.headers;
            EXPECT_EQ(r.body, "{ \"code\":401, \"error\":\"Unauthorized\"}");
        }
    }
    // The request log shows paths, never credentials.
    EXPECT_NE(allText(log).find("/stats"), std::string::npos);
    // The encoded token of the cases above never reaches the log.
    EXPECT_EQ(allText(log).find("YWRtaW46"), std::string::npos);

    // A password set later counts from the next request; both empty: no header is needed or read.
    useSettings("{\"apiuser\":\"admin\",\"apipass\":\"s3cret\"}");
    // The old empty password no longer passes once a password is set.
    EXPECT_EQ(get("/stats", {basic("admin:")}).status, 401);
    EXPECT_EQ(get("/stats", {basic("admin:s3cret")}).status, 200);
    useSettings("{}");
    // With neither user nor password, even an undecodable header is ignored.
    EXPECT_EQ(get("/stats", {"Authorization: Basic garbage"}).status, 200);
}

TEST_F(HttpApi, CommandsFromAnotherOriginAreRefused)
{
    useSettings("{}");
    const std::string cmd = "{\"cmd\":\"status\",\"params\":[]}";
    const std::string self = "Origin: http://127.0.0.1:" + std::to_string(api::listeningPort());
    struct Case
    {
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {{}, 200},
        {{self}, 200},
        {{"Origin: http://evil.example"}, 403},
        {{"Origin: null"}, 403},
        {{"Origin: http://127.0.0.1:1"}, 403},
    };
    for (const auto& c : cases) {
        HttpReply r = post("/", cmd, c.headers);
        SCOPED_TRACE(c.headers.empty() ? std::string("none") : c.headers[0]);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body, "{ \"code\":403, \"error\":\"Forbidden\"}");
        }
    }
    // Reading is not a command: the report routes answer any origin.
    EXPECT_EQ(get("/stats", {"Origin: http://evil.example"}).status, 200);
}

TEST_F(HttpApi, TheStatusPageAndItsFilesAreServedFromTheProgramUnderAStrictPolicy)
{
    useSettings("{}");
    struct Case
    {
        const char* path;
        long status;
        const char* file; // the file whose bytes are the body; null for the 404 reply
        const char* contentType;
    } cases[] = {
        {"/dashboard", 200, "index.html", "text/html; charset=utf-8"},
        {"/dashboard/", 200, "index.html", "text/html; charset=utf-8"},
        {"/dashboard/index.html", 200, "index.html", "text/html; charset=utf-8"},
        {"/dashboard/dashboard.js", 200, "dashboard.js", "application/javascript; charset=utf-8"},
        {"/dashboard/dashboard.css", 200, "dashboard.css", "text/css; charset=utf-8"},
        {"/dashboard/nothing.js", 404, nullptr, "text/html"},
        {"/dashboard/../api/httpapi.cc", 404, nullptr, "text/html"},
        {"/dashboard/dashboard.js/", 404, nullptr, "text/html"},
        {"/dashboardx", 404, nullptr, "text/html"},
    };
    // VELTRA_SOURCE_DIR is given at build time; bodies are compared byte for byte with the files
    // in this folder, so the copies served must match them exactly.
    const std::string folder = VELTRA_SOURCE_DIR "/watching/dashboard/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply r = get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(hasHeader(r, std::string("Content-type: ") + c.contentType)) << r.headers;
        // A null file marks a 404 case: a missing file, a ".." path, a trailing slash after a file
        // name, or a name that only starts with "/dashboard".
        if (!c.file) {
            EXPECT_EQ(r.body, "{ \"code\":404, \"error\":\"Not Found\"}");
            continue;
        }
        std::ifstream source(folder + c.file, std::ios::binary);
        EXPECT_EQ(r.body, std::string(std::istreambuf_iterator<char>(source), {}));
        // Both security headers are required on every file served, not only on the page.
        EXPECT_TRUE(hasHeader(r, "X-Content-Type-Options: nosniff")) << r.headers;
        EXPECT_TRUE(hasHeader(r, "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src "
                                 "'self'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
                                 "base-uri 'none'; form-action 'none'"))
            << r.headers;
    }
    // Every file of the folder is in the program, and the page holds no script of its own.
    size_t files = 0;
    // Every file in the folder must be found in pageFiles, and the counts must be equal.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++files;
        EXPECT_TRUE(std::any_of(pageFiles, pageFiles + pageFileCount, [&](const PageFile& f) {
            return f.name == entry.path().filename().string();
        })) << entry.path();
    }
    EXPECT_EQ(files, pageFileCount);
    const std::string page = get("/dashboard").body;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // Any " on" in the page fails, as that is how an inline handler attribute begins.
    EXPECT_EQ(page.find(" on"), std::string::npos) << "an inline event handler";
}

// The status of a request sent as written (its own target and Host lines) on a connection of its own.
long rawStatus(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
               const std::string& body = "")
{
    // The request line is written verbatim, so the target may be an absolute URL and any Host
    // lines come only from the headers given.
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const std::string& h : headers)
        text += h + "\r\n";
    // "Connection: close" makes the server end the connection after one reply, which lets
    // receiveFor collect it; Content-Length is always sent, 0 for a GET.
    text += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = connectLoopback(api::listeningPort());
    Received reply;
    // If sending fails the reply stays empty and the function returns 0.
    if (sendText(fd, text))
        reply = receiveFor(fd, std::chrono::seconds(10));
    close(fd);
    // Reads the three digits after "HTTP/1.1 " at offset 9, e.g. "HTTP/1.1 403 Forbidden" gives
    // 403; a reply that starts any other way gives 0.
    return reply.data.rfind("HTTP/1.1 ", 0) == 0 ? std::stol(reply.data.substr(9, 3)) : 0;
}

TEST_F(HttpApi, CommandsForARebindingHostNameAreRefusedWithoutCredentials)
{
    // Bound by a name that is no IP literal (the resolver reads "127.1" as 127.0.0.1).
    api::stop();
    // Port 0 lets the system choose; later cases read it back with listeningPort.
    api::start("127.1", 0);
    ASSERT_TRUE(api::isRunning());
    const std::string cmd = "{\"cmd\":\"status\",\"params\":[]}";
    const std::string port = ":" + std::to_string(api::listeningPort());
    struct Case
    {
        std::vector<std::string> hosts; // the Host lines
        long status;                    // of a command without credentials
        std::string target = "/";
    } cases[] = {
        {{"evil.example" + port}, 403},
        {{"evil.example"}, 403},
        {{"127.0.0.1.evil.example" + port}, 403},
        {{"127.0.0.1:80@evil.example"}, 403},
        {{"localhost:evil.example"}, 403},
        {{"127.0.0.1:"}, 403},
        {{"127.0.0.1:http"}, 403},
        {{"localhost" + port}, 200},
        {{"LocalHost"}, 200},
        {{"127.0.0.1"}, 200},
        {{"127.0.0.1" + port}, 200},
        {{"[::1]" + port}, 200},
        {{"10.1.2.3"}, 200},
        {{"127.1" + port}, 200},
        {{"127.0.0.1" + port}, 200, "http://127.0.0.1" + port + "/"},
        // What a proxy in front may read otherwise is refused for reading too, and with credentials.
        {{"127.0.0.1" + port, "evil.example"}, 400},
        {{"127.0.0.1" + port, "127.0.0.1" + port}, 400},
        {{"127.0.0.1"}, 400, "http://evil.example/"},
        {{"127.0.0.1"}, 400, "http://127.0.0.1" + port + "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.hosts, " "), c.target));
        // Settings go back to no credentials for each case, as the last step of the previous one
        // set them.
        useSettings("{}");
        // A page on the name sends it as Host and as its origin, so the origin check lets it pass.
        std::vector<std::string> page{"Origin: http://" + c.hosts.front()};
        for (const std::string& host : c.hosts)
            page.push_back("Host: " + host);
        EXPECT_EQ(rawStatus("POST", c.target, page, cmd), c.status);
        // Reading answers 200 for every case but the malformed ones, which stay 400 for both.
        const long other = c.status == 400 ? 400 : 200;
        // Appending "stats" to "/" gives "/stats", and to an absolute target gives that URL's
        // "/stats".
        EXPECT_EQ(rawStatus("GET", c.target + "stats", page), other) << "reading is no command";
        // With credentials the check is theirs.
        useSettings("{\"apiuser\":\"admin\",\"apipass\":\"pw\"}");
        std::vector<std::string> owner = page;
        owner.push_back(basic("admin:pw"));
        // Correct credentials let a command through for every Host the table refuses with 403, but
        // not the 400 cases.
        EXPECT_EQ(rawStatus("POST", c.target, owner, cmd), other);
    }
    useSettings("{}");
}

TEST_F(HttpApi, TheOwnerIsServedWhileHundredsOfIdleAndTricklingClientsHoldConnections)
{
    // Credentials are set so the owner's request below is an authenticated one.
    useSettings("{\"apiuser\":\"admin\",\"apipass\":\"pw\"}");
    const uint16_t port = api::listeningPort();
    std::vector<int> idle, trickling;
    // These 300 connections send nothing at all.
    for (int i = 0; i < 300; ++i)
        idle.push_back(connectLoopback(port));
    for (int i = 0; i < 300; ++i) {
        trickling.push_back(connectLoopback(port));
        // These 300 send a request line and one header but never the blank line that ends the
        // headers.
        sendText(trickling.back(), "GET /stats HTTP/1.1\r\nHost: x\r\n");
    }
    // One more header line on each trickling connection every 100 ms, for at most 30 s.
    std::atomic<bool> stop{false};
    std::jthread drip([&] {
        for (int round = 0; !stop && round < 300; ++round) {
            for (int fd : trickling)
                send(fd, "X-a: b\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
            // waitFor returns as soon as stop is set, so the join below does not wait out a whole
            // 100 ms round.
            waitFor([&] { return stop.load(); }, std::chrono::milliseconds(100));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // Only the owner's request is timed, from sending to the full reply.
    HttpReply owner = get("/stats", {basic("admin:pw")});
    const auto served = std::chrono::steady_clock::now() - start;
    // The drip is stopped and joined before the checks, so a failing check never leaves the thread
    // sending.
    stop = true;
    drip.join();
    EXPECT_EQ(owner.status, 200);
    // Behind the hundreds still waiting to be accepted, but far from the 30 s idle time-out that
    // alone made room before (well under a second in the sanitizer build).
    EXPECT_LT(served, std::chrono::seconds(10));
    // The measured time goes into the test report as a property.
    RecordProperty("owner_served_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(served).count()));
    for (int fd : idle)
        close(fd);
    for (int fd : trickling)
        close(fd);
    useSettings("{}");
}

TEST_F(HttpApi, LogRouteAnswersTheHistorySinceAnId)
{
    useSettings("{}");
    LogCapture log; // the history keeps lines only while a capture (or the program's setting) asks for it
    // Timestamps are turned off for the lines logged here.
    logTimestamps = false;
    logInfo("first line of the log route");
    logInfo("newest line of the log route");
    // copyLogHistory(1) gives only the newest entry; its id is what the route reports as "hash".
    const LogHistory latest = copyLogHistory(1);
    ASSERT_EQ(latest.entries.size(), 1u);
    const AString newest = latest.entries.front().id;

    // Without "since" the route lists the whole history, newest first.
    vtjs::value all = vtjs::parse(get("/log").body);
    ASSERT_TRUE(all.isArray());
    ASSERT_GE(all.asArray().size(), 2u);
    EXPECT_EQ(all[0]["message"].asString(), "newest line of the log route");
    EXPECT_EQ(all[0]["tag"].asString(), "info");
    EXPECT_EQ(all[0]["hash"].asString(), newest);

    // Since the newest id nothing is newer; the POST form takes the ids as a JSON array in the
    // body.
    EXPECT_EQ(get("/log?since=" + newest).body, "[]");
    EXPECT_EQ(post("/log", "[\"" + newest + "\"]").body, "[]");

    // A bad body or query answers the whole history; its warning comes once, however many follow.
    for (int i = 0; i < 20; ++i) {
        vtjs::value bad = vtjs::parse(post("/log", "not json").body);
        EXPECT_GE(bad.asArray().size(), 2u);
        // A quote in the query breaks the array it is put into: the whole history again.
        EXPECT_GE(vtjs::parse(get("/log?since=a%22b").body).asArray().size(), 2u);
    }
    const std::string text = allText(log);
    // The warning appears exactly once over the 40 bad requests of the loop.
    const size_t first = text.find("api::log exception");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("api::log exception", first + 1), std::string::npos);
}

TEST_F(HttpApi, StopAndRestartRepliesReachTheClientAndTheServerStopsOnceTheyAreSent)
{
    useSettings("{}");
    // The stop reply names this process's id.
    const std::string stopReply =
        "{\"result\":true,\"error\":null,\"response\":[{\"pid\":" + std::to_string(getpid()) + "}]}";
    for (const auto& step : {std::pair<std::string, std::string>{"stop", stopReply},
                             {"restart", APICommand::restartReply}}) {
        const std::string& command = step.first;
        SCOPED_TRACE(command);
        // The previous step stopped the server, so it is started again on a new port.
        if (!api::isRunning())
            api::start("127.0.0.1", 0);
        HttpReply reply;
        // The client runs in its own thread because post blocks until the reply arrives, while
        // this thread plays the main loop.
        std::thread client([&] { reply = post("/", "{\"cmd\":\"" + command + "\",\"params\":[]}"); });
        // The main loop's part: it sees the flag and stops the API at once. The stop waits for the
        // reply to leave, not for the grace (250 ms) a requester that reads nothing gets.
        ASSERT_TRUE(waitFor([] { return App::quitRequested.load(); }));
        Stopwatch stopping;
        api::stop();
        // Only api::stop is timed, the check below bounds it.
        const long stopMs = stopping.elapsedMs();
        client.join();
        // Both flags are cleared so the next step and later tests do not see a pending quit or
        // restart.
        App::quitRequested = false;
        App::restartRequested = false;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, step.second);
        EXPECT_LT(stopMs, 200); // under the grace
    }
}

TEST_F(HttpApi, FirmwareRouteSurvivesAnImageDeletedAfterTheScan)
{
    useSettings("{}");
    ScratchDir data;
    ASSERT_TRUE(DataDir::set(data.dir()));
    const std::string image = DataDir::firmwarePath() + "01000102.bin";
    std::filesystem::create_directories(std::string(DataDir::firmwarePath()));
    // A file named like an image with contents that are no image.
    std::ofstream(image) << "not a real image";
    // The scan records the file; it is deleted before the route reads anything.
    Firmware::scan();
    std::filesystem::remove(image);

    HttpReply r = get("/firmware");
    EXPECT_EQ(r.status, 200);
    vtjs::value v = vtjs::parse(r.body);
    // The route still lists the scanned entry after the file is gone.
    ASSERT_EQ(v["response"].asArray().size(), 1u) << r.body;
    EXPECT_EQ(v["response"][0]["file"].asString(), "01000102.bin");
    // The route's body is exactly the listfirmware command's reply.
    EXPECT_EQ(APICommand::process("{\"cmd\":\"listfirmware\",\"params\":[]}"), r.body);
}

TEST_F(HttpApi, SecondStartKeepsTheRunningServer)
{
    const uint16_t before = api::listeningPort();
    // A second start with another bind and port is ignored: the listening port does not change and
    // api::port stays 0 rather than becoming 1.
    api::start("127.0.0.1", 1);
    EXPECT_EQ(api::listeningPort(), before);
    EXPECT_EQ(api::port, 0);
}

TEST(HttpApiStart, WarnsWhenOpenToTheNetworkWithoutCredentials)
{
    struct Case
    {
        const char* settings;
        const char* bind;
        bool warned;
    } cases[] = {
        {"{}", "0.0.0.0", true},
        {"{}", "127.0.0.1", false},
        {"{}", "::1", false},
        {"{\"apiuser\":\"u\"}", "0.0.0.0", false},
        {"{\"apipass\":\"p\"}", "0.0.0.0", false},
    };
    for (const auto& c : cases) {
        useSettings(c.settings);
        LogCapture log;
        // Port 0 lets the system choose, so every case can bind.
        api::start(c.bind, 0);
        const bool running = api::isRunning();
        api::stop();
        if (!running)
            continue; // no IPv6 on this host
        SCOPED_TRACE(std::string(c.settings) + " " + c.bind);
        EXPECT_NE(allText(log).find("Started API server on http://"), std::string::npos);
        EXPECT_EQ(allText(log).find("without credentials") != std::string::npos, c.warned) << allText(log);
    }
}

// A number that is no port never wraps to another port: it reads as the default, 9123, with the warning.
TEST(HttpApiStart, FromConfigTakesOnlyRealPorts)
{
    // 70000 is above the largest port 65535, -1 is negative, and 0 is no fixed port: each is
    // rejected.
    for (const char* port : {"70000", "-1", "0"}) {
        useSettings(std::string("{\"apibind\":\"127.0.0.1\",\"apiport\":") + port + "}");
        LogCapture log;
        api::startFromConfig();
        // 9123 may be taken on a shared host: then nothing listens, but never another port.
        EXPECT_TRUE(!api::isRunning() || api::port == 9123) << port << ": " << api::port;
        EXPECT_NE(allText(log).find("Configuration \"apiport\": the value is out of range"), std::string::npos)
            << port << ": " << allText(log);
        api::stop();
    }
}

TEST(HttpApiTexts, StatusPhrasesPathsAndMimeTypes)
{
    EXPECT_EQ(httpStatusText(401), "Unauthorized");
    EXPECT_EQ(httpStatusText(404), "Not Found");
    EXPECT_EQ(httpStatusText(500), "Internal Server Error");
    EXPECT_EQ(httpStatusText(413), "Payload Too Large");
    EXPECT_EQ(httpStatusText(418), "I'm a teapot");
    EXPECT_EQ(httpStatusText(504), "Gateway Time-out");
    // Codes with no phrase in the table, and 0, give an empty text.
    EXPECT_EQ(httpStatusText(499), "");
    EXPECT_EQ(httpStatusText(0), "");

    struct Match
    {
        const char* path;
        bool matches;
    } matches[] = {{"/pool", true}, {"/pool/", true},    {"/pool/x", true}, {"/pools", false},
                   {"", false},     {"/x/pool/", false}, {"pool/", false}};
    for (const auto& m : matches)
        EXPECT_EQ(pathMatches(m.path, "/pool"), m.matches) << m.path;

    // An extension matches with or without its leading dot; an empty, bare-dot or unknown one
    // gives the generic binary type.
    EXPECT_EQ(mimeTypeForExtension("json"), "application/json");
    EXPECT_EQ(mimeTypeForExtension(".jpe"), "image/jpeg");
    EXPECT_EQ(mimeTypeForExtension("woff2"), "font/woff2");
    EXPECT_EQ(mimeTypeForExtension(""), "application/octet-stream");
    EXPECT_EQ(mimeTypeForExtension("."), "application/octet-stream");
    EXPECT_EQ(mimeTypeForExtension("exe"), "application/octet-stream");
}

} // namespace
