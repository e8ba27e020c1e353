// ownmade: what root's process makes is its own, whatever rights a folder's default ACL would pass on to it.
#pragma once

#include <sys/types.h>

#include "vlib/astring.h"

// The mode to make a file or folder with that is meant to have perms: for root's process only the owner's
// part, so that no entry a default ACL passes on (each under the mask the group bits set) is in effect
// before settleMade has run; perms itself in any other process.
mode_t makingMode(mode_t perms);

// Settles what this process has just made with makingMode(perms), open as fd. Root's process removes the
// access ACL and a folder's default ACL its folder passed on, then sets the mode to perms less the umask
// (a folder keeps its set-group-id bit), as with no default ACL above it; any other user's process keeps
// what its folder's default ACL gives, its owner's choice. False, errno set, when an ACL stays: the caller
// removes what it made.
bool settleMade(int fd, mode_t perms);

// Makes the folder name (one word) in the open folder dir with mode 0777 less the umask, settled as
// settleMade does, and opens it; -1 with errno set when it cannot (EEXIST: something stands there), and
// a folder made that could not be settled is removed again.
int makeFolder(int dir, const AString& name);

// Whether the open folder or file has an ACL of the kind name ("system.posix_acl_access" or
// "system.posix_acl_default"); false, errno ENODATA or ENOTSUP, when it has none.
bool hasAcl(int fd, const char* name);
