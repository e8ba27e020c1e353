// datafiles: removing the plain files of a data subfolder so that clean-up can never act outside the
// data folder, follow a link or trip over an entry it cannot read.
#pragma once

#include <cstdint>
#include <functional>

#include "vlib/astring.h"

// Chooses the files to remove by name and size in bytes.
using FilePick = std::function<bool(const AString& name, int64_t size)>;
// Hears of each removal tried: the file's path and the error number, 0 when the file went.
using RemovalReport = std::function<void(const AString& path, int error)>;

// Removes the regular files directly inside folder (no recursion) that pick accepts, and tells report of
// each. folder must be a subfolder of the data folder root, one name below it (a trailing "/" allowed).
// It is opened once, as a folder and without following a link, and every entry is examined and removed
// relative to that open folder: a subfolder that is a link loses nothing, and one swapped for a link
// meanwhile leads no removal outside it. Links, folders and entries that cannot be examined are left
// alone. The count removed; -1 when folder is no such subfolder or cannot be opened so (missing, a
// link, not a folder). Never throws.
int removePlainFiles(const AString& folder, const AString& root, const FilePick& pick,
                     const RemovalReport& report);

// Removes every plain file of the log folder larger than maxBytes, as removePlainFiles; the count removed
// (0 when the folder cannot be opened).
int pruneLogs(const AString& folder, const AString& root, int64_t maxBytes);
