// Root's judge of the folders it works in: the whole way to the data folder and to each subfolder and
// link target, ACLs included, judged once and used as judged.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "datafolder/folderowner.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;

// Sets the folder's access ACL: the owner, group and others from mode, the named entries, then the mask.
void setRawAcl(const std::string& folder, const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& named,
            uint16_t mask)
{
    std::string acl;
    const auto put = [&acl](uint16_t tag, uint16_t perm, uint32_t id) {
        const unsigned char entry[8] = {uint8_t(tag),       uint8_t(tag >> 8), uint8_t(perm),
                                        uint8_t(perm >> 8), uint8_t(id),       uint8_t(id >> 8),
                                        uint8_t(id >> 16),  uint8_t(id >> 24)};
        acl.append(reinterpret_cast<const char*>(entry), 8);
    };
    acl.append("\x02\0\0\0", 4);
    put(0x01, 7, UINT32_MAX);
    for (const auto& [tag, perm, id] : named)
        if (tag == 0x02)
            put(tag, perm, id);
    put(0x04, 5, UINT32_MAX);
    for (const auto& [tag, perm, id] : named)
        if (tag == 0x08)
            put(tag, perm, id);
    put(0x10, mask, UINT32_MAX);
    put(0x20, 5, UINT32_MAX);
    ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
}

std::set<uid_t> users(std::initializer_list<uid_t> ids)
{
    return std::set<uid_t>(ids);
}

class FolderJudge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give folders to other users";
        chmod(scratch.dir().c_str(), 0755);
        data = scratch.path("data");
        fs::create_directory(data);
        chmod(data.c_str(), 0755);
    }
    // The subfolder name of the data folder as root's process judges it.
    PathHolders subfolder(const std::string& name)
    {
        const OwnedFd folder(open(data.c_str(), O_RDONLY | O_DIRECTORY));
        return judgeSubfolder(folder.fd, data + "/", name, 0).holders;
    }
    ScratchDir scratch;
    std::string data;
};

