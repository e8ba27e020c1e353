/*
 * Checks and builds FPGA image files. A name must be 16 hex digits plus ".img", and the file's
 * first 16 bytes must equal those characters. The unpacked payload must reach its announced length
 * and hash to the stored SHA-1. checkImage runs the cheap checkImageHeader first, and makeImage
 * writes the same layout.
 */
#include "devices/imagefile.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "utils/datadir.h"

bool isImageFileName(const AString& name)
{
    static const char suffix[] = ".img";
    // E.g. "0123456789ABCDEF.img" is 20 characters, and its 4 characters from offset 16 must be
    // ".img".
    if (name.size() != size_t(IMAGE_ID_SIZE) + 4 || name.compare(IMAGE_ID_SIZE, 4, suffix) != 0)
        return false;
    return std::all_of(name.begin(), name.begin() + IMAGE_ID_SIZE,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

AString imagePath(const AString& name)
{
    return isImageFileName(name) ? DataDir::firmwarePath() + name : AString();
}

ImageCheck checkImageHeader(const ByteArray& file, const AString& name)
{
    // The shortest real payload is a length word and a zlib stream; anything shorter is no image.
    if (!isImageFileName(name) || file.size() < size_t(IMAGE_HEADER_SIZE) + 4 ||
        std::memcmp(file.data(), name.data(), IMAGE_ID_SIZE) != 0)
        return ImageCheck::BadHeader;
    return ImageCheck::Ok;
}

ImageCheck checkImage(const ByteArray& file, const AString& name, ByteArray& payload)
{
    payload.clear();
    if (checkImageHeader(file, name) != ImageCheck::Ok)
        return ImageCheck::BadHeader;
    const unsigned char* packed = file.data() + IMAGE_HEADER_SIZE;
    int packedSize = int(file.size()) - IMAGE_HEADER_SIZE;
    // The big-endian length prefix: bytes 00 00 01 00 announce 256.
    uint32_t announced =
        uint32_t(packed[0]) << 24 | uint32_t(packed[1]) << 16 | uint32_t(packed[2]) << 8 | packed[3];
    // uncompress never allocates beyond its cap or what the stream can hold, whatever the prefix says.
    ByteArray::uncompress(packed, packedSize, payload);
    // An announced length of 0 never counts as whole, so an empty payload fails.
    bool whole = announced != 0 && payload.size() == announced;
    if (!whole || ByteArray::sha1(payload.data(), int(payload.size())) !=
                      ByteArray(file.data() + IMAGE_ID_SIZE, IMAGE_DIGEST_SIZE)) {
        payload.clear();
        // Frees the memory of a rejected payload, not just its contents.
        payload.shrink_to_fit();
        return ImageCheck::BadPayload;
    }
    return ImageCheck::Ok;
}

ByteArray makeImage(const AString& id, const ByteArray& payload)
{
    ByteArray out(id.data(), int(std::min<size_t>(id.size(), IMAGE_ID_SIZE)));
    // A short id is padded with '0' and a long one cut: "ABC" becomes "ABC0000000000000".
    out.resize(IMAGE_ID_SIZE, '0');
    out.append(ByteArray::sha1(payload.data(), int(payload.size())));
    out.append(payload.compress());
    return out;
}
