// File tags: the lower-case hex SHA-1 of a file's contents.
#pragma once

#include "vlib/astring.h"

// 40 hex digits of the SHA-1 of the whole file; "" when it cannot be opened or read, or is empty.
AString fileSha1Hex(const AString& path);
// The same through the streaming file digest; "" when it cannot be read (an empty file has a digest).
AString sha1Hex(const AString& path);
// The same of the open file fd, read from its offset; "" when a read fails.
AString sha1Hex(int fd);
