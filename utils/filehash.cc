#include "utils/filehash.h"

#include <filesystem>

#include "vlib/afile.h"
#include "vlib/bytearray.h"

AString fileSha1Hex(const AString& path)
{
    AFile file(path);
    if (!file.open(AFile::ReadOnly))
        return {};
    ByteArray data;
    try {
        file.readAll(data);
    } catch (const std::filesystem::filesystem_error&) {
        return {}; // a folder, or the file went away
    }
    return data.hash(ByteArray::Sha1).toHex();
}

AString sha1Hex(const AString& path)
{
    return ByteArray::hashFile(path, ByteArray::Sha1).toHex();
}
