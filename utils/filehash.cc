/*
 * Computes hex SHA-1 tags of files, by path after a size check that turns empty or unsized paths
 * into "", or by descriptor, feeding each chunk of readChunks into one SHA-1 context.
 */
#include "utils/filehash.h"

#include <filesystem>
#include <system_error>

#include "vlib/afile.h"
#include "vlib/bytearray.h"
#include "vlib/sha1.h"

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

AString sha1Hex(int fd)
{
    Sha1Context ctx;
    sha1Init(&ctx);
    const auto update = [&ctx](const unsigned char* p, size_t n) {
        sha1Update(&ctx, p, n);
        // Returning true keeps readChunks reading to end of file.
        return true;
    };
    if (!readChunks(fd, update))
        return {};
    sha1Final(&ctx);
    return ByteArray(ctx.buffer, 20).toHex();
}
