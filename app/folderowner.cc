#include "app/folderowner.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>

#include "app/app.h"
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

// Adds who besides root may change the entries of the folder at: its owner, and a group other than
// root's or everyone when they may write it without the sticky bit (which keeps each entry its owner's).
void noteFolder(PathHolders& holders, const AString& at, const struct stat& folder)
{
    if (folder.st_uid != 0)
        holders.users.insert(folder.st_uid);
    if (!holders.openFolder.empty() || (folder.st_mode & S_ISVTX))
        return;
    if (folder.st_mode & S_IWOTH) {
        holders.openFolder = at;
    } else if ((folder.st_mode & S_IWGRP) && folder.st_gid != 0) {
        holders.openFolder = at;
        holders.group = folder.st_gid;
    }
}

// The parent of a resolved folder path ("/" stays "/").
AString parentOf(const AString& at)
{
    const size_t slash = at.rfind('/');
    return slash == 0 || slash == AString::npos ? AString("/") : at.substr(0, slash);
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

PathHolders pathHolders(const AString& path)
{
    PathHolders holders;
    std::deque<AString> words = pathWords(path);
    AString at = "/";
    struct stat entry;
    if (lstat("/", &entry) == 0)
        noteFolder(holders, at, entry);
    for (int links = 0; !words.empty();) {
        const AString word = words.front();
        words.pop_front();
        if (word == "..") {
            at = parentOf(at);
            continue;
        }
        const AString next = at == "/" ? "/" + word : at + "/" + word;
        if (lstat(next.c_str(), &entry) != 0)
            break; // what is not there yet is made in the last folder that is
        if (S_ISLNK(entry.st_mode)) {
            if (entry.st_uid != 0)
                holders.users.insert(entry.st_uid);
            char target[4096];
            const ssize_t size = readlink(next.c_str(), target, sizeof target);
            if (size <= 0 || ++links > 40)
                break;
            const AString to(target, size_t(size));
            if (to.startsWith("/"))
                at = "/"; // else it goes on from the link's folder
            const std::deque<AString> more = splitWords(to);
            words.insert(words.begin(), more.begin(), more.end());
            continue;
        }
        if (!S_ISDIR(entry.st_mode))
            break;
        noteFolder(holders, next, entry);
        at = next;
    }
    return holders;
}

bool settleFolderUser(const AString& folder)
{
    if (geteuid() != 0)
        return true;
    const PathHolders holders = pathHolders(folder);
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
    if (!App::isCommandLineRequest()) {
        logError("Data folder {} belongs to {}: root does not run the miner in it. Run it as that user: {}",
                 folder, user, asOwner(account->name));
        return false;
    }
    AString error;
    if (!becomeAccount(*account, error)) {
        logError("Data folder {} belongs to {}, whose rights the command could not take: {}. Exiting.",
                 folder, user, error);
        return false;
    }
    return true;
}
