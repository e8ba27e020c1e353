#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "config/conf.h"
#include "config/maker.h"
#include "tests/config/conftestutil.h"
#include "vlib/afile.h"
#include "vlib/commandline.h"
#include "vlib/web.h"

namespace {

using ConfTest = ScratchFolder;

TEST_F(ConfTest, LoadAndFallbackMessages)
{
    const AString besideProgram = CommandLine::applicationDir() + "/veltra.conf";
    ASSERT_FALSE(AFile::exists(besideProgram)) << "the tests need " << besideProgram << " to be missing";
    const AString data = dataConf();
    const AString folder = dir + "/folder.conf";
    std::filesystem::create_directory(std::string(folder));

    struct Case
    {
        const char* what;
        AString load;
        const char* dataText; // null: no file in the data folder
        bool ok;
        LogLines lines;
        AString path; // the file in force afterwards
    } cases[] = {
        {"nothing anywhere",
         besideProgram,
         nullptr,
         false,
         {{"error", "Error loading config (does not exist): " + data}},
         ""},
        {"beside the program missing: silent fallback", besideProgram, "{}", true, {}, data},
        {"named file missing",
         dir + "/gone.conf",
         "{}",
         true,
         {{"error", "Error loading config (does not exist): " + dir + "/gone.conf"},
          {"warning", "Reverting to config at " + data}},
         data},
        {"named file and data folder missing",
         dir + "/gone.conf",
         nullptr,
         false,
         {{"error", "Error loading config (does not exist): " + dir + "/gone.conf"},
          {"warning", "Reverting to config at " + data},
          {"error", "Error loading config (does not exist): " + data}},
         ""},
        {"empty object", file("a.conf", "{}"), nullptr, true, {}, dir + "/a.conf"},
        {"empty file",
         file("b.conf", ""),
         nullptr,
         false,
         {{"error", "Error loading config (Invalid JSON): " + dir + "/b.conf"}},
         ""},
        {"brace alone",
         file("c.conf", "{"),
         nullptr,
         false,
         {{"error", "Error loading config (Invalid JSON at line 1, column 2): " + dir + "/c.conf"}},
         ""},
        {"array",
         file("d.conf", "[{\"user\":\"x\"}]"),
         nullptr,
         false,
         {{"error", "Error loading config (not a JSON object): " + dir + "/d.conf"}},
         ""},
        {"white space only",
         file("e.conf", "  \n"),
         nullptr,
         false,
         {{"error", "Error loading config (not a JSON object): " + dir + "/e.conf"}},
         ""},
        {"folder", folder, nullptr, false, {{"error", "Error loading config (not a file): " + folder}}, ""},
        {"huge",
         file("f.conf", "{\"user\":\"" + std::string(Conf::maxFileSize, 'u') + "\"}"),
         nullptr,
         false,
         {{"error", "Error loading config (larger than 1048576 bytes): " + dir + "/f.conf"}},
         ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(std::string(data));
        if (c.dataText)
            file("data/veltra.conf", c.dataText);
        auto conf = fresh();
        LogCapture log;
        EXPECT_EQ(conf->load(c.load), c.ok) << c.what;
        EXPECT_EQ(log.lines(), c.lines) << c.what;
        EXPECT_EQ(conf->path, c.path) << c.what;
        EXPECT_EQ(WatchdogFile::isWatched(c.path), c.ok) << c.what;
    }
}

TEST_F(ConfTest, TheSystemFileIsTheLastFallback)
{
    // The packaged service's file, found by root's commands with no option: it comes after the data
    // folder's, and only while it is there does a missing one before it say nothing.
    const AString besideProgram = CommandLine::applicationDir() + "/veltra.conf";
    const AString system = dir + "/etc-veltra.conf";
    struct Case
    {
        const char* what;
        const char* dataText; // null: no file in the data folder
        const char* systemText; // null: no system file
        bool ok;
        LogLines lines;
        AString path;
    } cases[] = {
        {"only the system file", nullptr, "{}", true, {}, system},
        {"the data folder's first", "{}", "{}", true, {}, dataConf()},
        {"neither", nullptr, nullptr, false, {{"error", "Error loading config (does not exist): " + dataConf()}}, ""},
        {"a broken system file is said",
         nullptr,
         "{",
         false,
         {{"error", "Error loading config (Invalid JSON at line 1, column 2): " + system}},
         ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(std::string(dataConf()));
        std::filesystem::remove(std::string(system));
        if (c.dataText)
            file("data/veltra.conf", c.dataText);
        if (c.systemText)
            file("etc-veltra.conf", c.systemText);
        auto conf = fresh();
        conf->systemPath = system;
        LogCapture log;
        EXPECT_EQ(conf->load(besideProgram), c.ok) << c.what;
        EXPECT_EQ(log.lines(), c.lines) << c.what;
        EXPECT_EQ(conf->path, c.path) << c.what;
    }
}

TEST_F(ConfTest, GettersAnswerOnlyWhatTheirRowTakes)
{
    auto conf = fresh();
    ASSERT_TRUE(conf->load(file("a.conf", R"({"rigname":"text","slowconfig":true,"logperf":"true","api":1,
        "apibind":9123,"proxy":null,"download_limit":1e3,"rigname":"second"})")));
    EXPECT_EQ(conf->getString("rigname"), "text"); // the first of repeated keys
    EXPECT_EQ(conf->getString("apibind"), "0.0.0.0");
    EXPECT_EQ(conf->getString("proxy"), "");
    EXPECT_EQ(conf->getString("coin_filter"), "*");
    EXPECT_TRUE(conf->getBool("slowconfig"));
    EXPECT_FALSE(conf->getBool("logperf"));
    EXPECT_FALSE(conf->getBool("api"));
    EXPECT_TRUE(conf->getBool("smartconfig")); // missing: the row's default
    EXPECT_EQ(conf->getInt("download_limit"), 1000);
    EXPECT_EQ(conf->user(), donationUser);
    EXPECT_FALSE(conf->wwwEnabled());
}

TEST_F(ConfTest, RefusedValuesReadAsTheDefaultAndAreNamedOnceForEachValue)
{
    // What the warning calls the value its row refuses, and what the row takes; the value itself is
    // never logged.
    struct Case
    {
        const char* key;
        const char* json;
        const char* warning; // empty: taken
    } kinds[] = {
        {"download_limit", "9124.5", "the value is not a whole number, where a whole number is read; 0 is used"},
        {"download_limit", "1e-400", "the value is not a whole number, where a whole number is read; 0 is used"},
        {"download_limit", "3000000000", "the value is out of range, where a whole number is read; 0 is used"},
        {"download_limit", "-1e400", "the value is out of range, where a whole number is read; 0 is used"},
        {"download_limit", "\"9123\"", "the value is a string, where a whole number is read; 0 is used"},
        {"download_limit", "true", "the value is a boolean, where a whole number is read; 0 is used"},
        {"download_limit", "-5", ""},
        {"apiport", "0", "the value is out of range, where a whole number from 1 to 65535 is read; 9123 is used"},
        {"apiport", "70000", "the value is out of range, where a whole number from 1 to 65535 is read; 9123 is used"},
        {"apiport", "-1", "the value is out of range, where a whole number from 1 to 65535 is read; 9123 is used"},
        {"apiport", "65535", ""},
        {"apiport", "1", ""},
        {"slowconfig", "\"true\"", "the value is a string, where true or false is read; false is used"},
        {"slowconfig", "1", "the value is a number, where true or false is read; false is used"},
        {"slowconfig", "null", "the value is null, where true or false is read; false is used"},
        {"rigname", "424242", "the value is a number, where a string is read; \"\" is used"},
        {"rigname", "[\"a\"]", "the value is an array, where a string is read; \"\" is used"},
        {"rigname", "{\"a\":1}", "the value is an object, where a string is read; \"\" is used"},
        {"profit_model", "\"d2\"", "the value is not one of the choices, where \"generic\" or \"d1\" (any case) is "
                                   "read; \"generic\" is used"},
        {"profit_model", "\"D1\"", ""},
        {"alien_algo", "\"keccak\"", ""},
        {"alien_algo", "\"\"", ""},
    };
    for (const auto& c : kinds) {
        auto conf = fresh();
        ASSERT_TRUE(conf->load(file("a.conf", std::string("{\"") + c.key + "\":" + c.json + "}")));
        LogCapture log;
        const Setting& row = *settingRow(c.key);
        vtjs::value read;
        for (int i = 0; i < 50; ++i)
            read = conf->valueOf(row);
        const std::string want = *c.warning ? std::string("Configuration \"") + c.key + "\": " + c.warning : "";
        const LogLines warned = want.empty() ? LogLines{} : LogLines{{"warning", want}};
        EXPECT_EQ(log.lines(), warned) << c.key << c.json;
        // A refused value reads as the row's default; a taken one as written.
        EXPECT_EQ(vtjs::stringify(read), want.empty() ? vtjs::stringify(vtjs::parse(c.json))
                                                      : vtjs::stringify(settingDefault(row)))
            << c.key << c.json;
    }

    // A reload that keeps the value says nothing more; a changed value is named again, once, and so is
    // a value that returns after a change.
    auto conf = fresh();
    const AString path = file("a.conf", R"({"apiport":9124.5,"reset_data_threshold":50.5})");
    ASSERT_TRUE(conf->load(path));
    const std::vector<std::pair<std::string, size_t>> steps = {
        {R"({"apiport":9124.5,"reset_data_threshold":50.5})", 2},
        {R"({"apiport":9124.5,"reset_data_threshold":50.5})", 0},
        {R"({"apiport":9125.5,"reset_data_threshold":50.5})", 1},
        {R"({"apiport":9125,"reset_data_threshold":50.5})", 0},
        {R"({"apiport":9125.5,"reset_data_threshold":50.5})", 1},
    };
    for (const auto& [text, warnings] : steps) {
        rewrite(path, text);
        ASSERT_TRUE(conf->load(""));
        LogCapture log;
        for (int i = 0; i < 50; ++i) {
            conf->getInt("apiport");
            conf->getInt("reset_data_threshold");
        }
        EXPECT_EQ(log.lines().size(), warnings) << text << ": " << log.text();
    }
}

// The README's configuration section (up to the next heading), line by line.
std::vector<std::string> readmeConfiguration()
{
    std::ifstream in(VELTRA_SOURCE_DIR "/README.md");
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#"))
            inside = line == "### Configuration";
        else if (inside)
            lines.push_back(line);
    }
    return lines;
}

// Every match of the first group of pattern in text.
std::set<std::string> allMatches(const std::string& text, const std::regex& pattern)
{
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

// The README's key tables: each key (a row may name several) with its type and the first word or
// `code` of its default cell; the logging table has no type column: all bool.
std::map<std::string, std::pair<std::string, std::string>> readmeKeys(const std::vector<std::string>& lines)
{
    const std::regex typedRow(R"re(^\| (`[a-z_]+`(?:, `[a-z_]+`)*) \| (string|bool|int|array of objects) \| ([^|]*) \|.*)re");
    const std::regex flagRow(R"re(^\| (`[a-z_]+`) \| (true|false) \| [^|]*\|$)re");
    std::map<std::string, std::pair<std::string, std::string>> keys;
    for (const std::string& line : lines) {
        std::smatch m;
        std::string names, type, cell;
        if (std::regex_match(line, m, typedRow))
            names = m[1], type = m[2], cell = m[3];
        else if (std::regex_match(line, m, flagRow))
            names = m[1], type = "bool", cell = m[2];
        else
            continue;
        const std::string word =
            cell.starts_with("`") ? cell.substr(1, cell.find('`', 1) - 1) : cell.substr(0, cell.find(' '));
        for (const std::string& key : allMatches(names, std::regex("`([a-z_]+)`")))
            keys[key] = {type, word == "empty" ? "\"\"" : word};
    }
    return keys;
}

// The README's tables list every key of the settings table, with its type and default, and no other key.
TEST_F(ConfTest, ReadmeTablesAreTheSettingsTable)
{
    const auto keys = readmeKeys(readmeConfiguration());
    std::set<std::string> listed;
    for (const Setting& row : settingsTable) {
        const std::string key(row.key);
        listed.insert(key);
        ASSERT_TRUE(keys.contains(key)) << key << " has no row in the README";
        EXPECT_EQ(keys.at(key).first, settingTypeName(row)) << key;
        const std::string def = row.type == SettingType::Objects ? "none" : vtjs::stringify(settingDefault(row));
        EXPECT_EQ(keys.at(key).second, def) << key;
    }
    for (const auto& [key, typeAndDefault] : keys)
        EXPECT_TRUE(listed.contains(key)) << key << " is in the README, not in the settings table";
}

TEST_F(ConfTest, ReadmeConfigurationExamplesReadAsItSays)
{
    // Each example row: `"key": value` | `result` or "the default" | the kind the warning names, or "none".
    const std::regex exampleRow(R"re(^\| `("([a-z_]+)": [^`]+)` \| ([^|]+) \| ([^|]+) \|$)re");
    std::vector<std::smatch> examples;
    std::string section;
    const std::vector<std::string> lines = readmeConfiguration();
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, exampleRow))
            examples.push_back(m);
        section += line + " ";
    }
    ASSERT_GE(examples.size(), 8u) << "the README's table of configuration examples was not found";
    std::set<std::string> rows;
    for (const std::smatch& m : examples)
        rows.insert(m[1]);
    // No example in the text goes unchecked.
    EXPECT_EQ(allMatches(section, std::regex(R"re(`("[a-z_]+": [^`]+)`)re")), rows);

    std::set<std::string> warnings;
    for (const std::smatch& m : examples) {
        const std::string example = m[1], key = m[2], readAs = m[3], kind = m[4];
        const Setting& row = *settingRow(key);
        ASSERT_NE(&row, std::end(settingsTable)) << example << ": no such key";
        auto conf = fresh();
        LogCapture log; // keys read at start warn at the load
        ASSERT_TRUE(conf->load(file("a.conf", "{" + example + "}"))) << example;
        const bool isDefault = readAs.starts_with("the default");
        const vtjs::value want =
            isDefault ? settingDefault(row) : vtjs::parse(readAs.substr(1, readAs.find('`', 1) - 1));
        EXPECT_EQ(vtjs::stringify(conf->valueOf(row)), vtjs::stringify(want)) << example;
        if (kind == "none") {
            EXPECT_EQ(log.lines(), LogLines{}) << example;
            continue;
        }
        ASSERT_EQ(log.lines().size(), 1u) << example << ": " << log.text();
        EXPECT_NE(log.text().find("the value is " + kind + ","), std::string::npos) << example << ": " << log.text();
        warnings.insert(log.lines()[0].second);
    }
    // The warning the text quotes is one the examples give.
    const std::set<std::string> quoted = allMatches(section, std::regex(R"re(`(Configuration "[^`]+)`)re"));
    ASSERT_FALSE(quoted.empty());
    for (const std::string& line : quoted)
        EXPECT_TRUE(warnings.contains(line)) << line;
}

TEST_F(ConfTest, ApiIsOnOnlyForAJsonTrue)
{
    struct Case
    {
        const char* text;
        bool want;
    } cases[] = {
        {R"({"api":true})", true}, {R"({"api":"true"})", false}, {R"({"api":1})", false}, {"{}", false}};
    for (const auto& c : cases) {
        auto conf = fresh();
        ASSERT_TRUE(conf->load(file("a.conf", c.text)));
        EXPECT_EQ(conf->apiEnabled(), c.want) << c.text;
    }
}

TEST_F(ConfTest, EmptyObjectMeansEveryDefault)
{
    auto conf = fresh();
    ASSERT_TRUE(conf->load(file("a.conf", "{}")));
    EXPECT_EQ(conf->getUser("RVN"), donationUser);
    EXPECT_EQ(conf->coinFilter(), "*");
    EXPECT_EQ(conf->rigName(), "");
    EXPECT_EQ(web::proxy(), "");
    EXPECT_FALSE(conf->alienEnable);
}

TEST_F(ConfTest, AlienPoolIsFixedAtTheFirstLoadAndSecretsStayOutOfTheLog)
{
    LogCapture log;
    auto conf = fresh();
    const AString path = file("a.conf", R"({"alien_enable":true,"alien_algo":"sha3d",
        "alien_pool":"stratum+tcp://127.0.0.1:3333","alien_user":"me","alien_pass":"s3cret-alien",
        "apipass":"s3cret-api","proxy":"http://u:s3cret-proxy@127.0.0.1:1"})");
    ASSERT_TRUE(conf->load(path));
    EXPECT_TRUE(conf->alienEnable);
    EXPECT_EQ(conf->alienAlgo, "sha3d");
    EXPECT_EQ(conf->alienPool, "127.0.0.1:3333");
    EXPECT_EQ(conf->alienUser, "me");
    EXPECT_EQ(conf->alienPass, "s3cret-alien");
    EXPECT_EQ(web::proxy(), "http://u:s3cret-proxy@127.0.0.1:1");
    ASSERT_TRUE(conf->load(path));
    EXPECT_EQ(log.lines(), LogLines{}); // an unchanged reload says nothing

    rewrite(path, R"({"alien_enable":true,"alien_algo":"sha3d","alien_pool":"127.0.0.1:3333",
        "alien_user":"other","alien_pass":"s3cret-changed","apipass":"s3cret-api2"})");
    ASSERT_TRUE(conf->load(""));
    EXPECT_EQ(log.lines(),
              (LogLines{{"warning", "[Conf] Conf settings related to API, WWW and alien pool can not be "
                                    "changed on the fly. Please restart CLI for changes to take effect"}}));
    EXPECT_EQ(conf->alienUser, "me");
    EXPECT_EQ(conf->alienPass, "s3cret-alien");
    EXPECT_EQ(conf->getString("alien_user"), "other");
    EXPECT_EQ(web::proxy(), "");

    file("a.conf", "{\"apipass\":\"s3cret-broken\"");
    EXPECT_FALSE(conf->load(""));
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
}

void plainCallback() {}

TEST_F(ConfTest, ListenersThenCallbacksAfterEachLoad)
{
    struct Listener : IConfNotifier
    {
        std::vector<std::string>* order;
        void confChanged() override { order->push_back("listener"); }
    };
    std::vector<std::string> order;
    auto listener = std::make_shared<Listener>();
    listener->order = &order;
    auto conf = fresh();
    conf->addCallback([&] { order.push_back("lambda"); });
    conf->addCallback(plainCallback);
    conf->addCallback(plainCallback);
    conf->addCallback(nullptr);
    conf->addListener(listener);
    const AString path = file("a.conf", "{}");
    ASSERT_TRUE(conf->load(path));
    EXPECT_EQ(order, (std::vector<std::string>{"listener", "lambda"}));

    conf->removeCallback(plainCallback); // removes both registrations; the lambda stays
    conf->removeListener(listener);
    order.clear();
    ASSERT_TRUE(conf->load(path));
    EXPECT_EQ(order, (std::vector<std::string>{"lambda"}));

    file("a.conf", "{");
    order.clear();
    EXPECT_FALSE(conf->load(path));
    EXPECT_TRUE(order.empty()); // a failed load tells nobody
}

TEST_F(ConfTest, ReadersSeeWholeDocumentsDuringReloads)
{
    auto conf = fresh();
    // Both documents refuse the same value: it is named once, however the reads and reloads interleave.
    const AString a = file("a.conf", R"({"user":"first@mail.example","apiport":1,"slowconfig":"yes"})");
    const AString b = file("b.conf", R"({"user":"second@mail.example","apiport":2,"slowconfig":"yes"})");
    ASSERT_TRUE(conf->load(a));
    LogCapture log;
    EXPECT_FALSE(conf->getBool("slowconfig"));
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!done) {
            AString user = conf->getUser("RVN");
            if (user != "first@mail.example" && user != "second@mail.example")
                ++odd;
            conf->getBool("slowconfig");
        }
    });
    for (int i = 0; i < 200; ++i)
        conf->load(i % 2 ? a : b);
    done = true;
    reader.join();
    EXPECT_EQ(odd, 0);
    EXPECT_EQ(log.lines(),
              (LogLines{{"warning", "Configuration \"slowconfig\": the value is a string, where true or false is read; "
                                    "false is used"}}));
}

} // namespace
