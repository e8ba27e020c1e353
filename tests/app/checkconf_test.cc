// The configuration check of the real program: "-checkconf=PATH" reads a file as the miner's start would
// and answers by its exit code and one line per problem, touching nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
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

// The algorithm names, as the check lists the choices of "alien_algo".
#define ALGOS                                                                                             \
    "\"keccak\", \"keccakc\", \"blakecoin\", \"blake2s\", \"skein2\", \"sha256\", \"groestl\", \"myrgr\", "            \
    "\"sha256t\", \"sha256q\", \"odo\", \"tribus\", \"blockstamp\", \"blake2b-glt\", \"blake2b-tnet\", \"k12\", "     \
    "\"sha256csm\", \"sha3d\", or \"\""

const Case cases[] = {
    {"valid", R"({"user": "you@example.com", "api": true, "apiport": 9.123e3, "wallets": 3, "alien_algo": "keccakc"})", false, 0, ""},
    {"multi-line valid", "{\n  \"user\":\n    \"you@example.com\"\n}\n", false, 0, ""},
    {"no account", R"({"user": ""})", false, 2, "No account in c.conf: write it there as \"user\"\n"},
    {"no user at all", R"({"api": false})", false, 2, "No account in c.conf: write it there as \"user\"\n"},
    {"invalid JSON", "{\"user\": \"a\",\n \"api\": tru }", false, 1,
     "Error loading config (Invalid JSON at line 2, column 12): c.conf\n"},
    {"a key of the wrong type", R"({"user": "a", "apiport": "8080", "api": 1, "download_limit": 1.5})", false, 1,
     "Configuration \"download_limit\" in c.conf: the value is not a whole number, where a whole number is "
     "read; 0 is used\n"
     "Configuration \"api\" in c.conf: the value is a number, where true or false is read; false is used\n"
     "Configuration \"apiport\" in c.conf: the value is a string, where a whole number from 1 to 65535 is read; "
     "9123 is used\n"},
    {"ports beyond 1-65535", R"({"user": "a", "apiport": 0})", false, 1,
     "Configuration \"apiport\" in c.conf: the value is out of range, where a whole number from 1 to 65535 is "
     "read; 9123 is used\n"},
    {"an alien pool without its address", R"({"user": "a", "alien_enable": true, "alien_algo": "keccak", "alien_user": "me"})",
     false, 1,
     "Configuration \"alien_enable\" in c.conf: true needs \"alien_pool\", \"alien_user\" and \"alien_algo\", and "
     "\"alien_pool\" is missing or refused; the pool list alone is used\n"},
    {"an alien pool of no algorithm", R"({"user": "a", "alien_enable": true, "alien_algo": "keccak256", "alien_pool": "h:1", "alien_user": "me"})",
     false, 1,
     "Configuration \"alien_algo\" in c.conf: the value is not one of the choices, where one of " ALGOS " is read; \"\" is used\n"
     "Configuration \"alien_enable\" in c.conf: true needs \"alien_pool\", \"alien_user\" and \"alien_algo\", and "
     "\"alien_algo\" is missing or refused; the pool list alone is used\n"},
    {"wrong type and no account", R"({"user": "", "api": "yes"})", false, 1,
     "Configuration \"api\" in c.conf: the value is a string, where true or false is read; false is used\n"
     "No account in c.conf: write it there as \"user\"\n"},
    {"an unknown algorithm", R"({"user": "a", "alien_algo": "sha256x"})", false, 1,
     "Configuration \"alien_algo\" in c.conf: the value is not one of the choices, where one of " ALGOS " is read; \"\" is used\n"},
    // A name that only starts like a real one is no algorithm, to the check as to the miner.
    {"keccak256", R"({"user": "a", "alien_algo": "keccak256"})", false, 1,
     "Configuration \"alien_algo\" in c.conf: the value is not one of the choices, where one of " ALGOS " is read; \"\" is used\n"},
    {"keccak-256", R"({"user": "a", "alien_algo": "keccak-256"})", false, 1,
     "Configuration \"alien_algo\" in c.conf: the value is not one of the choices, where one of " ALGOS " is read; \"\" is used\n"},
    {"keccak and a space", R"({"user": "a", "alien_algo": "keccak "})", false, 1,
     "Configuration \"alien_algo\" in c.conf: the value is not one of the choices, where one of " ALGOS " is read; \"\" is used\n"},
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

// The lines of text, from its first line holding one of the phrases, each from that phrase on: what the
// check says and what the start logs, without the start's time stamps.
std::vector<std::string> linesFrom(const std::string& text, std::initializer_list<const char*> phrases)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        for (const char* phrase : phrases)
            if (const size_t at = line.find(phrase); at != std::string::npos) {
                found.push_back(line.substr(at));
                break;
            }
    return found;
}

