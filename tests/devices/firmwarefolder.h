// FirmwareFolder: a data folder of a test's own, with image files written into its firmware folder,
// and the image store and programmer cache emptied before and after.
#pragma once

#include <string>

#include "tests/support/scratchdir.h"
#include "vlib/bytearray.h"

class FirmwareFolder
{
public:
    FirmwareFolder();
    ~FirmwareFolder();

    // Writes bytes under name in the firmware folder; returns the path.
    std::string write(const std::string& name, const ByteArray& bytes) const;
    // Writes a genuine image of the payload under id + ".img" (or the given name); returns the path.
    std::string writeImage(const std::string& id, const ByteArray& payload,
                           const std::string& name = "") const;
    std::string path(const std::string& name) const;
    std::string cacheFile(const std::string& name) const;

private:
    ScratchDir _scratch;
};

// Deterministic bytes that zlib cannot shrink much, like a real configuration bit stream.
ByteArray testPayload(size_t size, uint32_t seed);
// The lower-case hex SHA-1 of bytes (an image's tag when they are its file).
std::string sha1Text(const ByteArray& bytes);
