// folderowner: root's process never works with root's rights in a data folder another user owns.
#pragma once

#include <sys/types.h>

#include <optional>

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

// Root's process (effective user id 0) whose chosen data folder another user owns, or whose path ends in
// a link another user owns (it leads where that user chose): a command-line request takes on that user
// (becomeAccount), so that everything it does in the folder is done with that user's rights; the miner
// is refused with a line naming the user and the command that runs it as that user. A user without an
// account, or a failed change of user, ends it too. True when the process may go on (also when it is not
// root's or root owns the folder); false, after an error line, ends it with code 1. Call after the data
// folder is chosen and before anything touches it.
bool settleFolderUser();
