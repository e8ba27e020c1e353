// datafiles: removing the plain files of a data subfolder so that clean-up can never act outside the
// data folder, follow a link it should not or trip over an entry it cannot read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "datafolder/folderowner.h"
#include "vlib/afile.h"
#include "vlib/astring.h"

// Chooses the files to remove by name and size in bytes.
using FilePick = std::function<bool(const AString& name, int64_t size)>;
// Hears of each removal tried: the file's path and the error number, 0 when the file went.
using RemovalReport = std::function<void(const AString& path, int error)>;

// Who besides root and the process's effective user may change the way to the subfolder name of the open
// data folder (path: its path, ending with "/"). Root's process (worksForRoot) judges as judgeSubfolder
// does: the entry's owner, and for a link the whole way to its target; root's own also notes a folder
// reached whose default ACL it could not keep off what it makes (keepsMadeOwn). Another user's process
// counts only the owner of a link there that is neither its user's nor root's. Empty when no one: then the
// subfolder is used.
PathHolders subfolderHolders(int dataFolder, const AString& path, const AString& name);

// The subfolder name as subfolderHolders judges it, with the folder the judge reached opened (-1 when
// nothing is there).
JudgedWay judgedSubfolder(int dataFolder, const AString& path, const AString& name);

// Removes the regular files directly inside the held subfolder (no recursion) that pick accepts, and tells
// report of each, naming it under subfolder.path. Every entry is examined and removed relative to the
// folder's descriptor: one swapped for a link meanwhile, or the folder's path given to another folder, leads
// no removal outside it. Links, folders and entries that cannot be examined are left alone. The count
// removed; -1 when the folder is not held (fd -1). Never throws.
int removePlainFiles(const Folder& subfolder, const FilePick& pick, const RemovalReport& report);

// Removes every plain file of the held log folder larger than maxBytes, as removePlainFiles; the count
// removed (0 when the folder is not held).
int pruneLogs(const Folder& logFolder, int64_t maxBytes);
