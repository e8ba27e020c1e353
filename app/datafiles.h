// datafiles: the plain files of a data subfolder, listed so that clean-up can never act outside the
// data folder, follow a link or trip over an entry it cannot read.
#pragma once

#include <cstdint>
#include <vector>

#include "vlib/astring.h"

// The regular files directly inside folder (no recursion), in directory order. Links, folders and
// entries that cannot be examined are left out. Empty when folder is a link, cannot be listed or does
// not lie inside root (both compared after resolving links). Never throws.
std::vector<AString> plainFilesIn(const AString& folder, const AString& root);

// Removes every plain file of the log folder larger than maxBytes; the count removed.
int pruneLogs(const AString& folder, const AString& root, int64_t maxBytes);
