// datafiles: removing the plain files of a data subfolder so that clean-up can never act outside the
// data folder, follow a link it should not or trip over an entry it cannot read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "datafolder/folderowner.h"
#include "vlib/astring.h"

// Chooses the files to remove by name and size in bytes.
using FilePick = std::function<bool(const AString& name, int64_t size)>;
// Hears of each removal tried: the file's path and the error number, 0 when the file went.
using RemovalReport = std::function<void(const AString& path, int error)>;

// Who besides root and the process's effective user may change the way to the subfolder name of the open
// data folder (path: its path, ending with "/"). Root's process (worksForRoot) judges as judgeSubfolder
// does: the entry's owner, and for a link the whole way to its target; another user's process counts only
// the owner of a link there. Empty when no one: then the subfolder is used.
PathHolders subfolderHolders(int dataFolder, const AString& path, const AString& name);

// Removes the regular files directly inside the subfolder name (one name, no "/") of the open data
// folder dataFolder (no recursion) that pick accepts, and tells report of each, naming it under path (the
// data folder's path, ending with "/"). The subfolder is opened once, relative to dataFolder, by the walk
// that judges it (subfolderHolders), and used only when that found no one. Every entry is examined and
// removed relative to that open subfolder: one swapped for a link meanwhile leads no removal outside it.
// Links, folders and entries that cannot be examined are left alone. The count removed; -1 when name is no
// such subfolder or cannot be opened so (missing, refused, not a folder). Never throws.
int removePlainFiles(int dataFolder, const AString& path, const AString& name, const FilePick& pick,
                     const RemovalReport& report);

// Removes every plain file of the subfolder name larger than maxBytes, as removePlainFiles; the count
// removed (0 when the subfolder cannot be opened).
int pruneLogs(int dataFolder, const AString& name, int64_t maxBytes);
