/*
 * Checks what a loaded Conf answers for per-coin users, the coin filter, the rig name and the
 * vtuser.override file, one table row at a time. Each row writes its text with file(), loads it
 * into a Conf from fresh(), and compares the answer and the lines LogCapture caught. The last two
 * tests add a callback and reload, through WatchdogFile::check or a second load. They check that
 * the override's user is already in force when listeners run and that it survives later loads.
 */
#include "config/conf.h"
#include "config/maker.h"
#include "tests/config/conftestutil.h"

namespace {

using ConfLookups = ScratchFolder;

// getUser is expected to take the first wallets entry whose key equals the symbol exactly and
// holds a non-empty string, so RVN gives addr1, not addr3, and lowercase rvn matches nothing.
// Empty or numeric values and bare strings are skipped. A wallets object instead of an array is
// not read, nor are symbol/user pairs, and the top-level user is used instead. An empty, numeric
// or missing user gives donationUser.
TEST_F(ConfLookups, UserPerCoin)
{
    struct Case
    {
        const char* conf;
        const char* symbol;
        const char* want;
    } cases[] = {
        {R"({"user":"u@mail.example","wallets":[{"RVN":"addr1"},{"ETC":"addr2","RVN":"addr3"}]})", "RVN",
         "addr1"},
        {R"({"user":"u@mail.example","wallets":[{"RVN":"addr1"},{"ETC":"addr2","RVN":"addr3"}]})", "ETC",
         "addr2"},
        {R"({"user":"u@mail.example","wallets":[{"RVN":"addr1"}]})", "rvn", "u@mail.example"},
        {R"({"user":"u@mail.example","wallets":[{"RVN":""},{"RVN":7},"RVN",{"RVN":"addr3"}]})", "RVN",
         "addr3"},
        {R"({"user":"u@mail.example","wallets":{"RVN":"addr1"}})", "RVN", "u@mail.example"},
        {R"({"user":"u@mail.example","wallets":[{"symbol":"RVN","user":"addr1"}]})", "RVN", "u@mail.example"},
        {R"({"user":""})", "RVN", donationUser},
        {R"({"user":5})", "RVN", donationUser},
        {R"({})", "RVN", donationUser},
    };
    for (const auto& c : cases) {
        auto conf = fresh();
        // load must succeed even when members have the wrong type; the row's text goes into the
        // failure message.
        ASSERT_TRUE(conf->load(file("a.conf", c.conf))) << c.conf;
        EXPECT_EQ(conf->getUser(c.symbol), c.want) << c.conf << " " << c.symbol;
    }
}

// Expected filters are upper-cased, with the separators kept as written. A filter with only
// exclusions gets " *" appended: "!btc !ltc" becomes "!BTC !LTC *", and three spaces become four
// spaces and a star. An included symbol such as rvn leaves the star off, and an empty or
// non-string value gives "*" alone.
TEST_F(ConfLookups, CoinFilter)
{
    struct Case
    {
        const char* conf;
        const char* want;
    } cases[] = {
        {R"({})", "*"},
        {R"({"coin_filter":"btc ltc"})", "BTC LTC"},
        {R"({"coin_filter":"!btc !ltc"})", "!BTC !LTC *"},
        {R"({"coin_filter":"!btc\t\n!ltc"})", "!BTC\t\n!LTC *"},
        {R"({"coin_filter":"* !btc"})", "* !BTC"},
        {R"({"coin_filter":"!btc rvn"})", "!BTC RVN"},
        {R"({"coin_filter":""})", "*"},
        {R"({"coin_filter":"   "})", "    *"},
        {R"({"coin_filter":true})", "*"},
    };
    for (const auto& c : cases) {
        auto conf = fresh();
        ASSERT_TRUE(conf->load(file("a.conf", c.conf))) << c.conf;
        EXPECT_EQ(conf->coinFilter(), c.want) << c.conf;
    }
}

// rigName is expected to return the name only when each character is a letter, digit, hyphen or
// underscore. Otherwise it returns an empty string and warns once per load, however often it is
// called. An empty or missing name gives an empty string with no warning, and a 200000-character
// name comes back whole.
TEST_F(ConfLookups, RigNameIsCheckedAndWarnedOncePerLoad)
{
    const LogLines warning = {
        {"warning", "[Conf] rigname field contains invalid characters. Only (^[A-Za-z0-9-_]+) are allowed."}};
    struct Case
    {
        std::string conf;
        const char* want;
        LogLines lines;
    } cases[] = {
        {R"({"rigname":"rig_01-a"})", "rig_01-a", {}},
        {R"({"rigname":"rig 01"})", "", warning},
        {R"({"rigname":"rig.01"})", "", warning},
        {R"({"rigname":"rig\u00e901"})", "", warning},
        {R"({"rigname":""})", "", {}},
        {R"({})", "", {}},
        {"{\"rigname\":\"" + std::string(200000, 'r') + "\"}", nullptr, {}}, // long, but no crash
    };
    for (const auto& c : cases) {
        auto conf = fresh();
        const AString path = file("a.conf", c.conf);
        // Only the first 40 characters of the text go into failure messages, so the long row stays
        // readable.
        ASSERT_TRUE(conf->load(path)) << c.conf.substr(0, 40);
        LogCapture log;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(conf->rigName(), c.want ? c.want : std::string(200000, 'r')) << c.conf.substr(0, 40);
        EXPECT_EQ(log.lines(), c.lines) << c.conf.substr(0, 40);
        // After a second load, one more call warns again wherever the row warns at all, doubling
        // the count, so load resets the once-per-load state.
        ASSERT_TRUE(conf->load(path));
        conf->rigName();
        EXPECT_EQ(log.lines().size(), 2 * c.lines.size()) << "warned again after a reload";
    }
}

// applyUserOverride is expected to trim the file's text and, when it looks like an email, set or
// add the user member with two warnings. A hyphen before the @, no dot after it, or a 1023-byte
// word is rejected with the invalid warning, and an empty file logs only that it was found. A
// 1024-byte file, a missing file, or user_override_disabled set to true logs nothing and changes
// nothing. A non-boolean user_override_disabled gets a warning and is read as false.
TEST_F(ConfLookups, UserOverride)
{
    const AString found = "vtuser.override found";
    const AString invalid = "No valid email found in vtuser.override";
    struct Case
    {
        const char* what;
        const char* conf;
        std::string override; // "-": no file
        const char* user;     // the configured user afterwards; null: no "user" member
        LogLines lines;
    } cases[] = {
        {"valid, trimmed",
         R"({"user":"u@mail.example"})",
         " miner.one@mail.example.com\n",
         "miner.one@mail.example.com",
         {{"warning", found},
          {"warning", "Using 'miner.one@mail.example.com' as user from vtuser.override"}}},
        {"added when missing",
         R"({})",
         "a_b@c.de",
         "a_b@c.de",
         {{"warning", found}, {"warning", "Using 'a_b@c.de' as user from vtuser.override"}}},
        {"hyphen before @",
         R"({"user":"u@mail.example"})",
         "bad-name@mail.example",
         "u@mail.example",
         {{"warning", found}, {"warning", invalid}}},
        {"no dot after @",
         R"({"user":"u@mail.example"})",
         "name@localhost",
         "u@mail.example",
         {{"warning", found}, {"warning", invalid}}},
        {"long word",
         R"({"user":"u@mail.example"})",
         std::string(1023, 'a'),
         "u@mail.example",
         {{"warning", found}, {"warning", invalid}}},
        {"empty file", R"({"user":"u@mail.example"})", "", "u@mail.example", {{"warning", found}}},
        {"1024 bytes",
         R"({"user":"u@mail.example"})",
         "a@b.cd" + std::string(1018, ' '),
         "u@mail.example",
         {}},
        {"no file", R"({"user":"u@mail.example"})", "-", "u@mail.example", {}},
        {"disabled",
         R"({"user":"u@mail.example","user_override_disabled":true})",
         "a@b.cd",
         "u@mail.example",
         {}},
        {"disabled false",
         R"({"user_override_disabled":false})",
         "a@b.cd",
         "a@b.cd",
         {{"warning", found}, {"warning", "Using 'a@b.cd' as user from vtuser.override"}}},
        {"disabled not a boolean",
         R"({"user_override_disabled":"true"})",
         "a@b.cd",
         "a@b.cd",
         {{"warning", "Configuration \"user_override_disabled\": the value is a string, where true or false is "
                     "read; false is used"},
          {"warning", found},
          {"warning", "Using 'a@b.cd' as user from vtuser.override"}}},
    };
    for (const auto& c : cases) {
        auto conf = fresh();
        const AString confPath = file("a.conf", c.conf);
        ASSERT_TRUE(conf->load(confPath)) << c.what;
        // The override file sits beside a.conf; a copy left by the previous row is removed first,
        // so the no-file row really has none.
        const AString overridePath = dir + "/vtuser.override";
        std::filesystem::remove(std::string(overridePath));
        if (c.override != "-")
            file("vtuser.override", c.override);
        LogCapture log;
        conf->applyUserOverride(overridePath);
        EXPECT_EQ(log.lines(), c.lines) << c.what;
        EXPECT_EQ(conf->getString("user"), c.user) << c.what;
        ASSERT_TRUE(conf->load(confPath)); // the user in force outlives a reload
        EXPECT_EQ(conf->getString("user"), c.user) << c.what;
    }
    auto unloaded = fresh();
    unloaded->applyUserOverride(file("vtuser.override", "a@b.cd")); // nothing loaded: nothing to change
    EXPECT_EQ(unloaded->user(), donationUser);
}

// The override's user outlives every reload, an edit of the file included, and is in force when the
// callbacks (the pool manager's) are told; a file that disables the override gets its own user back.
TEST_F(ConfLookups, TheOverrideOutlivesReloads)
{
    auto conf = fresh();
    const AString path = file("a.conf", R"({"user":"a@mail.example","apiport":9201})");
    ASSERT_TRUE(conf->load(path));
    conf->applyUserOverride(file("vtuser.override", "b@mail.example"));
    std::vector<std::string> told;
    // The callback records the user at the moment it runs, so the recorded value shows whether the
    // override was already applied when listeners were told.
    conf->addCallback([&] { told.push_back(conf->getUser("RVN")); });
    struct Case
    {
        const char* conf;
        const char* user;
    } cases[] = {
        {R"({"user":"a@mail.example","apiport":9202})", "b@mail.example"},
        {R"({"apiport":9203})", "b@mail.example"},
        {R"({"user":"a@mail.example","apiport":9204,"user_override_disabled":true})", "a@mail.example"},
        {R"({"user":"a@mail.example","apiport":9205,"user_override_disabled":false})", "b@mail.example"},
    };
    for (const auto& c : cases) {
        // rewrite moves the file's time on, so the next check treats it as changed and reloads.
        rewrite(path, c.conf);
        told.clear();
        WatchdogFile::check();
        // Each row sets a different apiport, so a matching port proves the reload happened.
        EXPECT_EQ(conf->getInt("apiport"), vtjs::parse(c.conf)["apiport"].asInt()) << c.conf;
        EXPECT_EQ(std::string(conf->getUser("RVN")), c.user) << c.conf;
        // Exactly one entry: the callback ran once for the reload, and it saw the user the row
        // expects.
        EXPECT_EQ(told, std::vector<std::string>{c.user}) << c.conf;
    }
}

// A miner started with the override disabled reads it when an edit of the file turns the key false or
// drops it, and the listeners are told the override's user; an edit that keeps it true reads nothing.
TEST_F(ConfLookups, AnEditThatEnablesTheOverrideReadsIt)
{
    const LogLines read = {{"warning", "vtuser.override found"},
                           {"warning", "Using 'b@mail.example' as user from vtuser.override"}};
    struct Case
    {
        const char* edit;
        const char* user;
        LogLines lines;
    } cases[] = {
        {R"({"user":"a@mail.example","apiport":9202})", "b@mail.example", read},
        {R"({"user":"a@mail.example","user_override_disabled":false})", "b@mail.example", read},
        {R"({"user":"a@mail.example","user_override_disabled":null})", "b@mail.example", read},
        {R"({"user":"a@mail.example","user_override_disabled":true,"apiport":9202})", "a@mail.example", {}},
    };
    for (const auto& c : cases) {
        auto conf = fresh();
        const AString path = file("a.conf", R"({"user":"a@mail.example","user_override_disabled":true})");
        ASSERT_TRUE(conf->load(path)) << c.edit;
        // The override is applied while the loaded file disables it, so the file is not read yet
        // and the configured user stays.
        conf->applyUserOverride(file("vtuser.override", "b@mail.example"));
        ASSERT_EQ(std::string(conf->getUser("RVN")), "a@mail.example") << c.edit;
        std::vector<std::string> told;
        conf->addCallback([&] { told.push_back(conf->getUser("RVN")); });
        LogCapture log;
        // The edit is loaded directly rather than through the watcher; dropping the key, or
        // setting it to false or null, all enable the override.
        ASSERT_TRUE(conf->load(file("a.conf", c.edit))) << c.edit;
        EXPECT_EQ(std::string(conf->getUser("RVN")), c.user) << c.edit;
        EXPECT_EQ(told, std::vector<std::string>{c.user}) << c.edit;
        EXPECT_EQ(log.lines(), c.lines) << c.edit;
        // Read once: a later edit uses it without reading the file again.
        LogCapture again;
        // A row whose edit kept the override disabled reads the file only now and logs the read
        // lines; the other rows read it earlier and log nothing here. Every row ends with the
        // override's user.
        ASSERT_TRUE(conf->load(file("a.conf", R"({"user":"a@mail.example","apiport":9209})"))) << c.edit;
        EXPECT_EQ(std::string(conf->getUser("RVN")), "b@mail.example") << c.edit;
        EXPECT_EQ(again.lines(), (c.lines.empty() ? read : LogLines{})) << c.edit;
    }
}

} // namespace
