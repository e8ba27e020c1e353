// folderowner: root's process never works with root's rights where another user or a group may change what
// the data folder's path leads to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>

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

// Who besides root may change what a path leads to.
struct PathHolders
{
    std::set<uid_t> users;      // owners (other than root) of the folders and links along the path
    AString openFolder;         // the first folder along it that a group or everyone may write; empty: none
    std::optional<gid_t> group; // the group that may write openFolder; none: everyone may
};

// Walks path from "/" as the system resolves it, links included (a relative path from the working
// folder), up to its last folder that exists, and notes of each folder its owner, and a group other than
// root's or everyone when they may write it without the sticky bit; of each link, its owner.
PathHolders pathHolders(const AString& path);

// Root's process (effective user id 0) whose chosen data folder (which may not exist yet) one other
// user may change what it leads to (pathHolders: that user owns it or a folder or link along its path):
// a command-line request takes on that user (becomeAccount), so that everything it does in the folder is
// done with that user's rights; the miner is refused with a line naming the user and the command that
// runs it as that user. A user without an account, or a failed change of user, ends it too; so does a
// folder that a group, everyone or several users may change, with a line naming it and why. True when
// the process may go on (also when it is not root's or only root holds the path); false, after an error
// line, ends it with code 1. Call after the data folder is chosen and before anything touches it.
bool settleFolderUser(const AString& folder);