// A user ACL entry that may write root's folder makes that user one who may change it, under the mask;
// a group entry makes the folder a group's.
TEST_F(FolderJudge, AnAclEntryThatMayWriteCountsUnderTheMask)
{
    struct Case
    {
        const char* name;
        std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> named;
        uint16_t mask;
        std::set<uid_t> users;
        bool group;
    };
    const Case cases[] = {
        {"user rwx", {{0x02, 7, nobody}}, 7, users({nobody}), false},
        {"user rwx, mask r-x", {{0x02, 7, nobody}}, 5, users({}), false},
        {"user r-x", {{0x02, 5, nobody}}, 7, users({}), false},
        {"group rwx", {{0x08, 7, nobody}}, 7, users({}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removexattr(data.c_str(), "system.posix_acl_access");
        setRawAcl(data, c.named, c.mask);
        const PathHolders holders = judgeWay(data, 0).holders;
        EXPECT_EQ(holders.users, c.users);
        EXPECT_EQ(holders.openFolder, c.group ? AString(data) : AString());
        EXPECT_EQ(holders.group, c.group ? std::optional<gid_t>(nobody) : std::nullopt);
    }
}

// Each refusal names the one command that mends its cause: chown for another user's folder, chmod go-w for
// a group's or everyone's write bit, setfacl -x with the entry for an access ACL entry.
TEST_F(FolderJudge, EachCauseIsMendedByItsOwnCommand)
{
    const struct group* nogroup = getgrgid(nobody);
    const std::string group = nogroup ? nogroup->gr_name : std::to_string(nobody);
    const struct passwd* user = getpwuid(nobody);
    const std::string name = user ? user->pw_name : std::to_string(nobody);
    struct Case
    {
        const char* cause;
        std::function<void()> arrange;
        std::string mend;
    };
    const Case cases[] = {
        {"another user's folder", [&] { chown(data.c_str(), nobody, nobody); }, "(chown)"},
        {"the group's write bit", [&] { chown(data.c_str(), 0, nobody), chmod(data.c_str(), 0775); },
         "Take that right away (chmod go-w " + data + ")"},
        {"everyone's write bit", [&] { chmod(data.c_str(), 0757); }, "Take that right away (chmod go-w " + data + ")"},
        {"a user's ACL entry", [&] { setRawAcl(data, {{0x02, 7, nobody}}, 7); },
         "Remove that entry (setfacl -x u:" + name + " " + data + ")"},
        {"a group's ACL entry", [&] { setRawAcl(data, {{0x08, 7, nobody}}, 7); },
         "Remove that entry (setfacl -x g:" + group + " " + data + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        removexattr(data.c_str(), "system.posix_acl_access");
        chown(data.c_str(), 0, 0);
        chmod(data.c_str(), 0755);
        c.arrange();
        EXPECT_EQ(mendText(judgeWay(data, 0).holders, "(chown)"), AString(c.mend));
    }
}

// Rights are read whole, whatever the ACL's size: 520 entries (more than 4 kB) on a tmpfs folder, one of
// them letting nobody write, count for nobody; a folder and a file without ACL are judged by their mode;
// what cannot be read (a descriptor that is not open) is refused, named, never trusted.
TEST_F(FolderJudge, RightsAreReadWholeAndWhatCannotBeReadIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> many;
    for (uint32_t uid = 1000; uid < 1519; ++uid)
        many.emplace_back(0x02, 5, uid);
    many.emplace_back(0x02, 7, nobody);
    const std::string file = data + "/veltra.conf";
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", data.c_str(), "tmpfs", 0, "mode=755") != 0)
                std::_Exit(2);
            const auto opened = [](const std::string& path) { return OwnedFd(open(path.c_str(), O_RDONLY)); };
            const OwnedFd none = opened(data);
            const AccessAcl noAcl = readAccessAcl(none.fd);
            if (noAcl.present || noAcl.error || !judgeWay(data, 0).holders.empty())
                std::_Exit(10);
            setRawAcl(data, many, 7);
            const OwnedFd large = opened(data);
            const AccessAcl read = readAccessAcl(large.fd);
            if (!read.present || read.error || read.bytes.size() != 4 + 8 * (many.size() + 4))
                std::_Exit(11);
            if (judgeWay(data, 0).holders.users != users({nobody}))
                std::_Exit(12);
            std::fclose(std::fopen(file.c_str(), "w"));
            setRawAcl(file, many, 7);
            const OwnedFd aFile = opened(file);
            if (fileHolders(aFile.fd, file, 0).users != users({nobody}))
                std::_Exit(13);
            const AccessAcl closed = readAccessAcl(-1);
            const PathHolders unread = fileHolders(-1, file, 0);
            if (closed.present || closed.error != EBADF || unread.empty() ||
                unread.unreadable != AString(file) ||
                holdersText(unread) != AString("anyone (the rights of " + file +
                                               " cannot be read: " + std::strerror(EBADF) + ")"))
                std::_Exit(14);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The entries root uses in its data folder: another user's subfolder or link counts for that user, in a
// sticky folder open to all as in a folder of root's; a link of root's counts by the whole way to its
// target, each folder on it judged.
TEST_F(FolderJudge, ASubfolderCountsByItsOwnerAndALinkByTheWholeWayToItsTarget)
{
    const std::string alice = scratch.path("home-alice");
    fs::create_directories(alice + "/vlogs");
    chown(alice.c_str(), nobody, nobody);
    const std::string roots = scratch.path("roots/logs");
    fs::create_directories(roots);
    fs::create_directories(data + "/cache");
    chown((data + "/cache").c_str(), nobody, nobody);
    fs::create_directory_symlink(alice + "/vlogs", data + "/log");     // root's link through alice's folder
    fs::create_directory_symlink(roots, data + "/backup");             // root's link, root's all the way
    fs::create_directory_symlink("../roots/logs", data + "/firmware"); // the same, relative
    fs::create_directories(data + "/settings");

    EXPECT_EQ(subfolder("cache").users, users({nobody}));
    EXPECT_EQ(subfolder("log").users, users({nobody}));
    EXPECT_TRUE(subfolder("backup").empty());
    EXPECT_TRUE(subfolder("firmware").empty());
    EXPECT_TRUE(subfolder("settings").empty());
    EXPECT_TRUE(subfolder("missing").empty());

    // The data folder is a sticky folder open to all: its own entries count by their owners.
    chmod(data.c_str(), 01777);
    EXPECT_TRUE(judgeWay(data, 0).holders.empty());
    EXPECT_EQ(subfolder("cache").users, users({nobody}));
    EXPECT_TRUE(subfolder("settings").empty());
    // Without the sticky bit everyone may change every entry.
    chmod(data.c_str(), 0777);
    EXPECT_EQ(subfolder("settings").openFolder, AString(data));
}

// What keeps working: root's own folders, a home of 0700 or 0750 (its owner's), root's links on the
// way, a relative path and one with "..".
TEST_F(FolderJudge, FoldersOfRootsAndAHomeOfItsOwnerAreJudgedAsBefore)
{
    const std::string home = scratch.path("home");
    fs::create_directories(home);
    chown(home.c_str(), nobody, nobody);
    fs::create_directory_symlink(data, scratch.path("run")); // a link of root's, as /var/run
    for (mode_t mode : {0700, 0750}) {
        SCOPED_TRACE(mode);
        chmod(home.c_str(), mode);
        EXPECT_EQ(judgeWay(home + "/.veltra", 0).holders.users, users({nobody}));
        EXPECT_TRUE(judgeWay(home + "/.veltra", nobody).holders.empty());
    }
    for (const char* path : {"/root/.veltra", "/var/veltra"})
        EXPECT_TRUE(judgeWay(path, 0).holders.empty()) << path;

    const JudgedWay linked = judgeWay(scratch.path("run/x/y"), 0);
    EXPECT_TRUE(linked.holders.empty());
    EXPECT_EQ(linked.at, AString(data));
    EXPECT_EQ(linked.missing, (std::deque<AString>{"x", "y"}));

    const fs::path here = fs::current_path();
    fs::create_directories(scratch.path("roots"));
    fs::current_path(scratch.path("roots"));
    const JudgedWay relative = judgeWay("../data", 0);
    const JudgedWay up = judgeWay("../roots/../data/", 0);
    fs::current_path(here);
    for (const JudgedWay* way : {&relative, &up}) {
        EXPECT_TRUE(way->holders.empty());
        EXPECT_EQ(way->at, AString(data));
    }
}

// A bind mount is walked as the folder it shows.
TEST_F(FolderJudge, ABindMountIsJudgedAsTheFolderItShows)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string shown = scratch.path("shown");
    fs::create_directories(shown + "/log");
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(shown.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0)
                std::_Exit(2);
            const OwnedFd folder(open(data.c_str(), O_RDONLY | O_DIRECTORY));
            const JudgedWay log = judgeSubfolder(folder.fd, data + "/", "log", 0);
            std::_Exit(judgeWay(data, 0).holders.empty() && log.holders.empty() && log.folder.fd >= 0 ? 0
                                                                                                      : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A group that may write root's folder counts as root when only root is in it, and for itself when
// another user is (the group file is a private bind mount of the test's own).
TEST_F(FolderJudge, AGroupOnlyRootIsInCountsAsRoot)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string groups =
        scratch.write("group", "root:x:0:\nrootonly:x:4242:root\nshared:x:4243:root,nobody\n");
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                std::_Exit(2);
            chmod(data.c_str(), 0775);
            chown(data.c_str(), 0, 4242);
            const bool rootOnly = judgeWay(data, 0).holders.empty();
            chown(data.c_str(), 0, 4243);
            const PathHolders shared = judgeWay(data, 0).holders;
            std::_Exit(rootOnly && shared.openFolder == AString(data) && shared.group == gid_t(4243) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Root's group is judged as any other: a user added to it, or one whose own group it is, may change a
// folder group 0 may write (private /etc/group and /etc/passwd bind-mounted in a mount namespace).
TEST_F(FolderJudge, RootsGroupCountsForEveryUserInIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n";
    struct Case
    {
        const char* name;
        std::string group;
        std::string passwd;
        bool refused;
    };
    const Case cases[] = {
        {"only root", "root:x:0:\n", passwd, false},
        {"nobody a member", "root:x:0:nobody\n", passwd, true},
        {"nobody's own group", "root:x:0:\n", passwd + "u1:x:4244:0::/:/bin/false\n", true},
    };
    chmod(data.c_str(), 0775);
    chown(data.c_str(), 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string groups = scratch.write("group", c.group);
        const std::string users = scratch.write("passwd", c.passwd);
        EXPECT_EXIT(
            {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
                    mount(users.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                    std::_Exit(2);
                const PathHolders holders = judgeWay(data, 0).holders;
                const bool refused = holders.openFolder == AString(data) && holders.group == gid_t(0);
                std::_Exit(refused == c.refused ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A link's ".." goes where the system goes: up from the folder that holds the link, whatever the path's
// text says. The data folder reached through a link of root's, and a subfolder link climbing out of it
// into another user's folder, counts for that user; so does a relative -datadir.
TEST_F(FolderJudge, ALinksParentIsTheFolderTheSystemIsIn)
{
    // /var -> srv/m (root's), srv/m/veltra the data folder; home/u1 nobody's.
    const std::string var = scratch.path("var");
    fs::create_directories(scratch.path("srv/m/veltra"));
    fs::create_directories(scratch.path("home/u1/vcache"));
    chown(scratch.path("home/u1").c_str(), nobody, nobody);
    fs::create_directory_symlink("srv/m", var);
    fs::create_directory_symlink("../../../home/u1/vcache", scratch.path("srv/m/veltra/cache"));
    fs::create_directory_symlink(scratch.path("home/u1/vcache"), scratch.path("srv/m/veltra/absolute"));
    fs::create_directories(scratch.path("srv/m/roots"));
    fs::create_directory_symlink("../roots", scratch.path("srv/m/veltra/log"));
    for (const std::string& dataPath : {var + "/veltra/", std::string("veltra/")}) {
        SCOPED_TRACE(dataPath);
        const fs::path here = fs::current_path();
        fs::current_path(scratch.path("srv/m"));
        const JudgedWay way = judgeWay(dataPath, 0);
        fs::current_path(here);
        ASSERT_GE(way.folder.fd, 0);
        EXPECT_TRUE(way.holders.empty());
        for (const char* name : {"cache", "absolute"}) {
            const JudgedWay sub = judgeSubfolder(way.folder.fd, dataPath, name, 0);
            EXPECT_EQ(sub.holders.users, users({nobody})) << name;
        }
        const JudgedWay log = judgeSubfolder(way.folder.fd, dataPath, "log", 0);
        EXPECT_TRUE(log.holders.empty());
        EXPECT_GE(log.folder.fd, 0);
    }
}

// A name nobody has made yet counts for everyone who may make it: a link of root's that dangles into a
// sticky folder open to all, or a home folder's missing .veltra there, is anyone's.
TEST_F(FolderJudge, ANameNotMadeYetCountsForWhoeverMayMakeIt)
{
    const std::string shared = scratch.path("shared");
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    fs::create_directory_symlink(shared + "/veltra-fw", data + "/firmware");
    const PathHolders firmware = subfolder("firmware");
    EXPECT_EQ(firmware.openFolder, AString(shared));
    EXPECT_EQ(firmware.group, std::nullopt);
    EXPECT_EQ(judgeWay(shared + "/.veltra", 0).holders.openFolder, AString(shared));
    // Root's own folder: only root may make the name.
    fs::create_directory_symlink(data + "/veltra-log", data + "/log");
    EXPECT_TRUE(subfolder("log").empty());
    EXPECT_TRUE(judgeWay(data + "/.veltra", 0).holders.empty());
}

// A folder the data folder's making finds made meanwhile (mkdir's EEXIST) is judged before it is used:
// one another user made is refused, one of root's is used (a tmpfs at /var in a mount namespace, so
// that the home folder's .veltra is chosen).
TEST_F(FolderJudge, AFolderFoundMadeWhenMakingTheDataFolderIsJudged)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string home = data + "/home";
    fs::create_directories(home);
    for (uid_t maker : {nobody, uid_t(0)}) {
        SCOPED_TRACE(maker);
        EXPECT_EXIT(
            {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", "/var", "tmpfs", 0, "mode=755") != 0)
                    std::_Exit(2);
                setenv("HOME", home.c_str(), 1);
                afterDataFolderJudged = [&](const AString&) {
                    mkdir((home + "/.veltra").c_str(), 0755);
                    chown((home + "/.veltra").c_str(), maker, maker);
                };
                const bool opened = openDataFolder("");
                struct stat used;
                const bool roots = opened && fstat(DataDir::folder(), &used) == 0 && used.st_uid == 0;
                std::_Exit(maker == 0 ? (roots ? 0 : 1) : (opened ? 1 : 0));
            },
            ::testing::ExitedWithCode(0), "");
        fs::remove_all(home + "/.veltra");
    }
}

// Root's own /var/veltra, and without it /root/.veltra, are used as they were (each on a tmpfs of a mount
// namespace of its own, so that the host's folders stay as they are).
TEST_F(FolderJudge, RootsOwnFoldersAreUsed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* expected : {"/var/veltra/", "/root/.veltra/"}) {
        SCOPED_TRACE(expected);
        const bool var = AString(expected) == "/var/veltra/";
        EXPECT_EXIT(
            {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", "/var", "tmpfs", 0, "mode=755") != 0 ||
                    mount("tmpfs", "/root", "tmpfs", 0, "mode=700") != 0)
                    std::_Exit(2);
                if (var)
                    mkdir("/var/veltra", 0755);
                setenv("HOME", "/root", 1);
                if (!openDataFolder(""))
                    std::_Exit(3);
                DataDir::createAll();
                const bool used = DataDir::path() == expected &&
                                  judgeSubfolder(DataDir::folder(), DataDir::path(), "log", 0).folder.fd >= 0;
                std::_Exit(used ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The data folder is chosen and opened once: a folder that appears at the -datadir path after the
// judging, or one swapped in for the chosen folder, is not the one used.
TEST(DataFolderChoice, TheFolderJudgedIsTheFolderUsed)
{
    ScratchDir scratch;
    const char* savedHome = std::getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    setenv("HOME", scratch.path("home").c_str(), 1);
    const std::string late = scratch.path("late");
    afterDataFolderJudged = [&](const AString&) { fs::create_directories(late); };
    ASSERT_TRUE(openDataFolder(late));
    EXPECT_NE(DataDir::path(), AString(late + "/"));
    EXPECT_FALSE(fs::exists(late + "/cache"));

    const std::string chosen = scratch.path("chosen");
    fs::create_directories(chosen);
    struct stat judged;
    ASSERT_EQ(stat(chosen.c_str(), &judged), 0);
    afterDataFolderJudged = [&](const AString&) {
        fs::rename(chosen, scratch.path("moved"));
        fs::create_directories(chosen);
    };
    ASSERT_TRUE(openDataFolder(chosen));
    afterDataFolderJudged = nullptr;
    struct stat used;
    ASSERT_EQ(fstat(DataDir::folder(), &used), 0);
    EXPECT_EQ(used.st_ino, judged.st_ino);
    DataDir::createAll();
    EXPECT_TRUE(fs::is_directory(scratch.path("moved/cache")));
    EXPECT_FALSE(fs::exists(chosen + "/cache"));
    setenv("HOME", home.c_str(), 1);
}

} // namespace
