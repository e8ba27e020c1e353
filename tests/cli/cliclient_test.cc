// The command-line client against a stand-in miner on the IPC channel: the lines each command prints,
// its failures, and the texts it builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "app/app.h"
#include "cli/cliclient.h"
#include "tests/support/logcapture.h"
#include "utils/hostname.h"
#include "vlib/comm/icommrequest.h"
#include "vlib/comm/ipcserver.h"
#include "vlib/commandline.h"
#include "vlib/logging.h"

namespace {

// Answers each command text with a canned reply; unknown commands get none.
class StandInMiner
{
public:
    // The pid in the name gives each test process its own IPC channel, so concurrent runs do not
    // meet each other's server.
    StandInMiner()
    {
        App::setAppName("veltra-test-" + std::to_string(getpid()));
        server = std::make_unique<IPCServer>((App::appName() + ".ipc").c_str(), 4,
                                             [this](const std::shared_ptr<ICommRequest>& request) {
                                                 // Requests are recorded under the lock, because this
                                                 // handler runs on the server's thread while the test
                                                 // reads requests().
                                                 auto body = request->body();
                                                 std::string text(body->begin(), body->end());
                                                 std::lock_guard lock(mutex);
                                                 received.push_back(text);
                                                 auto found = replies.find(text);
                                                 // A request with no stored reply is left unanswered.
                                                 if (found != replies.end())
                                                     request->reply(found->second);
                                             },
                                             4096);
    }
    // The server's thread writes the members below: it stops before they go.
    ~StandInMiner() { server.reset(); }

    void answer(const std::string& request, const std::string& reply)
    {
        std::lock_guard lock(mutex);
        replies[request] = reply;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex);
        // Returns a copy, so the caller reads it without holding the lock.
        return received;
    }
    std::unique_ptr<IPCServer> server;

private:
    std::mutex mutex;
    std::map<std::string, std::string> replies;
    std::vector<std::string> received;
};

class CliClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With timestamps off, captured lines compare as whole strings.
        logTimestamps = false;
        ASSERT_TRUE(miner.server->isRunning());
        // Each test starts with no words besides the program name, until it calls arguments
        // itself.
        arguments({});
    }

    static void arguments(std::vector<const char*> words)
    {
        // The program name comes first, as argv[0] would.
        words.insert(words.begin(), "veltra-cli");
        CommandLine::init(int(words.size()), words.data());
    }
    // Runs the command and returns the lines it logged, oldest first (colour codes removed).
    std::vector<std::string> run(const std::function<bool()>& command, bool expectOk = true)
    {
        LogCapture capture;
        // The command's own result is checked as well as its lines. expectOk is false for the
        // failure cases.
        EXPECT_EQ(command(), expectOk);
        return capture.texts();
    }

    StandInMiner miner;
};

const char* statusRequest = R"({"cmd":"status","params":[]})";

TEST_F(CliClient, StatusPrintsTheRunningInstance)
{
    miner.answer(statusRequest,
                 R"({"result":true,"error":null,"response":[{"running":true,"uptime":90061,)"
                 R"("version":"1.0.3RC11","pid":4242,"api":true,"api_bind":"0.0.0.0","api_port":9123}]})");
    // Uptime 90061 s is 86400 + 3600 + 60 + 1, so it reads as 1 day 01:01:01.
    const auto lines = run(App::rpcStatus);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Veltra CLI v.1.0.3RC11 is already running with PID 4242.");
    EXPECT_EQ(lines[1], "   Status :  Running  with PID: 4242 for 1 day 01:01:01");
    // The API line shows this host's name rather than the bind address 0.0.0.0.
    EXPECT_EQ(lines[2], "   API srv:  On   at http://" + hostName() + ":9123");
    EXPECT_EQ(lines[3], "   Cloud  :  Off ");
}

TEST_F(CliClient, FailuresPrintTheCommandsWarningAndReportFailure)
{
    struct Case
    {
        const char* what;
        const char* reply; // null: the miner does not answer
        std::function<bool()> command;
        const char* request;
        std::string warning;
    } cases[] = {
        {"no reply", nullptr, App::rpcStatus, statusRequest,
         "Failed to query current status of the running veltra-cli (-1)"},
        {"result false", R"({"result":false,"error":"Unknown command"})", App::rpcStatus, statusRequest,
         "Failed to query current status of the running veltra-cli (-2)"},
        {"not JSON", "{oops", App::rpcStop, R"({"cmd":"stop","params":[]})",
         "Failed to stop running veltra-cli (-2)"},
        {"missing member", R"({"result":true,"error":null,"response":[{}]})", App::rpcPurgeCache,
         R"({"cmd":"purgecache","params":[]})",
         "Failed to perform operation on running veltra-cli (RPC Error: -2)"},
    };
    // In the warnings, -1 marks no answer, and -2 marks an answer with result false, one that is
    // not JSON, or one lacking a member. A null reply stores an empty one for the request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        miner.answer(c.request, c.reply ? c.reply : "");
        const auto lines = run(c.command, false);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.warning);
    }
}

