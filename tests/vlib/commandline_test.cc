#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "vlib/commandline.h"

namespace {

void setArgs(std::vector<const char*> argv)
{
    CommandLine::init(int(argv.size()), argv.data());
}

TEST(CommandLine, ValueOfAnOption)
{
    struct Case
    {
        std::vector<const char*> argv;
        const char* option;
        const char* want;
        const char* toEnd; // valueToEnd: the same argument, its value to the end
    } cases[] = {
        // Values keep their case; the option itself matches without regard to case.
        {{"m", "-conf=/Data/My.conf"}, "-conf", "/Data/My.conf", "/Data/My.conf"},
        {{"m", "-CONF=/Data/My.conf"}, "-conf", "/Data/My.conf", "/Data/My.conf"},
        {{"m", "-datadir=/tmp/x"}, "-DataDir", "/tmp/x", "/tmp/x"},
        // One extra leading "-" is accepted, two are not, nor a value in the next argument.
        {{"m", "--datadir=/tmp/x"}, "-datadir", "/tmp/x", "/tmp/x"},
        {{"m", "---datadir=/tmp/x"}, "-datadir", "", ""},
        {{"m", "-datadir", "/tmp/x"}, "-datadir", "", ""},
        // The value ends at the next separator, or runs on to the end; an empty value is passed over.
        {{"m", "-conf=a=b"}, "-conf", "a", "a=b"},
        {{"m", "-datadir=/srv/pool=kcn="}, "-datadir", "/srv/pool", "/srv/pool=kcn="},
        {{"m", "-conf==b"}, "-conf", "", "=b"},
        {{"m", "-conf=", "-conf=x"}, "-conf", "x", "x"},
        {{"m", "-conf="}, "-conf", "", ""},
        {{"m", "x-conf=y"}, "-conf", "", ""},
        {{"m"}, "-conf", "", ""},
        // Regular-expression characters in an option are plain text.
        {{"m", "-a.b=1", "-axb=2"}, "-axb", "2", "2"},
    };
    for (const auto& c : cases) {
        setArgs(c.argv);
        EXPECT_EQ(CommandLine::value(c.option, '='), c.want) << c.argv.back() << " " << c.option;
        EXPECT_EQ(CommandLine::valueToEnd(c.option, '='), c.toEnd) << c.argv.back() << " " << c.option;
    }
}

TEST(CommandLine, ValueFromTheNextArgument)
{
    setArgs({"m", "-datadirx", "/Tmp/X"});
    EXPECT_EQ(CommandLine::value("-datadir", 0), "/Tmp/X");
    setArgs({"m", "-datadir", "/tmp/x"});
    EXPECT_EQ(CommandLine::value("-datadir", 0), "");
    setArgs({"m", "a-datadirz"});
    EXPECT_EQ(CommandLine::value("-datadir", 0), "");
}

TEST(CommandLine, HasAndIndexIgnoreCase)
{
    setArgs({"/opt/Miner", "--help", "-LS"});
    EXPECT_TRUE(CommandLine::has("--HELP"));
    EXPECT_TRUE(CommandLine::has("-ls"));
    EXPECT_FALSE(CommandLine::has("-l"));
    EXPECT_EQ(CommandLine::indexOf("/opt/miner"), 0);
    EXPECT_EQ(CommandLine::indexOf("-ls"), 2);
    EXPECT_EQ(CommandLine::indexOf("-resetall"), -1);
    EXPECT_TRUE(CommandLine::hasAny({"-x", "-Ls"}));
    EXPECT_FALSE(CommandLine::hasAny({}));
    EXPECT_FALSE(CommandLine::hasAny({"-x"}));
}

TEST(CommandLine, ApplicationDirIsTheExecutablesFolder)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    AString path(exe, size_t(n));
    EXPECT_EQ(CommandLine::applicationDir(), path.left(path.rfind('/')));
    EXPECT_FALSE(CommandLine::applicationDir().endsWith("/"));
}

} // namespace
