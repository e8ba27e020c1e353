// The configuration check of the real program: "-checkconf=PATH" reads a file as the miner's start would
// and answers by its exit code and one line per problem, touching nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"

namespace {

struct Case
{
    const char* name;
    const char* text; // nullptr: no file
    bool unreadable;
    int exitCode;
    const char* output; // standard error, the file named "c.conf"
};

const Case cases[] = {
    {"valid", R"({"user": "you@example.com", "api": true, "apiport": 9.123e3, "wallets": 3, "alien_algo": "keccakc"})", false, 0, ""},
    {"multi-line valid", "{\n  \"user\":\n    \"you@example.com\"\n}\n", false, 0, ""},
    {"no account", R"({"user": ""})", false, 2, "No account in c.conf: write it there as \"user\"\n"},
    {"no user at all", R"({"api": false})", false, 2, "No account in c.conf: write it there as \"user\"\n"},
    {"invalid JSON", "{\"user\": \"a\",\n \"api\": tru }", false, 1,
     "Error loading config (Invalid JSON at line 2, column 12): c.conf\n"},
    {"a key of the wrong type", R"({"user": "a", "apiport": "8080", "api": 1, "download_limit": 1.5})", false, 1,
     "Configuration \"api\" in c.conf: the value is a number, where true or false is read\n"
     "Configuration \"download_limit\" in c.conf: the value is not a whole number, where a whole number is "
     "read\n"
     "Configuration \"apiport\" in c.conf: the value is a string, where a whole number is read\n"},
    {"wrong type and no account", R"({"user": "", "api": "yes"})", false, 1,
     "Configuration \"api\" in c.conf: the value is a string, where true or false is read\n"
     "No account in c.conf: write it there as \"user\"\n"},
    {"an unknown algorithm", R"({"user": "a", "alien_algo": "sha256x"})", false, 1,
     "Configuration \"alien_algo\" in c.conf: the value names no algorithm the miner knows\n"},
    // A name that only starts like a real one is no algorithm, to the check as to the miner.
    {"keccak256", R"({"user": "a", "alien_algo": "keccak256"})", false, 1,
     "Configuration \"alien_algo\" in c.conf: the value names no algorithm the miner knows\n"},
    {"keccak-256", R"({"user": "a", "alien_algo": "keccak-256"})", false, 1,
     "Configuration \"alien_algo\" in c.conf: the value names no algorithm the miner knows\n"},
    {"keccak and a space", R"({"user": "a", "alien_algo": "keccak "})", false, 1,
     "Configuration \"alien_algo\" in c.conf: the value names no algorithm the miner knows\n"},
    // One document per file: a second object, or a stray end, is a syntax error where it begins.
    {"a second object", R"({"user":"a"} {"api":true})", false, 1,
     "Error loading config (Invalid JSON at line 1, column 14): c.conf\n"},
    {"text after the object", "{\"user\": \"a\"\n}, \"nodownload\": true}", false, 1,
     "Error loading config (Invalid JSON at line 2, column 2): c.conf\n"},
    {"white space after the object", "{\"user\": \"a\"}\n\t \r\n", false, 0, ""},
    {"no JSON object", "[1]", false, 1, "Error loading config (not a JSON object): c.conf\n"},
    {"unreadable", R"({"user": "a"})", true, 1, "Error loading config (not readable: Permission denied): c.conf\n"},
    {"missing", nullptr, false, 1, "Error loading config (does not exist): c.conf\n"},
};

TEST(CheckConf, ExitCodeAndOneLinePerProblem)
{
    // Root reads any file: its check of the unreadable one runs without the capabilities that allow it.
    const std::string dropRead = geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search "
                                                  "--inh-caps=-dac_override,-dac_read_search "
                                                : "";
    for (const Case& c : cases) {
        ScratchDir dir;
        if (c.text) {
            dir.write("c.conf", c.text);
            if (c.unreadable)
                chmod(dir.path("c.conf").c_str(), 0);
        }
        // HOME and the working folder are the scratch folder: the check makes no data folder there.
        const std::string out = commandOutput("cd " + dir.dir() + " && HOME=" + dir.dir() + " " +
                                              (c.unreadable ? dropRead : "") + VELTRA_BINARY_DIR
                                              "/veltra-cli -checkconf=c.conf 2>&1 >/dev/null; echo \"exit $?\"");
        EXPECT_EQ(out, c.output + std::string("exit ") + std::to_string(c.exitCode) + "\n") << c.name;
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.dir()))
            ++entries;
        EXPECT_EQ(entries, c.text ? 1u : 0u) << c.name;
    }
}

TEST(CheckConf, SpaceFormAndNoPathFollowTheStart)
{
    ScratchDir dir;
    dir.write("named.conf", R"({"user": ""})");
    const std::string program = VELTRA_BINARY_DIR "/veltra-cli";
    // "-checkconf PATH" is "-checkconf=PATH".
    EXPECT_EQ(commandOutput(program + " -checkconf " + dir.path("named.conf") + " 2>/dev/null; echo $?"), "2\n");
    // With no path, the file of "-conf" as the miner would read it.
    EXPECT_EQ(commandOutput("HOME=" + dir.dir() + " " + program + " -checkconf -conf=" + dir.path("named.conf") +
                            " 2>/dev/null; echo $?"),
              "2\n");
}

// A path option given an empty value ("$NEW" unset) is an error: nothing is checked, loaded or started.
TEST(CheckConf, EmptyPathsAreRefused)
{
    const std::string program = VELTRA_BINARY_DIR "/veltra-cli";
    for (const char* options : {"-checkconf=", "-CheckConf=", "-checkconf ''", "-conf=", "-conf '' -checkconf",
                                "--datadir=", "-datadir ''"}) {
        ScratchDir dir;
        const std::string run = "cd " + dir.dir() + " && HOME=" + dir.dir() + " " + program + " " + options;
        EXPECT_EQ(commandOutput(run + " 2>/dev/null; echo \"exit $?\""), "exit 1\n") << options;
        const std::string error = commandOutput(run + " 2>&1 >/dev/null");
        EXPECT_NE(error.find("names no file: its path is empty"), std::string::npos) << options << ": " << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << options << ": " << error;
        EXPECT_TRUE(std::filesystem::is_empty(dir.dir())) << options;
    }
}

} // namespace