TEST_F(CliClient, ListsPrintEachElementAndStopAtTheFirstBrokenOne)
{
    miner.answer(
        R"({"cmd":"listpool","params":[]})",
        R"({"result":true,"error":null,"response":[)"
        R"({"algo":"sha256","coin":"BTC","diff":"8","address":"pool:3333","type":"stratum","online":true},)"
        R"({"algo":"sha256","coin":"BCH","online":false}]})");
    // The command fails as a whole even though the first pool was printed, because the second pool
    // lacks members and printing stops there with the warning.
    const auto pools = run(App::rpcListPools, false);
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_EQ(pools[0], "List of known pools:");
    // The history drops the colour codes but keeps the underline code; the name's codes fill its column.
    EXPECT_EQ(pools[1], "[Online ] (\x1b[4mstratum)-mining BTC(sha256) at pool:3333 Diff:8");
    EXPECT_EQ(pools[2], "Failed to perform operation on running veltra-cli (RPC Error: -2)");

    // -v adds the BIOS, figures and last-error lines beneath each device.
    arguments({"list", "devices", "-v"});
    miner.answer(
        R"({"cmd":"listdevice","params":[]})",
        R"({"result":true,"error":null,"response":[{"status":"Idle","working":false,"serial":"VT01\u001b[2J",)"
        R"("type":"VT01","version":"1.2","temp":41.5,"vcc":0.9,"vccaux":1.8,"lasterror":"bad\nline"}]})");
    const auto devices = run(App::rpcListDevices);
    ASSERT_EQ(devices.size(), 5u);
    // The serial's escape byte reaches the line as the text \x1b, not as a raw byte.
    EXPECT_EQ(devices[1], "[VT01] VT01\\x1b[2J Status: Idle  -- Waiting for mining data");
    EXPECT_EQ(devices[2], "      BIOS Version: 1.2");
    // Temp is shown with two decimals and the degree Celsius sign, and VCC and VCCA with three
    // decimals and V.
    EXPECT_EQ(devices[3], "      Temp: 41.50\xe2\x84\x83   VCC: 0.900V   VCCA: 1.800V");
    // The newline inside the error is shown escaped, so one error stays on one line.
    EXPECT_EQ(devices[4], "      Last error: bad\\x0aline");

    miner.answer(
        R"({"cmd":"listfirmware","params":[]})",
        R"({"result":true,"error":null,"response":[)"
        R"({"status":3,"progress":4250,"file":"0D00010001020304.img","algo":"tribus","version":"1.1",)"
        R"("tag":"t","hashrate":0,"size":1024},)"
        R"({"status":1,"progress":0,"file":"FF00010001020304.img"}]})");
    arguments({"list", "firmware"});
    const auto images = run(App::rpcListFirmware);
    ASSERT_EQ(images.size(), 2u) << "an image of an unknown algorithm is left out";
    // Progress 4250 is in hundredths of a percent, so it shows as 42.50%. The name drops .img, and
    // the algorithm and version fill fixed-width columns.
    EXPECT_EQ(images[1], "[D:42.50%] 0D00010001020304 - tribus     v.1.1     ");
}

TEST_F(CliClient, RawPrintsTheReplyAsItCameHoweverLong)
{
    // A reply of more than 6000 bytes must still come out whole on stdout.
    std::string reply = R"({"result":true,"error":null,"response":[{"pid":7,"pad":")";
    reply += std::string(6000, 'x') + "\"}]}";
    miner.answer(R"({"cmd":"stop","params":[]})", reply);
    arguments({"stop", "--raw"});
    ::testing::internal::CaptureStdout();
    const auto lines = run(App::rpcStop);
    // With --raw the reply goes to stdout followed by one newline, and no line is logged.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), reply + "\n");
    EXPECT_TRUE(lines.empty());
}

