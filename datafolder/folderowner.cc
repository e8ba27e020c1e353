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
#include "utils/format.h"
#include "vlib/commandline.h"
#include "vlib/logging.h"
#include "vlib/ownmade.h"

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

// Whether word is the data folder's option, alone ("-datadir", its value the next word) or with its value.
bool dataOption(const AString& word, bool alone)
{
    const AString lower = word.toLower();
    if (alone)
        return lower == "-datadir" || lower == "--datadir";
    return lower.startsWith("-datadir=") || lower.startsWith("--datadir=");
}

// The command line of this process as the owner would run it: "runuser -u NAME -- " and the words as given,
// but a data folder given names the folder the judge reached (reached, when known): a path such as
// /dev/fd/7 or /proc/self/... means another folder, or none, in the owner's process.
AString asOwner(const AString& name, const AString& reached)
{
    // Appended piece by piece: gcc's -O3 takes "text" + a returned string for an overlapping copy.
    AString line("runuser -u ");
    line += shellWord(name);
    line += " --";
    const std::vector<AString> words = CommandLine::arguments();
    for (size_t at = 0; at < words.size(); ++at) {
        AString word = words[at];
        const bool alone = dataOption(word, true) && at + 1 < words.size() && !words[at + 1].startsWith("-");
        if (!reached.empty() && (alone || dataOption(word, false))) {
            word = "-datadir=";
            word += reached;
            at += alone;
        }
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

// Whether only root and trusted may act as members of the group gid: its listed members and the users
// whose own group it is. Root's group is judged the same way: a user added to it counts.
bool trustedGroup(gid_t gid, uid_t trusted)
{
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

// The entries of an access ACL that may write, read from the "system.posix_acl_access" attribute
// (version 2: a 4-byte header, then 8-byte entries of tag, permissions and id, little-endian).
struct AclWriters
{
    bool present = false;
    int error = 0;             // the rights could not be read (errno): nothing else here holds
    std::vector<uid_t> users;  // named users
    std::vector<gid_t> groups; // named groups, and the owning group's entry as groupObject
    bool groupObject = false;
};

// The writers the open folder's or file's access ACL names (readAccessAcl); not present when it has none
// (the mode bits hold), error set when it cannot be read.
AclWriters aclWriters(int fd)
{
    enum : uint16_t
    {
        user = 0x02,
        groupObj = 0x04,
        group = 0x08,
        mask = 0x10
    };
    AclWriters writers;
    const AccessAcl read = readAccessAcl(fd);
    const std::vector<unsigned char>& acl = read.bytes;
    writers.error = read.error;
    if (read.error || !read.present)
        return writers;
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0) {
        writers.error = EINVAL; // an ACL the judge cannot make out is not trusted
        return writers;
    }
    writers.present = true;
    const auto word16 = [&](size_t at) { return uint16_t(acl[at] | acl[at + 1] << 8); };
    const auto word32 = [&](size_t at) { return uint32_t(word16(at) | uint32_t(word16(at + 2)) << 16); };
    bool maskWrites = true; // no mask entry: the entries stand as they are
    for (size_t at = 4; at + 8 <= acl.size(); at += 8)
        if (word16(at) == mask)
            maskWrites = word16(at + 2) & 02;
    for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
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

// The name of the user uid, or its number.
AString userName(uid_t uid)
{
    const std::optional<Account> account = accountOf(uid);
    return account ? account->name : AString(fmt::format("{}", uid));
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

// Notes a folder or link of uid on the way.
void noteOwner(PathHolders& holders, uid_t uid, uid_t trusted)
{
    noteUser(holders, uid, trusted);
    holders.owned = holders.owned || !trustedUser(uid, trusted);
}

// Notes a folder that a group's (none: everyone's) write bit opens; the first one is the one named.
void noteBits(PathHolders& holders, const AString& at, std::optional<gid_t> group)
{
    noteOpen(holders, at, group);
    if (holders.bitsFolder.empty())
        holders.bitsFolder = at;
}

// Notes a folder whose access ACL entry (as setfacl names it) lets another user or group write it; the
// first one is the one named.
void noteAclEntry(PathHolders& holders, const AString& at, const AString& entry)
{
    if (!holders.aclFolder.empty())
        return;
    holders.aclFolder = at;
    holders.aclEntry = entry;
}

// Notes a folder or file whose rights could not be read (error: errno): it is trusted by no one. The first
// one is the one named.
void noteUnreadable(PathHolders& holders, const AString& at, int error)
{
    if (!holders.unreadable.empty())
        return;
    holders.unreadable = at;
    holders.unreadableError = error;
}

// What a folder's entry is to the judge: one that stands there, or a name not made yet.
enum class Entry
{
    Existing,
    New
};

// Adds who besides root and trusted may change an entry of the open folder at: its owner, the users and
// groups its ACL (or its group bits) let write, and everyone when all may write. A sticky folder keeps
// each existing entry its owner's, so only its owner counts there; a name not made yet is anyone's who
// may write the folder, sticky or not.
void noteFolder(PathHolders& holders, const AString& at, int fd, const struct stat& folder, uid_t trusted,
                Entry entry = Entry::Existing)
{
    noteOwner(holders, folder.st_uid, trusted);
    if ((folder.st_mode & S_ISVTX) && entry == Entry::Existing)
        return;
    const AclWriters acl = aclWriters(fd);
    if (acl.error) {
        noteUnreadable(holders, at, acl.error);
        return;
    }
    for (uid_t uid : acl.users)
        if (!trustedUser(uid, trusted)) {
            noteUser(holders, uid, trusted);
            noteAclEntry(holders, at, "u:" + userName(uid));
        }
    for (gid_t gid : acl.groups)
        if (!trustedGroup(gid, trusted)) {
            noteOpen(holders, at, gid);
            noteAclEntry(holders, at, "g:" + groupName(gid));
        }
    if ((acl.present ? acl.groupObject : (folder.st_mode & S_IWGRP) != 0) &&
        !trustedGroup(folder.st_gid, trusted))
        noteBits(holders, at, folder.st_gid);
    if (folder.st_mode & S_IWOTH)
        noteBits(holders, at, std::nullopt);
}

// The folder a walk is in: its path (for lines) and its descriptor.
struct Step
{
    AString at;
    OwnedFd fd;
};

// The path of the open folder fd as the system names it now; guess when it cannot tell.
AString folderPath(int fd, const AString& guess)
{
    char link[4096];
    const ssize_t size = readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link, sizeof link);
    if (size <= 0 || size_t(size) >= sizeof link || link[0] != '/')
        return guess;
    return AString(link, size_t(size));
}

// Whether a and b are the same file.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the folder name of the open folder parent without following a link and notes it as a folder on
// the way; false when it is no folder that can be opened.
bool enter(Step& here, int parent, const AString& name, const AString& at, PathHolders& holders,
           uid_t trusted)
{
    OwnedFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder;
    if (fd.fd < 0 || fstat(fd.fd, &folder) != 0)
        return false;
    noteFolder(holders, at, fd.fd, folder, trusted);
    here = Step{at, std::move(fd)};
    return true;
}

// Goes on from the folder here through words, as the system resolves a path: each folder opened relative
// to the one before and judged (noteFolder); ".." opened from the folder the walk is in (where the system
// goes, whatever the path's text says); each link's owner noted and its target walked in turn, a relative
// one from the folder holding the link. Stops at the first word that is not there (it and those after are
// left in words; who may make it is noted) or not a folder.
void walk(Step& here, std::deque<AString>& words, PathHolders& holders, uid_t trusted)
{
    for (int links = 0; !words.empty() && here.fd.fd >= 0;) {
        const AString word = words.front();
        if (word == "..") {
            struct stat in, up;
            OwnedFd parent(openat(here.fd.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (parent.fd < 0 || fstat(here.fd.fd, &in) != 0 || fstat(parent.fd, &up) != 0)
                return;
            words.pop_front();
            if (sameFile(in, up))
                continue; // "/" is its own parent
            noteFolder(holders, folderPath(parent.fd, parentOf(here.at)), parent.fd, up, trusted);
            here = Step{folderPath(parent.fd, parentOf(here.at)), std::move(parent)};
            continue;
        }
        struct stat entry;
        if (fstatat(here.fd.fd, word.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            // Not there yet: whoever may make it there may choose what it is.
            struct stat folder;
            if (errno == ENOENT && fstat(here.fd.fd, &folder) == 0)
                noteFolder(holders, here.at, here.fd.fd, folder, trusted, Entry::New);
            return;
        }
        const AString next = here.at == "/" ? "/" + word : here.at + "/" + word;
        if (S_ISLNK(entry.st_mode)) {
            noteOwner(holders, entry.st_uid, trusted);
            char target[4096];
            const ssize_t size = readlinkat(here.fd.fd, word.c_str(), target, sizeof target);
            if (size <= 0 || size_t(size) >= sizeof target || ++links > 40)
                return;
            words.pop_front();
            const AString to(target, size_t(size));
            if (to.startsWith("/") && !enter(here, AT_FDCWD, "/", "/", holders, trusted))
                return; // it goes on from "/", else from the link's folder
            const std::deque<AString> more = splitWords(to);
            words.insert(words.begin(), more.begin(), more.end());
            continue;
        }
        if (!S_ISDIR(entry.st_mode) || !enter(here, here.fd.fd, word, next, holders, trusted))
            return;
        words.pop_front();
    }
}

// The way's end as a judged path.
JudgedWay judged(Step& here, std::deque<AString>& words, PathHolders& holders)
{
    JudgedWay result;
    result.holders = std::move(holders);
    result.at = here.at;
    result.folder = std::move(here.fd);
    result.missing = std::move(words);
    return result;
}

// The path a judged way leads to: the folder reached, then the words still missing.
AString reachedPath(const JudgedWay& way)
{
    AString path = way.at;
    for (const AString& word : way.missing) {
        if (word == "..") {
            path = parentOf(path);
            continue;
        }
        if (path != "/")
            path += '/';
        path += word;
    }
    return path;
}

// "user NAME (uid N)", or "uid N" for an id without an account.
AString userText(uid_t uid)
{
    const std::optional<Account> account = accountOf(uid);
    return account ? fmt::format("user {} (uid {})", account->name, uid) : fmt::format("uid {}", uid);
}

// The error line of a folder that root does not use because a group, everyone or several users may change
// what it leads to, because the rights of a folder on the way cannot be read, or because root could not
// keep a folder's default ACL off what it makes; always false. Each says what mends it (mendText).
bool refuseShared(const AString& folder, const PathHolders& holders)
{
    const AString shown = printableText(folder);
    const AString mend =
        mendText(holders, "Give those folders to root or to the one user that runs the miner (chown)");
    if (!holders.unreadable.empty()) {
        logError("Data folder {} is reached through {}, whose rights cannot be read ({}): root does not use "
                 "it. {}, or choose another data folder (-datadir). Exiting.",
                 shown, printableText(holders.unreadable), std::strerror(holders.unreadableError), mend);
        return false;
    }
    if (!holders.inheriting.empty()) {
        logError("Data folder {}: the default ACL of {} gives other users rights to what root makes there, "
                 "which root could not take away: root does not use it. {}, or choose another data folder "
                 "(-datadir). Exiting.",
                 shown, printableText(holders.inheriting), mend);
        return false;
    }
    if (!holders.openFolder.empty()) {
        const AString who =
            holders.group
                ? fmt::format("group {} (gid {})", printableText(groupName(*holders.group)), *holders.group)
                : AString("every user");
        logError("Data folder {} is reached through {}, which {} may write: root does not use it. {}, or "
                 "choose a data folder only root and one user may change (-datadir). Exiting.",
                 shown, printableText(holders.openFolder), who, mend);
        return false;
    }
    logError(
        "Data folder {} is reached through folders of {}: root does not use it. {}, or choose another data "
        "folder (-datadir). Exiting.",
        shown, holdersText(holders), mend);
    return false;
}

// Puts the failed step and the system's reason into error; always false.
bool failed(AString& error, const char* step)
{
    error = fmt::format("{} failed ({})", step, std::strerror(errno));
    return false;
}

} // namespace

bool trustedUser(uid_t uid, uid_t trusted)
{
    return uid == 0 || uid == trusted;
}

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
    Step here;
    std::deque<AString> words = pathWords(path);
    if (enter(here, AT_FDCWD, "/", "/", holders, trusted))
        walk(here, words, holders, trusted);
    return judged(here, words, holders);
}

JudgedWay judgeSubfolder(int dataFolder, const AString& dataPath, const AString& name, uid_t trusted)
{
    PathHolders holders;
    std::deque<AString> words{name};
    const AString at = dataPath.endsWith("/") && dataPath.size() > 1
                           ? AString(dataPath.substr(0, dataPath.size() - 1))
                           : dataPath;
    Step here{at, OwnedFd(fcntl(dataFolder, F_DUPFD_CLOEXEC, 0))};
    struct stat folder;
    if (here.fd.fd < 0 || fstat(here.fd.fd, &folder) != 0 || name.empty() ||
        name.find('/') != AString::npos || name == "." || name == "..")
        return JudgedWay{};
    noteFolder(holders, at, here.fd.fd, folder, trusted); // the folder the entry stands in
    walk(here, words, holders, trusted);
    // Only the entry itself, reached: a way that stopped early or led back to the data folder holds nothing.
    struct stat reached;
    if (!words.empty() || fstat(here.fd.fd, &reached) != 0 || sameFile(reached, folder))
        return JudgedWay{std::move(holders), OwnedFd(), AString(), {}};
    return judged(here, words, holders);
}

PathHolders fileHolders(int fd, const AString& path, uid_t trusted)
{
    PathHolders holders;
    struct stat file;
    if (fstat(fd, &file) != 0)
        noteUnreadable(holders, path, errno); // what cannot be examined is no one's to trust
    else
        noteFolder(holders, path, fd, file, trusted, Entry::New); // a file's sticky bit keeps nothing
    return holders;
}

AccessAcl readAccessAcl(int fd)
{
    constexpr const char* name = "system.posix_acl_access";
    AccessAcl acl;
    // The size asked first may have grown by the time the ACL is read: asked again then, a few times.
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0)
            break;
        acl.bytes.resize(size_t(size));
        const ssize_t got = fgetxattr(fd, name, acl.bytes.data(), acl.bytes.size());
        if (got >= 0) {
            acl.bytes.resize(size_t(got));
            acl.present = true;
            return acl;
        }
        if (errno != ERANGE)
            break;
    }
    acl.bytes.clear();
    if (errno != ENODATA && errno != ENOTSUP)
        acl.error = errno; // ERANGE too, when it kept growing
    return acl;
}

AString holdersText(const PathHolders& holders)
{
    if (!holders.unreadable.empty())
        return fmt::format("anyone (the rights of {} cannot be read: {})", printableText(holders.unreadable),
                           std::strerror(holders.unreadableError));
    if (!holders.inheriting.empty())
        return fmt::format("anyone (the default ACL of {} gives rights to what root makes there)",
                           printableText(holders.inheriting));
    if (!holders.openFolder.empty())
        return holders.group
                   ? fmt::format("group {} (gid {}) (it may write {})",
                                 printableText(groupName(*holders.group)), *holders.group,
                                 printableText(holders.openFolder))
                   : fmt::format("every user (all may write {})", printableText(holders.openFolder));
    AString users;
    for (uid_t uid : holders.users)
        users += (users.empty() ? "" : ", ") + userText(uid);
    return users;
}

AString mendText(const PathHolders& holders, const AString& chownText)
{
    std::vector<AString> mends;
    const auto command = [](const char* words, const AString& path) {
        return fmt::format("{} {}", words, printableText(shellWord(path)));
    };
    if (!holders.unreadable.empty())
        mends.push_back(
            fmt::format("Mend the ACL of {} (getfacl, setfacl)", printableText(holders.unreadable)));
    if (holders.owned)
        mends.push_back(chownText);
    if (!holders.bitsFolder.empty())
        mends.push_back(fmt::format("Take that right away ({})", command("chmod go-w", holders.bitsFolder)));
    if (!holders.aclFolder.empty())
        mends.push_back(fmt::format(
            "Remove that entry ({})",
            command(fmt::format("setfacl -x {}", shellWord(holders.aclEntry)).c_str(), holders.aclFolder)));
    if (!holders.inheriting.empty())
        mends.push_back(
            fmt::format("Remove its default ACL ({})", command("setfacl -k", holders.inheriting)));
    AString text;
    for (const AString& mend : mends)
        text += (text.empty() ? "" : "; ") + mend;
    return text;
}

bool keepsMadeOwn(int folder)
{
    if (geteuid() != 0 || !hasAcl(folder, "system.posix_acl_default"))
        return true;
    const AString probe = fmt::format(".veltra-acl-check.{}", getpid());
    unlinkat(folder, probe.c_str(), 0);
    unlinkat(folder, probe.c_str(), AT_REMOVEDIR);
    // What cannot be made at all is nothing to keep: only a file or folder made and left with an ACL fails.
    const OwnedFd file(openat(folder, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              makingMode(0600)));
    const bool fileKept = file.fd < 0 || settleMade(file.fd, 0600);
    if (file.fd >= 0)
        unlinkat(folder, probe.c_str(), 0);
    if (mkdirat(folder, probe.c_str(), makingMode(0777)) != 0)
        return fileKept;
    const OwnedFd made(openat(folder, probe.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool folderKept = made.fd < 0 || settleMade(made.fd, 0777);
    unlinkat(folder, probe.c_str(), AT_REMOVEDIR);
    return fileKept && folderKept;
}

// Set when root's process takes on another user's ids.
static bool tookOnUser = false;

bool worksForRoot()
{
    return geteuid() == 0 || tookOnUser;
}

bool commandLineProcess = false;

bool settleFolderUser(const AString& folder, const PathHolders& holders, const AString& reached)
{
    if (geteuid() != 0)
        return true;
    if (!holders.openFolder.empty() || !holders.unreadable.empty() || holders.users.size() > 1)
        return refuseShared(folder, holders);
    if (holders.users.empty())
        return true;
    const uid_t owner = *holders.users.begin();
    const std::optional<Account> account = accountOf(owner);
    if (!account) {
        logError(
            "Data folder {} belongs to uid {}, which has no account: root does not use it. Give the folder "
            "to the user that runs the miner. Exiting.",
            printableText(folder), owner);
        return false;
    }
    const AString user = fmt::format("user {} (uid {})", account->name, account->uid);
    if (!commandLineProcess) {
        logError("Data folder {} belongs to {}: root does not run the miner in it. Run it as that user: {}",
                 printableText(folder), user, printableText(asOwner(account->name, reached)));
        return false;
    }
    AString error;
    tookOnUser = true;
    if (!becomeAccount(*account, error)) {
        logError("Data folder {} belongs to {}, whose rights the command could not take: {}. Exiting.",
                 printableText(folder), user, error);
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
    if (!settleFolderUser(chosen, way.holders, reachedPath(way)))
        return false;
    if (afterDataFolderJudged)
        afterDataFolderJudged(chosen);
    if (DataDir::homeless(chosen))
        return DataDir::take(chosen, -1);
    // Root makes nothing where a default ACL would give others rights to it that root cannot take away.
    if (way.folder.fd >= 0 && !keepsMadeOwn(way.folder.fd)) {
        way.holders.inheriting = way.at;
        return refuseShared(chosen, way.holders);
    }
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
        if (OwnedFd fresh(makeFolder(made.back().fd, word)); fresh.fd >= 0) {
            made.push_back(std::move(fresh));
            continue;
        }
        if (errno != EEXIST) {
            made.back() = OwnedFd();
            continue;
        }
        // Someone made it meanwhile: it is judged as any folder on the way before it is used.
        JudgedWay there = judgeSubfolder(made.back().fd, folderPath(made.back().fd, chosen), word, geteuid());
        if (!there.holders.empty())
            return refuseShared(chosen, there.holders);
        made.push_back(std::move(there.folder));
    }
    // A command that took on another user's ids and may not use the folder root chose falls back as that
    // user, with that user's rights only (the folders above were the user's).
    OwnedFd& folder = made.back();
    if (asRoot && geteuid() != 0 &&
        (folder.fd < 0 || faccessat(folder.fd, ".", W_OK | X_OK, AT_EACCESS) != 0))
        return DataDir::set(option);
    return DataDir::take(chosen, folder.release());
}
