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
         {{"error", "Error loading config (Invalid JSON): " + dir + "/c.conf"}},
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
         {{"error", "Error loading config (Invalid JSON): " + system}},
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

TEST_F(ConfTest, GettersAnswerOnlyTheirOwnType)
{
    auto conf = fresh();
    ASSERT_TRUE(conf->load(file("a.conf", R"({"s":"text","b":true,"bs":"true","one":1,"port":9123.9,
        "ports":"9123","big":99999999999,"exp":1e3,"neg":-7.5,"null":null,"arr":[1],"s":"second"})")));
    EXPECT_EQ(conf->getString("s", "d"), "text"); // the first of repeated keys
    EXPECT_EQ(conf->getString("port", "d"), "d");
    EXPECT_EQ(conf->getString("null", "d"), "d");
    EXPECT_EQ(conf->getString("missing", "d"), "d");
    EXPECT_TRUE(conf->getBool("b", false));
    EXPECT_FALSE(conf->getBool("bs", false));
    EXPECT_FALSE(conf->getBool("one", false));
    EXPECT_TRUE(conf->getBool("null", true));
    // Integers: only a number that is a whole number within range; anything else is refused with a
    // warning that names the key.
    struct Case
    {
        const char* key;
        int want;
        bool warned;
    } ints[] = {{"one", 1, false},  {"exp", 1000, false}, {"port", 5, true},
                {"ports", 5, true}, {"big", 5, true},     {"neg", 5, true},
                {"arr", 5, true},   {"null", 5, true},    {"missing", 5, false}};
    for (const auto& c : ints) {
        LogCapture log;
        EXPECT_EQ(conf->getInt(c.key, 5), c.want) << c.key;
        const std::string warning = std::string("Configuration \"") + c.key + "\": ";
        EXPECT_EQ(log.text().find(warning) != std::string::npos, c.warned) << c.key << ": " << log.text();
    }
    EXPECT_EQ(conf->user(), donationUser);
    EXPECT_FALSE(conf->wwwEnabled());
}

TEST_F(ConfTest, RefusedValuesAreNamedOnceForEachValue)
{
    // What each getter's warning calls the value it refuses; the value itself is never logged.
    struct Case
    {
        const char* type;
        const char* json;
        const char* warning;
    } kinds[] = {
        {"int", "9124.5", "Configuration \"k\": the value is not a whole number; 7 is used"},
        {"int", "1e-400", "Configuration \"k\": the value is not a whole number; 7 is used"},
        {"int", "3000000000", "Configuration \"k\": the value is out of range; 7 is used"},
        {"int", "-1e400", "Configuration \"k\": the value is out of range; 7 is used"},
        {"int", "\"9123\"", "Configuration \"k\": the value is a string; 7 is used"},
        {"int", "true", "Configuration \"k\": the value is a boolean; 7 is used"},
        {"bool", "\"true\"", "Configuration \"k\": the value is a string; false is used"},
        {"bool", "1", "Configuration \"k\": the value is a number; false is used"},
        {"bool", "null", "Configuration \"k\": the value is null; false is used"},
        {"string", "424242", "Configuration \"k\": the value is a number; \"d\" is used"},
        {"string", "[\"a\"]", "Configuration \"k\": the value is an array; \"d\" is used"},
        {"string", "{\"a\":1}", "Configuration \"k\": the value is an object; \"d\" is used"},
    };
    auto read = [](const Conf& conf, const std::string& type) {
        if (type == "int")
            conf.getInt("k", 7);
        else if (type == "bool")
            conf.getBool("k", false);
        else
            conf.getString("k", "d");
    };
    for (const auto& c : kinds) {
        auto conf = fresh();
        ASSERT_TRUE(conf->load(file("a.conf", std::string("{\"k\":") + c.json + "}")));
        LogCapture log;
        for (int i = 0; i < 50; ++i)
            read(*conf, c.type);
        EXPECT_EQ(log.lines(), (LogLines{{"warning", c.warning}})) << c.json;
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
            conf->getInt("apiport", 9123);
            conf->getInt("reset_data_threshold", 100);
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

TEST_F(ConfTest, ReadmeConfigurationExamplesReadAsItSays)
{
    // Each example row: `"key": value` | `result` or "the default" | the kind the warning names, or "none".
    // The key's type and default come from the README's key tables.
    const std::regex keyRow(R"re(^\| `([a-z_]+)` \| (string|bool|int) \| ([^|]*) \|.*)re");
    const std::regex exampleRow(R"re(^\| `("([a-z_]+)": [^`]+)` \| ([^|]+) \| ([^|]+) \|$)re");
    std::map<std::string, std::pair<std::string, std::string>> keys; // type, default cell
    std::vector<std::smatch> examples;
    std::string section;
    const std::vector<std::string> lines = readmeConfiguration();
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, keyRow))
            keys[m[1]] = {m[2], m[3]};
        else if (std::regex_match(line, m, exampleRow))
            examples.push_back(m);
        section += line + " ";
    }
    ASSERT_GE(examples.size(), 8u) << "the README's table of configuration examples was not found";
    std::set<std::string> rows;
    for (const std::smatch& m : examples)
        rows.insert(m[1]);
    // No example in the text goes unchecked.
    EXPECT_EQ(allMatches(section, std::regex(R"re(`("[a-z_]+": [^`]+)`)re")), rows);

    // The caller's default is the README's where that is a plain value, and another one besides.
    auto defaults = [](const std::string& type, const std::string& cell) {
        std::vector<vtjs::value> candidates = {type == "int"    ? vtjs::value(-7)
                                               : type == "bool" ? vtjs::value(true)
                                                                : vtjs::value("sentinel")};
        if (type == "bool")
            candidates.push_back(false);
        const std::string token =
            cell.starts_with("`") ? cell.substr(1, cell.find('`', 1) - 1) : cell.substr(0, cell.find(' '));
        if (vtjs::isValid(token) && vtjs::parse(token).type == candidates[0].type)
            candidates.push_back(vtjs::parse(token));
        return candidates;
    };
    auto read = [](const Conf& conf, const std::string& type, const std::string& key,
                   const vtjs::value& def) {
        if (type == "int")
            return vtjs::value(conf.getInt(key, *def.wholeInt()));
        if (type == "bool")
            return vtjs::value(conf.getBool(key, def.asBool()));
        return vtjs::value(std::string(conf.getString(key, def.asString())));
    };
    std::set<std::string> warnings;
    for (const std::smatch& m : examples) {
        const std::string example = m[1], key = m[2], readAs = m[3], kind = m[4];
        ASSERT_TRUE(keys.contains(key)) << example << ": the key has no row with its type";
        const auto& [type, defaultCell] = keys[key];
        const bool isDefault = readAs.starts_with("the default");
        for (const vtjs::value& def : defaults(type, defaultCell)) {
            auto conf = fresh();
            ASSERT_TRUE(conf->load(file("a.conf", "{" + example + "}"))) << example;
            LogCapture log;
            const vtjs::value want = isDefault ? def : vtjs::parse(readAs.substr(1, readAs.find('`', 1) - 1));
            EXPECT_EQ(vtjs::stringify(read(*conf, type, key, def)), vtjs::stringify(want)) << example;
            if (kind == "none") {
                EXPECT_EQ(log.lines(), LogLines{}) << example;
                continue;
            }
            ASSERT_EQ(log.lines().size(), 1u) << example << ": " << log.text();
            EXPECT_NE(log.text().find("the value is " + kind + ";"), std::string::npos)
                << example << ": " << log.text();
            warnings.insert(log.lines()[0].second);
        }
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
    EXPECT_EQ(conf->getString("alien_user", ""), "other");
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
    EXPECT_FALSE(conf->getBool("slowconfig", false));
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!done) {
            AString user = conf->getUser("RVN");
            if (user != "first@mail.example" && user != "second@mail.example")
                ++odd;
            conf->getBool("slowconfig", false);
        }
    });
    for (int i = 0; i < 200; ++i)
        conf->load(i % 2 ? a : b);
    done = true;
    reader.join();
    EXPECT_EQ(odd, 0);
    EXPECT_EQ(log.lines(),
              (LogLines{{"warning", "Configuration \"slowconfig\": the value is a string; false is used"}}));
}

} // namespace