// "--raw" prints the reply as it came, and the outcome follows its "result" as it does without it.
TEST_F(CliClient, ARefusedCommandFailsWithAndWithoutRaw)
{
    struct Case
    {
        const char* what;
        std::function<bool()> command;
        const char* request;
        const char* accepted; // a reply the command takes as success
    } cases[] = {
        {"status", App::rpcStatus, statusRequest,
         R"({"result":true,"error":null,"response":[{"running":true,"pid":7,"api":false}]})"},
        {"stop", App::rpcStop, R"({"cmd":"stop","params":[]})",
         R"({"result":true,"error":null,"response":[{"pid":7}]})"},
        {"restart", App::rpcRestart, R"({"cmd":"restart","params":[]})", R"({"result":true,"error":null})"},
        {"purgecache", App::rpcPurgeCache, R"({"cmd":"purgecache","params":[]})",
         R"({"result":true,"error":null,"response":[{"firmware":0,"stratummanager":0,"miningmanager":0}]})"},
        {"list pools", App::rpcListPools, R"({"cmd":"listpool","params":[]})",
         R"({"result":true,"error":null,"response":[]})"},
    };
    // The first refusal has no response member and the second has response null. Each must fail
    // both with and without --raw.
    const std::string refusals[] = {R"({"result":false,"error":"Unknown command"})",
                                    R"({"result":false,"error":"Exception: out of memory","response":null})"};
    for (const Case& c : cases) {
        for (bool raw : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (raw ? " --raw" : ""));
            arguments(raw ? std::vector<const char*>{"--raw"} : std::vector<const char*>{});
            for (const std::string& reply : refusals) {
                miner.answer(c.request, reply);
                ::testing::internal::CaptureStdout();
                run(c.command, false);
                const std::string out = ::testing::internal::GetCapturedStdout();
                // With --raw even a refused reply is printed as it came. Without it, nothing
                // reaches stdout.
                EXPECT_EQ(out, raw ? reply + "\n" : "");
            }
            miner.answer(c.request, c.accepted);
            ::testing::internal::CaptureStdout();
            // The accepted reply succeeds, which shows the failures above come from result false
            // alone.
            run(c.command, true);
            ::testing::internal::GetCapturedStdout();
        }
    }
}

TEST_F(CliClient, RestartWithoutAReplyNeverClaimsARestart)
{
    // No reply is stored for restart, so the miner stays silent.
    const auto lines = run(App::rpcRestart, false);
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("Restarted"), std::string::npos);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to restart running veltra-cli (-1)");
}

TEST_F(CliClient, EnablePoolSendsTheCoinsAndShowsTheAnswer)
{
    // The coins go into params lowercase, as given. The uppercase names in the reply come from the
    // miner.
    const std::string request = R"({"cmd":"enablepool","params":["btc","ltc"]})";
    const std::string reply =
        R"({"result":true,"error":null,"response":[{"ok":["BTC"],"fail":[],"unknown":["LTC"]}]})";
    miner.answer(request, reply);
    std::vector<vtjs::value> coins{"btc", "ltc"};
    ::testing::internal::CaptureStdout();
    // Only the program name is set here, yet the reply is printed as it came.
    run([&] { return App::rpcEnableDisable(true, "pool", vtjs::value(coins)); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), reply + "\n");
    EXPECT_EQ(miner.requests().back(), request);
}

