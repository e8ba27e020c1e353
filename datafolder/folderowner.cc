#include "datafolder/folderowner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "utils/datadir.h"
#include "vlib/commandline.h"
#include "vlib/logging.h"

namespace {

// A word as a POSIX shell reads it back unchanged: bare when it holds only safe characters, else in
// single quotes.
AString shellWord(const AString& word)
{
    const bool bare =
        !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789_-./=:,+@%") == AString::npos;
    if (bare)
        return word;
    AString quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? AString("'\\''") : AString(1, c);
    return quoted + "'";
}

// The command line of this process as the owner would run it: "runuser -u NAME -- " and the words as given.
AString asOwner(const AString& name)
{
    // Appended piece by piece: gcc's -O3 takes "text" + a returned string for an overlapping copy.
    AString line("runuser -u ");
    line += shellWord(name);
    line += " --";
    for (const AString& word : CommandLine::arguments()) {
        line += ' ';
        line += shellWord(word);
    }
    return line;
}

// The words of a path, without empty ones and ".".
std::deque<AString> splitWords(const AString& path)
{
    std::deque<AString> words;
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view word(path.data() + start, end - start);
        if (!word.empty() && word != ".")
            words.emplace_back(std::string(word));
        start = end + 1;
    }
    return words;
}

// The words of a path from "/": a relative path starts at the working folder.
std::deque<AString> pathWords(const AString& path)
{
    if (path.startsWith("/"))
        return splitWords(path);
    char here[4096];
    return splitWords(AString(getcwd(here, sizeof here) ? here : "") + "/" + path);
}

// The parent of a resolved folder path ("/" stays "/").
AString parentOf(const AString& at)
{
    const size_t slash = at.rfind('/');
    return slash == 0 || slash == AString::npos ? AString("/") : at.substr(0, slash);
}

// Whether uid counts for no one: root, or the process's own user.
bool trustedUser(uid_t uid, uid_t trusted)
{
    return uid == 0 || uid == trusted;
}

// Whether only root and trusted may act as members of the group gid: its listed members and the users
// whose own group it is. Root's group counts as root.
bool trustedGroup(gid_t gid, uid_t trusted)
{
    if (gid == 0)
        return true;
    struct group entry = {};
    struct group* found = nullptr;
    char buffer[16384];
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    for (char** member = found->gr_mem; *member; ++member) {
        struct passwd user = {};
        struct passwd* known = nullptr;
        char userBuffer[4096];
        if (getpwnam_r(*member, &user, userBuffer, sizeof userBuffer, &known) != 0 || !known ||
            !trustedUser(known->pw_uid, trusted))
            return false;
    }
    bool only = true;
    setpwent();
    while (const struct passwd* user = getpwent())
        only = only && (user->pw_gid != gid || trustedUser(user->pw_uid, trusted));
    endpwent();
    return only;
}

// The entries of a folder's access ACL that may write, read from its "system.posix_acl_access"
// attribute (version 2: a 4-byte header, then 8-byte entries of tag, permissions and id, little-endian).
struct AclWriters
{
    bool present = false;
    std::vector<uid_t> users;  // named users
    std::vector<gid_t> groups; // named groups, and the owning group's entry as groupObject
    bool groupObject = false;
};

// The writers the open folder's access ACL names; not present when it has none (the mode bits hold).
AclWriters aclWriters(int folder)
{
    enum : uint16_t
    {
        user = 0x02,
        groupObj = 0x04,
        group = 0x08,
        mask = 0x10
    };
    AclWriters writers;
    unsigned char acl[4096];
    const ssize_t size = fgetxattr(folder, "system.posix_acl_access", acl, sizeof acl);
    if (size < 4 || (size - 4) % 8 != 0)
        return writers;
    writers.present = true;
    const auto word16 = [&](size_t at) { return uint16_t(acl[at] | acl[at + 1] << 8); };
    const auto word32 = [&](size_t at) { return uint32_t(word16(at) | uint32_t(word16(at + 2)) << 16); };
    bool maskWrites = true; // no mask entry: the entries stand as they are
    for (size_t at = 4; at + 8 <= size_t(size); at += 8)
        if (word16(at) == mask)
            maskWrites = word16(at + 2) & 02;
    for (size_t at = 4; at + 8 <= size_t(size); at += 8) {
        if (!(word16(at + 2) & 02) || !maskWrites)
            continue;
        if (word16(at) == user)
            writers.users.push_back(word32(at + 4));
        else if (word16(at) == group)
            writers.groups.push_back(word32(at + 4));
        else if (word16(at) == groupObj)
            writers.groupObject = true;
    }
    return writers;
}

