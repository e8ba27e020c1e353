// The command-line front end's decisions: which arguments are a request, what each prints and its
// exit code, and what goes on to start the miner — the cases that need neither boards nor a miner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "app/app.h"
#include "tests/support/logcapture.h"
#include "vlib/commandline.h"

namespace {

struct Outcome
{
    bool handled;
    int exitCode;
    std::vector<std::string> lines;
};

Outcome handle(std::vector<const char*> words)
{
    words.insert(words.begin(), "veltra-cli");
    CommandLine::init(int(words.size()), words.data());
    LogCapture capture;
    Outcome outcome{};
    outcome.handled = App::handleCommandLineRequest(outcome.exitCode);
    outcome.lines = capture.texts();
    return outcome;
}

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(LocalCommands, RequestsAndWhatTheyPrint)
{
    // A channel name no miner serves.
    const AString name = App::appName();
    App::setAppName("veltra-test-nominer-" + std::to_string(getpid()));
    const struct
    {
        std::vector<const char*> words;
        int exitCode;
        const char* line;
    } cases[] = {
        {{"-ls", "-RESETALL"},
         1,
         "\tInvalid Param: Program optiosn -ls and -resetall can not be used together"},
        {{"-program"}, 1, "Invalid argument(s) supplied"},
        {{"-program", "../../x", "all"}, 1, "Invalid algo or firmware image ID: ../../x"},
        {{"-program", "0710010a0000000g"}, 1, "Invalid algo or firmware image ID: 0710010a0000000g"},
        {{"-Program", "HELP"}, 0, "veltra-cli -program [algo|fwid] [device1] [device2]..."},
        {{"status"}, 1, "Veltra CLI is not started. Please start the CLI and try again"},
        {{"--help", "status"}, 0, "================ Local Commands ================"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front());
        const Outcome outcome = handle(c.words);
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_TRUE(contains(outcome.lines, c.line)) << ::testing::PrintToString(outcome.lines);
    }
    App::setAppName(name);
}

TEST(LocalCommands, OtherArgumentsGoOnToStartTheMiner)
{
    Outcome none = handle({});
    EXPECT_FALSE(none.handled);
    EXPECT_TRUE(none.lines.empty());

    logTimestamps = true;
    Outcome unknown = handle({"bogus"});
    EXPECT_FALSE(unknown.handled);
    EXPECT_TRUE(contains(unknown.lines, "Invalid cli argument(s) supplied."));
    EXPECT_TRUE(logTimestamps);

    for (const char* option : {"-conf=/Some/Path.conf", "-DATADIR=/x", "--nodownload", "-conf"}) {
        SCOPED_TRACE(option);
        Outcome known = handle({option});
        EXPECT_FALSE(known.handled);
        EXPECT_FALSE(contains(known.lines, "Invalid cli argument(s) supplied."));
        EXPECT_TRUE(logTimestamps);
    }

    Outcome help = handle({"help"});
    EXPECT_FALSE(help.handled);
    EXPECT_TRUE(contains(help.lines, "================ RPC Commands ================"));
    EXPECT_FALSE(logTimestamps) << "the miner starts with console time stamps off after the help";
    logTimestamps = true;
}

TEST(LocalCommands, PathOptionsKeepTheirCaseAndEveryEqualsSign)
{
    struct Case
    {
        std::vector<const char*> words;
        const char* conf;
        const char* datadir;
    } cases[] = {
        {{"-CONF=/Data/My.conf", "-datadir=/Var/X"}, "/Data/My.conf", "/Var/X"},
        // After the first "=", the whole rest; the next-word form gives the same.
        {{"-conf=/etc/veltra/a=b.conf", "-datadir=/srv/pool=kcn"}, "/etc/veltra/a=b.conf", "/srv/pool=kcn"},
        {{"-conf", "/etc/a=b.conf", "-datadir", "/srv/p=k"}, "/etc/a=b.conf", "/srv/p=k"},
        {{"--conf=x==y", "-datadir==z"}, "x==y", "=z"},
        // A next word that is an option is no value, nor is an empty one after "=".
        {{"-conf", "-datadir=/d"}, "", "/d"},
        {{"-conf=", "/c"}, "", ""},
        {{"status"}, "", ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"veltra-cli"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(argv[1]);
        CommandLine::init(int(argv.size()), argv.data());
        EXPECT_EQ(std::string(App::optionValue("-conf")), c.conf);
        EXPECT_EQ(std::string(App::optionValue("-datadir")), c.datadir);
    }
}

} // namespace