// A server that is not the miner (another user's, once root's command trusts the data folder's owner)
// answers with a window title and a screen erase: inside a JSON string, and as no JSON at all. No such
// byte reaches the terminal, and the command fails.
TEST_F(CliClient, AReplyCarryingRawControlsIsRefusedAndNothingOfItPrinted)
{
    const std::string hostile = "\x1b]0;x\x07\x1b[2J";
    const std::string status =
        R"({"result":true,"error":null,"response":[{"running":true,"pid":7,"api":false,"version":")" +
        hostile + R"("}]})";
    struct Case
    {
        const char* what;
        std::vector<const char*> words;
        std::function<bool()> command;
        const char* request;
        std::string inJson; // a reply that would be accepted but for the sequence in a string
    } cases[] = {
        {"enable pool btc",
         {"enable", "pool", "btc"},
         [] { return App::rpcEnableDisable(true, "pool", vtjs::value(std::vector<vtjs::value>{"btc"})); },
         R"({"cmd":"enablepool","params":["btc"]})",
         R"({"result":true,"error":null,"response":[{"ok":[")" + hostile + R"("],"fail":[],"unknown":[]}]})"},
        {"status", {"status"}, App::rpcStatus, statusRequest, status},
        {"status --raw", {"status", "--raw"}, App::rpcStatus, statusRequest, status},
        {"list pools",
         {"list", "pools"},
         App::rpcListPools,
         R"({"cmd":"listpool","params":[]})",
         R"({"result":true,"error":null,"response":[{"algo":"sha256","coin":")" + hostile +
             R"(","diff":"8","address":"a","type":"stratum","online":true}]})"},
        {"list pools --raw",
         {"list", "pools", "--raw"},
         App::rpcListPools,
         R"({"cmd":"listpool","params":[]})",
         R"({"result":true,"error":null,"response":[]})" + hostile},
        {"restart --raw",
         {"restart", "--raw"},
         App::rpcRestart,
         R"({"cmd":"restart","params":[]})",
         R"({"result":true,"error":")" + hostile + R"("})"},
    };
    for (const Case& c : cases) {
        // Each case runs twice: once with the sequence inside an otherwise acceptable JSON reply,
        // and once placed before text that is not JSON.
        for (const std::string& reply : {c.inJson, hostile + "{oops"}) {
            SCOPED_TRACE(std::string(c.what) + (reply == c.inJson ? ", in JSON" : ", no JSON"));
            arguments(c.words);
            miner.answer(c.request, reply);
            ::testing::internal::CaptureStdout();
            LogCapture capture;
            const bool ok = c.command();
            // stdout and the log are searched together, so neither path may let a sequence
            // through.
            const std::string shown = ::testing::internal::GetCapturedStdout() + std::string(capture.text());
            EXPECT_FALSE(ok);
            // Each part is searched on its own, so any one part reaching the output fails the
            // test.
            for (const char* sequence : {"\x1b]0;", "\x07", "\x1b[2J"})
                EXPECT_EQ(shown.find(sequence), std::string::npos) << shown;
            EXPECT_FALSE(capture.texts().empty()) << "the refusal has a line";
        }
    }
}

// A valid reply may carry the same sequence escaped, and DEL and C1 controls as they are: "--raw" and
// the switch commands print the JSON with those escaped too, the other commands the filtered texts.
TEST_F(CliClient, AValidReplyIsPrintedWithNoRawControl)
{
    const std::string reply =
        R"({"result":true,"error":null,"response":[{"ok":["\u001b]0;x\u0007\u001b[2J)"
        "\x7f\xc2\x9b"
        R"(\u00e9"],"fail":[],"unknown":[],"running":true,"pid":7,"api":false,"version":"\u001b[2J"}]})";
    const std::string printed =
        R"({"result":true,"error":null,"response":[{"ok":["\u001b]0;x\u0007\u001b[2J)"
        R"(\u007f\u009b\u00e9"],"fail":[],"unknown":[],"running":true,"pid":7,"api":false,"version":"\u001b[2J"}]})";
    miner.answer(statusRequest, reply);
    miner.answer(R"({"cmd":"enablepool","params":["btc"]})", reply);
    for (bool enable : {false, true}) {
        SCOPED_TRACE(enable ? "enable pool btc" : "status --raw");
        arguments({"--raw"});
        ::testing::internal::CaptureStdout();
        run(enable ? std::function<bool()>([] {
            return App::rpcEnableDisable(true, "pool", vtjs::value(std::vector<vtjs::value>{"btc"}));
        })
                   : std::function<bool()>(App::rpcStatus));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), printed + "\n");
    }
    arguments({});
    const auto lines = run(App::rpcStatus);
    ASSERT_FALSE(lines.empty());
    // Without --raw, the parsed version's escape byte is shown as the text \x1b.
    EXPECT_EQ(lines[0], "Veltra CLI v.\\x1b[2J is already running with PID 7.");
}

TEST(CliTexts, UptimeAndFirmwareMarkers)
{
    // Under one day the day count is left out, and 1 day is singular while 2 days is plural. For
    // example, 3725 s is 1 h 2 min 5 s, giving 01:02:05.
    const std::pair<int64_t, const char*> uptimes[] = {
        {0, "for 00:00:00"},           {3725, "for 01:02:05"},        {86399, "for 23:59:59"},
        {86400, "for 1 day 00:00:00"}, {90061, "for 1 day 01:01:01"}, {172800, "for 2 days 00:00:00"},
    };
    for (const auto& [seconds, text] : uptimes)
        EXPECT_EQ(uptimeText(seconds), text) << seconds;
    // Status 3 shows the progress in hundredths of a percent. Statuses 1 and 7 show a single
    // letter in bold green or bold yellow.
    EXPECT_EQ(firmwareMarker(3, 4250), "[D:42.50%]");
    EXPECT_EQ(firmwareMarker(1, 0), "[\033[1;32mR\033[0m]");
    EXPECT_EQ(firmwareMarker(7, 0), "[\033[1;33mU\033[0m]");
}

} // namespace