// Notes uid as one that may change the way, unless it counts for no one.
void noteUser(PathHolders& holders, uid_t uid, uid_t trusted)
{
    if (!trustedUser(uid, trusted))
        holders.users.insert(uid);
}

// Notes a folder that a group (none: everyone) may write; the first one is the one named.
void noteOpen(PathHolders& holders, const AString& at, std::optional<gid_t> group)
{
    if (!holders.openFolder.empty())
        return;
    holders.openFolder = at;
    holders.group = group;
}

// Adds who besides root and trusted may change the entries of the open folder at: its owner, the users
// and groups its ACL (or its group bits) let write, and everyone when all may write. A sticky folder keeps
// each entry its owner's, so only its owner counts there.
void noteFolder(PathHolders& holders, const AString& at, int fd, const struct stat& folder, uid_t trusted)
{
    noteUser(holders, folder.st_uid, trusted);
    if (folder.st_mode & S_ISVTX)
        return;
    const AclWriters acl = aclWriters(fd);
    for (uid_t uid : acl.users)
        noteUser(holders, uid, trusted);
    std::vector<gid_t> groups = acl.groups;
    if (acl.present ? acl.groupObject : (folder.st_mode & S_IWGRP) != 0)
        groups.push_back(folder.st_gid);
    for (gid_t gid : groups)
        if (!trustedGroup(gid, trusted))
            noteOpen(holders, at, gid);
    if (folder.st_mode & S_IWOTH)
        noteOpen(holders, at, std::nullopt);
}

// One folder of a walk: its path and its descriptor.
struct Step
{
    AString at;
    OwnedFd fd;
};

// Opens the folder name of the open folder parent (none: "/") without following a link and notes it;
// false when it is no folder that can be opened.
bool enter(std::vector<Step>& way, int parent, const AString& name, const AString& at, PathHolders& holders,
           uid_t trusted)
{
    OwnedFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder;
    if (fd.fd < 0 || fstat(fd.fd, &folder) != 0)
        return false;
    noteFolder(holders, at, fd.fd, folder, trusted);
    way.push_back(Step{at, std::move(fd)});
    return true;
}

