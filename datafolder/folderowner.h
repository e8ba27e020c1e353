// folderowner: root's process never works with root's rights where another user or a group may change what
// the data folder's path leads to.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "vlib/astring.h"

// A user of the password database: its ids and name.
struct Account
{
    uid_t uid = 0;
    gid_t gid = 0; // the user's own group
    AString name;
};

// The password database's entry of uid; none when it has no entry.
std::optional<Account> accountOf(uid_t uid);

// Takes on the account for good, in this order: its supplementary groups, its group, its user (real,
// effective and saved ids each). Every step is checked, and so is that root cannot be taken back.
// False, with the failed step in error, when any step fails: the process must then end.
bool becomeAccount(const Account& account, AString& error);

// An open descriptor, closed when it goes.
struct OwnedFd
{
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int held) : fd(held) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    ~OwnedFd();
    // Hands the descriptor over: this one holds none after.
    int release();
};

// Whether uid counts for no one: root, or trusted (the process's own user). The one rule of whose folders
// and links a process takes as its own: those of its user and those of root.
bool trustedUser(uid_t uid, uid_t trusted);

// Who besides root and the process's own user may change what a path leads to, and through what.
struct PathHolders
{
    std::set<uid_t> users;      // owners of folders and links along it, and users an ACL lets write a folder
    AString openFolder;         // the first folder along it that a group or everyone may write; empty: none
    std::optional<gid_t> group; // the group that may write openFolder; none: everyone may
    AString unreadable;      // the first folder or file along it whose rights could not be read; empty: none
    int unreadableError = 0; // why (errno)
    bool owned = false;      // a folder or link along it is another user's
    AString bitsFolder;      // the first folder a group's or everyone's write bit opens to another user
    AString aclFolder;       // the first folder an access ACL entry opens to another user or group
    AString aclEntry;        // that entry as setfacl names it: "u:NAME" or "g:NAME"
    AString inheriting; // a folder whose default ACL root's process could not keep off what it makes there

    bool empty() const
    {
        return users.empty() && openFolder.empty() && unreadable.empty() && inheriting.empty();
    }
};

// A path as it was judged: who may change it, its last folder that exists (opened during the walk, so
// that what is used is what was judged) and the words of the path still missing below that folder.
struct JudgedWay
{
    PathHolders holders;
    OwnedFd folder; // -1 when the walk could not open even its first folder
    AString at;     // the folder's path, as the walk reached it
    std::deque<AString> missing;
};

// Walks path from "/" (a relative one from the working folder), each folder opened relative to the one
// before and links followed as the system would (a relative target from the link's folder, ".." from the
// folder the walk is in), up to its last folder that exists. Counted as may change: each folder's and
// link's owner; every user and group an ACL entry lets write a folder (under its mask); a group that may
// write it (root's too), unless only root and trusted are in it; everyone when all may write it. A sticky
// folder lets those write only their own entries, which count by their owners; a name not made yet counts
// for all who may write its folder, sticky or not. Root and trusted (the process's own user) count for no
// one. A folder whose rights (its ACL) cannot be read is noted as unreadable: no one is trusted with it.
JudgedWay judgeWay(const AString& path, uid_t trusted);

// The entry name (one word) of the open data folder at dataPath (ending with "/") judged as judgeWay does:
// its owner, and for a link the whole way to its target (a relative target starts at the data folder),
// itself opened as the folder it leads to. No folder and no holders when nothing is there.
JudgedWay judgeSubfolder(int dataFolder, const AString& dataPath, const AString& name, uid_t trusted);

// Who besides root and trusted may change the open file fd: its owner, and the users, groups and everyone
// its ACL or mode let write it; unreadable when its rights cannot be read.
PathHolders fileHolders(int fd, const AString& path, uid_t trusted);

// An access ACL as read from an open folder or file: the whole "system.posix_acl_access" attribute, or
// none (the mode bits hold), or the error that kept it from being read (a judge refuses what it cannot read).
struct AccessAcl
{
    bool present = false;
    int error = 0; // errno; 0 when read or when there is none (ENODATA, ENOTSUP)
    std::vector<unsigned char> bytes;
};

// The access ACL of the open fd, read whole whatever its size (asked again when it grew meanwhile).
AccessAcl readAccessAcl(int fd);

// Who may change, for a line: "user a (uid 1), uid 2", "group g (gid 3) (it may write /x)", "every user
// (all may write /x)", "anyone (the rights of /x cannot be read: REASON)" or "anyone (the default ACL of
// /x gives rights to what root makes there)"; paths pass printableText.
AString holdersText(const PathHolders& holders);

// What mends each cause in holders and nothing else, as sentences for a refusal: chownText (the caller's
// words for giving folders to their user, "(chown)") for another user's folder or link; "Take that right
// away (chmod go-w /x)" for a group's or everyone's write bit; "Remove that entry (setfacl -x u:NAME /x)"
// for an access ACL entry; "Remove its default ACL (setfacl -k /x)" for a default ACL root could not keep
// off what it makes; "Mend the ACL of /x (getfacl, setfacl)" for rights that cannot be read.
AString mendText(const PathHolders& holders, const AString& chownText);

// Whether root's process keeps what it makes in the open folder its own: true in any other process and for
// a folder without default ACL; else whether a file and a folder made there for a moment, as every file
// and folder is made (vlib/ownmade), are left with no ACL.
bool keepsMadeOwn(int folder);

// Root's process (effective user id 0) whose chosen data folder (which may not exist yet) one other
// user may change what it leads to (holders, from judgeWay): a command-line request takes on that user
// (becomeAccount), so that everything it does in the folder is done with that user's rights; the miner is
// refused with a line naming the user and the command that runs it as that user (its data folder given as
// reached, the path the judge reached, when not empty). A user without an account, or a failed change of
// user, ends it too; so does a folder that a group, everyone or several users may change, or one on whose
// way a folder's rights cannot be read, with a line naming it, why, and what to do. True when the process
// may go on (also when it is not root's or only root holds the path); false, after an error line, ends it
// with code 1.
bool settleFolderUser(const AString& folder, const PathHolders& holders, const AString& reached = "");
// Whether this process answers a command-line request rather than mining: settleFolderUser lets root's
// command take on the folder's user and refuses root's miner. Start-up sets it before the folder is opened.
extern bool commandLineProcess;

// Whether the process works for root: root's own, or root's that took on another user's ids
// (settleFolderUser), whose folders are judged by the whole way to them.
bool worksForRoot();

// Called with the chosen folder between its judging and its use; tests put something at its path there.
extern std::function<void(const AString& folder)> afterDataFolderJudged;

// Chooses the data folder once (DataDir::choice of option), judges its way (judgeWay), settles the user
// (settleFolderUser), makes what is missing below the last folder that exists, relative to that folder,
// and hands the folder opened during the walk to DataDir::take: the folder judged is the folder used,
// whatever stands at its path by then. A folder found made meanwhile is judged before it is used. False,
// after an error line, ends the process with code 1.
bool openDataFolder(const AString& option);