// The check and a real start agree on each file: the check's lines are the start's, where the start
// reads the key (its keys read at start, and the API's); the start then uses the default it names (the
// API listens on 9123), or ends on a file the check refuses as a whole.
TEST(CheckConf, TheCheckSaysWhatTheStartDoes)
{
    const std::string prefix = isolation();
    if (prefix.empty())
        GTEST_SKIP() << "the kernel refuses the program a network namespace (unshare -n)";
    struct Row
    {
        const char* name;
        const char* text;
        int exitCode;     // the check's
        bool starts;      // the start goes on with the file
        const char* port; // the port the API listens on, when it starts
    } rows[] = {
        {"good", R"({"user": "a", "api": true, "apiport": 9200})", 0, true, "9200"},
        {"port 0", R"({"user": "a", "api": true, "apiport": 0})", 1, true, "9123"},
        {"port 70000", R"({"user": "a", "api": true, "apiport": 70000})", 1, true, "9123"},
        {"port a string", R"({"user": "a", "api": true, "apiport": "8080"})", 1, true, "9123"},
        {"port not whole", R"({"user": "a", "api": true, "apiport": 9200.5})", 1, true, "9123"},
        {"api a string", R"({"user": "a", "api": "true", "apiport": 9200})", 1, true, nullptr},
        {"alien without pool", R"({"user": "a", "alien_enable": true, "alien_algo": "keccak", "alien_user": "u"})", 1,
         true, nullptr},
        {"alien of keccak256",
         R"({"user": "a", "alien_enable": true, "alien_algo": "keccak256", "alien_pool": "127.0.0.1:1", "alien_user": "u"})",
         1, true, nullptr},
        {"alien of keccak and a space", R"({"user": "a", "alien_algo": "keccak "})", 1, true, nullptr},
        {"alien_enable a string", R"({"user": "a", "alien_enable": "yes"})", 1, true, nullptr},
        {"alien_pool a number", R"({"user": "a", "alien_pool": 3333})", 1, true, nullptr},
        {"logtofile a number", R"({"user": "a", "logtofile": 1})", 1, true, nullptr},
        {"a second object", R"({"user": "a"} {"api": true})", 1, false, nullptr},
        {"text after the object", "{\"user\": \"a\"\n}, \"nodownload\": true}", 1, false, nullptr},
        {"a syntax error", "{\"user\": \"a\",\n \"api\": tru }", 1, false, nullptr},
    };
    const std::string program = VELTRA_BINARY_DIR "/veltra-cli";
    for (const Row& row : rows) {
        ScratchDir dir;
        dir.write("c.conf", row.text);
        const std::string in = "cd " + dir.dir() + " && HOME=" + dir.dir() + " ";
        const std::string checked = commandOutput(in + program + " -checkconf=c.conf 2>&1 >/dev/null; echo \"exit $?\"");
        // No image and no download: the start ends once the API is up, before any board or pool.
        const std::string started =
            commandOutput(in + prefix + " -- /bin/sh -c 'ip link set lo up && " + program +
                          " -conf=c.conf -datadir=" + dir.dir() + "/data --nodownload' 2>&1; echo \"exit $?\"");
        EXPECT_TRUE(checked.ends_with("exit " + std::to_string(row.exitCode) + "\n")) << row.name << ": " << checked;
        std::vector<std::string> said = linesFrom(checked, {"Configuration \"", "Error loading config"});
        for (std::string& line : said)
            if (const size_t at = line.find(" in c.conf:"); at != std::string::npos)
                line.erase(at, std::string(" in c.conf").size());
        EXPECT_EQ(linesFrom(started, {"Configuration \"", "Error loading config"}), said) << row.name << ":\n" << started;
        EXPECT_EQ(started.find("No firmware images") != std::string::npos, row.starts) << row.name << ":\n" << started;
        EXPECT_TRUE(started.ends_with(row.starts ? "exit 0\n" : "exit 1\n")) << row.name << ":\n" << started;
        if (row.port) {
            EXPECT_NE(started.find(std::string("Started API server on http://0.0.0.0:") + row.port + "/"),
                      std::string::npos)
                << row.name << ":\n" << started;
        }
    }
}

// Root's check with no path reads the data folder's file as root's commands do: as the folder's owner,
// never through a link. A link there to a root-only file is not read: the check says only that.
TEST(CheckConf, RootReadsTheDataFolderAsItsOwnerWould)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the data folder to another user";
    constexpr uid_t nobody = 65534;
    ScratchDir dir;
    chmod(dir.dir().c_str(), 0755);
    const std::string data = dir.path("data"), secret = dir.path("secret.conf");
    std::filesystem::create_directory(data);
    ASSERT_EQ(chown(data.c_str(), nobody, nobody), 0);
    dir.write("secret.conf", R"({"user": "a", "apiport": "s3cret", "api": 1})");
    chmod(secret.c_str(), 0600);
    std::filesystem::create_symlink(secret, data + "/veltra.conf");
    const std::string run = "cd " + dir.dir() + " && HOME=" + dir.dir() + " " VELTRA_BINARY_DIR
                            "/veltra-cli -checkconf -datadir=" + data + " 2>&1 >/dev/null; echo \"exit $?\"";
    const std::string out = commandOutput(run);
    EXPECT_NE(out.find("Error loading config (not readable"), std::string::npos) << out;
    // Nothing of the file: neither its keys nor its syntax.
    EXPECT_EQ(out.find("apiport"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("exit 1\n")) << out;
    // The owner's own file is read, as the owner.
    std::filesystem::remove(data + "/veltra.conf");
    const std::string own = data + "/veltra.conf";
    {
        std::ofstream(own) << R"({"user": "a", "api": 1})";
    }
    ASSERT_EQ(chown(own.c_str(), nobody, nobody), 0);
    chmod(own.c_str(), 0600);
    const std::string read = commandOutput(run);
    EXPECT_NE(read.find("Configuration \"api\" in " + own), std::string::npos) << read;
    EXPECT_TRUE(read.ends_with("exit 1\n")) << read;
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