// Goes on from the last folder of way through words, as the system resolves a path: each folder opened
// relative to the one before and judged (noteFolder), each link's owner noted and its target walked in
// turn. Stops at the first word that is not there (it and those after are left in words) or not a folder.
void walk(std::vector<Step>& way, std::deque<AString>& words, PathHolders& holders, uid_t trusted)
{
    for (int links = 0; !words.empty() && !way.empty();) {
        const AString word = words.front();
        const Step& here = way.back();
        if (word == "..") {
            words.pop_front();
            if (way.size() > 1) {
                way.pop_back();
            } else if (here.at != "/") {
                // A way that began below "/" (at a data folder): its parent is opened and judged too.
                std::vector<Step> up;
                if (!enter(up, here.fd.fd, "..", parentOf(here.at), holders, trusted))
                    return;
                way = std::move(up);
            }
            continue;
        }
        struct stat entry;
        if (fstatat(here.fd.fd, word.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return; // what is not there yet is made in the last folder that is
        const AString next = here.at == "/" ? "/" + word : here.at + "/" + word;
        if (S_ISLNK(entry.st_mode)) {
            noteUser(holders, entry.st_uid, trusted);
            char target[4096];
            const ssize_t size = readlinkat(here.fd.fd, word.c_str(), target, sizeof target);
            if (size <= 0 || size_t(size) >= sizeof target || ++links > 40)
                return;
            words.pop_front();
            const AString to(target, size_t(size));
            if (to.startsWith("/")) {
                way.clear(); // it goes on from "/", else from the link's folder
                if (!enter(way, AT_FDCWD, "/", "/", holders, trusted))
                    return;
            }
            const std::deque<AString> more = splitWords(to);
            words.insert(words.begin(), more.begin(), more.end());
            continue;
        }
        if (!S_ISDIR(entry.st_mode) || !enter(way, here.fd.fd, word, next, holders, trusted))
            return;
        words.pop_front();
    }
}

// The way's end as a judged path.
JudgedWay judged(std::vector<Step>& way, std::deque<AString>& words, PathHolders& holders)
{
    JudgedWay result;
    result.holders = std::move(holders);
    if (!way.empty()) {
        result.at = way.back().at;
        result.folder = std::move(way.back().fd);
    }
    result.missing = std::move(words);
    return result;
}

// The name of the group gid, or its number.
AString groupName(gid_t gid)
{
    struct group entry = {};
    struct group* found = nullptr;
    char buffer[4096];
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return fmt::format("{}", gid);
    return found->gr_name;
}

// "user NAME (uid N)", or "uid N" for an id without an account.
AString userText(uid_t uid)
{
    const std::optional<Account> account = accountOf(uid);
    return account ? fmt::format("user {} (uid {})", account->name, uid) : fmt::format("uid {}", uid);
}

// The error line of a folder that root does not use because a group, everyone or several users may change
// what it leads to; always false.
bool refuseShared(const AString& folder, const PathHolders& holders)
{
    if (!holders.openFolder.empty()) {
        const AString who = holders.group
                                ? fmt::format("group {} (gid {})", groupName(*holders.group), *holders.group)
                                : AString("every user");
        logError("Data folder {} is reached through {}, which {} may write: root does not use it. Exiting.",
                 folder, holders.openFolder, who);
        return false;
    }
    AString users;
    for (uid_t uid : holders.users)
        users += (users.empty() ? "" : ", ") + userText(uid);
    logError("Data folder {} is reached through folders of {}: root does not use it. Exiting.", folder,
             users);
    return false;
}

// Puts the failed step and the system's reason into error; always false.
bool failed(AString& error, const char* step)
{
    error = fmt::format("{} failed ({})", step, std::strerror(errno));
    return false;
}

} // namespace

std::optional<Account> accountOf(uid_t uid)
{
    struct passwd entry = {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return std::nullopt;
    return Account{found->pw_uid, found->pw_gid, found->pw_name};
}

bool becomeAccount(const Account& account, AString& error)
{
    if (initgroups(account.name.c_str(), account.gid) != 0)
        return failed(error, "initgroups");
    if (setgid(account.gid) != 0)
        return failed(error, "setgid");
    if (setuid(account.uid) != 0)
        return failed(error, "setuid");
    uid_t realUid = 0, effectiveUid = 0, savedUid = 0;
    gid_t realGid = 0, effectiveGid = 0, savedGid = 0;
    if (getresuid(&realUid, &effectiveUid, &savedUid) != 0 ||
        getresgid(&realGid, &effectiveGid, &savedGid) != 0)
        return failed(error, "getresuid");
    const uid_t uid = account.uid;
    const gid_t gid = account.gid;
    if (realUid != uid || effectiveUid != uid || savedUid != uid || realGid != gid || effectiveGid != gid ||
        savedGid != gid) {
        error = "the user and group ids did not all change";
        return false;
    }
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        error = "root could be taken back";
        return false;
    }
    return true;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        fd = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd()
{
    if (fd >= 0)
        close(fd);
}

int OwnedFd::release()
{
    const int held = fd;
    fd = -1;
    return held;
}

JudgedWay judgeWay(const AString& path, uid_t trusted)
{
    PathHolders holders;
    std::vector<Step> way;
    std::deque<AString> words = pathWords(path);
    if (enter(way, AT_FDCWD, "/", "/", holders, trusted))
        walk(way, words, holders, trusted);
    return judged(way, words, holders);
}

JudgedWay judgeSubfolder(int dataFolder, const AString& dataPath, const AString& name, uid_t trusted)
{
    PathHolders holders;
    std::vector<Step> way;
    std::deque<AString> words{name};
    const AString at = dataPath.endsWith("/") && dataPath.size() > 1
                           ? AString(dataPath.substr(0, dataPath.size() - 1))
                           : dataPath;
    way.push_back(Step{at, OwnedFd(fcntl(dataFolder, F_DUPFD_CLOEXEC, 0))});
    struct stat folder;
    if (way.back().fd.fd < 0 || fstat(way.back().fd.fd, &folder) != 0 || name.empty() ||
        name.find('/') != AString::npos || name == "." || name == "..")
        return JudgedWay{};
    noteFolder(holders, at, way.back().fd.fd, folder, trusted); // the folder the entry stands in
    walk(way, words, holders, trusted);
    // Only the entry itself, reached: a way that stopped early or stayed at the data folder holds nothing.
    if (!words.empty() || way.size() < 2)
        return JudgedWay{std::move(holders), OwnedFd(), AString(), {}};
    return judged(way, words, holders);
}

AString holdersText(const PathHolders& holders)
{
    if (!holders.openFolder.empty())
        return holders.group ? fmt::format("group {} (gid {}) (it may write {})", groupName(*holders.group),
                                           *holders.group, holders.openFolder)
                             : fmt::format("every user (all may write {})", holders.openFolder);
    AString users;
    for (uid_t uid : holders.users)
        users += (users.empty() ? "" : ", ") + userText(uid);
    return users;
}

// Set when root's process takes on another user's ids.
static bool tookOnUser = false;

bool worksForRoot()
{
    return geteuid() == 0 || tookOnUser;
}

bool commandLineProcess = false;

bool settleFolderUser(const AString& folder, const PathHolders& holders)
{
    if (geteuid() != 0)
        return true;
    if (!holders.openFolder.empty() || holders.users.size() > 1)
        return refuseShared(folder, holders);
    if (holders.users.empty())
        return true;
    const uid_t owner = *holders.users.begin();
    const std::optional<Account> account = accountOf(owner);
    if (!account) {
        logError(
            "Data folder {} belongs to uid {}, which has no account: root does not use it. Give the folder "
            "to the user that runs the miner. Exiting.",
            folder, owner);
        return false;
    }
    const AString user = fmt::format("user {} (uid {})", account->name, account->uid);
    if (!commandLineProcess) {
        logError("Data folder {} belongs to {}: root does not run the miner in it. Run it as that user: {}",
                 folder, user, asOwner(account->name));
        return false;
    }
    AString error;
    tookOnUser = true;
    if (!becomeAccount(*account, error)) {
        logError("Data folder {} belongs to {}, whose rights the command could not take: {}. Exiting.",
                 folder, user, error);
        return false;
    }
    return true;
}

std::function<void(const AString& folder)> afterDataFolderJudged;

bool openDataFolder(const AString& option)
{
    const AString chosen = DataDir::choice(option);
    JudgedWay way = judgeWay(chosen, geteuid());
    const bool asRoot = geteuid() == 0;
    if (!settleFolderUser(chosen, way.holders))
        return false;
    if (afterDataFolderJudged)
        afterDataFolderJudged(chosen);
    if (DataDir::homeless(chosen))
        return DataDir::take(chosen, -1);
    // What is missing is made by the settled user below the folder judged, never looked up by name again.
    std::vector<OwnedFd> made;
    made.push_back(std::move(way.folder));
    for (const AString& word : way.missing) {
        if (made.back().fd < 0)
            break;
        if (word == "..") {
            made.size() > 1 ? made.pop_back() : void(made.back() = OwnedFd());
            continue;
        }
        if (mkdirat(made.back().fd, word.c_str(), 0777) != 0 && errno != EEXIST)
            made.back() = OwnedFd();
        else
            made.push_back(OwnedFd(
                openat(made.back().fd, word.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    }
    // A command that took on another user's ids and may not use the folder root chose falls back as that
    // user, with that user's rights only (the folders above were the user's).
    OwnedFd& folder = made.back();
    if (asRoot && geteuid() != 0 &&
        (folder.fd < 0 || faccessat(folder.fd, ".", W_OK | X_OK, AT_EACCESS) != 0))
        return DataDir::set(option);
    return DataDir::take(chosen, folder.release());
}
