#include "app/folderowner.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/app.h"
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

// The user whose folder root's process is in: the owner of the link that names the data folder when that
// link is another user's (it leads wherever that user chose), else the folder's owner.
std::optional<uid_t> folderUser()
{
    AString named = DataDir::path();
    named.pop_back(); // the trailing "/" would make lstat follow a link
    struct stat link;
    if (lstat(named.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0)
        return link.st_uid;
    return DataDir::owner();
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

bool settleFolderUser()
{
    if (geteuid() != 0)
        return true;
    const std::optional<uid_t> owner = folderUser();
    if (!owner || *owner == 0)
        return true;
    const AString folder = DataDir::path();
    const std::optional<Account> account = accountOf(*owner);
    if (!account) {
        logError(
            "Data folder {} belongs to uid {}, which has no account: root does not use it. Give the folder "
            "to the user that runs the miner. Exiting.",
            folder, *owner);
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
