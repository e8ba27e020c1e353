/*
 * Points the data folder at a scratch folder and empties the firmware store, its pending flag and
 * the programmer cache before and after each test. Image files are written into that folder.
 * Seeded payloads and SHA-1 text support the checks.
 */
#include "tests/devices/firmwarefolder.h"

#include <fstream>

#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "devices/programmer.h"
#include "utils/datadir.h"

FirmwareFolder::FirmwareFolder()
{
    // The folder is set before createAll, so the subfolders are made under scratch.
    DataDir::set(_scratch.dir());
    DataDir::createAll();
    Firmware::shutdown();
    Firmware::updatePending = false;
    Programmer::clearCache();
}

FirmwareFolder::~FirmwareFolder()
{
    Firmware::shutdown();
    Firmware::updatePending = false;
    Programmer::clearCache();
}

std::string FirmwareFolder::path(const std::string& name) const
{
    return _scratch.path("firmware/" + name);
}

std::string FirmwareFolder::cacheFile(const std::string& name) const
{
    return _scratch.path("cache/" + name);
}

std::string FirmwareFolder::write(const std::string& name, const ByteArray& bytes) const
{
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path(name);
}

std::string FirmwareFolder::writeImage(const std::string& id, const ByteArray& payload,
                                       const std::string& name) const
{
    return write(name.empty() ? id + ".img" : name, makeImage(id, payload));
}

ByteArray testPayload(size_t size, uint32_t seed)
{
    ByteArray out(size);
    // The +1 keeps the xorshift state non-zero for seed 0 (x starts at 1), since a zero state
    // would only ever yield zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of each state is kept.
        out[i] = uint8_t(x);
    }
    return out;
}

std::string sha1Text(const ByteArray& bytes)
{
    return ByteArray::sha1(bytes.data(), int(bytes.size())).toHex();
}
