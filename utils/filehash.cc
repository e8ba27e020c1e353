#include "utils/filehash.h"

#include <filesystem>
#include <system_error>

#include "vlib/bytearray.h"

AString fileSha1Hex(const AString& path)
{
    // A size of 0 or no size at all (missing, a folder): no tag.
    std::error_code ec;
    if (std::filesystem::file_size(std::string(path), ec) == 0 || ec)
        return {};
    return sha1Hex(path);
}

AString sha1Hex(const AString& path)
{
    return ByteArray::hashFile(path, ByteArray::Sha1).toHex();
}
