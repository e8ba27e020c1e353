#include "devices/fwcatalogue.h"

#include <limits>
#include <stdexcept>

#include "devices/imagefile.h"
#include "vlib/logging.h"

namespace {

// A signed 32-bit number member; anything else throws.
int32_t int32Member(const vtjs::value& element, const char* key)
{
    const vtjs::value& v = element[key];
    if (!v.isNumber())
        throw vtjs::invalid_type_cast();
    int64_t n = v.asInt64();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        throw std::out_of_range("catalogue number out of range");
    return int32_t(n);
}

} // namespace

uint64_t expectedRateOf(const vtjs::value& element)
{
    int32_t mult = int32Member(element, "expectedmult");
    int32_t expected = int32Member(element, "expected");
    if (mult < 0 || expected < 0)
        return 0;
    return uint64_t(expected) * uint64_t(mult == 0 ? 1 : mult);
}

bool isSafeFilesPath(const AString& path)
{
    return path.starts_with("/") && path.find_first_of("@\\?#") == std::string::npos &&
           path.find("..") == std::string::npos;
}

Catalogue parseCatalogue(const AString& text)
{
    vtjs::value doc = vtjs::parse(text);
    Catalogue c;
    c.files = doc["files"].asStringCopy();
    if (!isSafeFilesPath(c.files)) {
        vlogUtils("warning", "Firmware catalogue: refused the image path {}", c.files);
        c.files.clear();
    }
    c.timestamp = doc["timestamp"].asStringCopy();
    for (const vtjs::value& element : doc["images"].asArray()) {
        CatalogueEntry e;
        e.tag = element["tag"].asStringCopy();
        e.file = element["file"].asStringCopy();
        e.expected = expectedRateOf(element);
        int32_t size = int32Member(element, "size");
        e.size = size > 0 ? uint32_t(size) : 0;
        if (e.file.starts_with("00"))
            continue;
        if (!isImageFileName(e.file)) {
            vlogUtils("warning", "Firmware catalogue: refused the image name {}", e.file);
            continue;
        }
        c.images.push_back(std::move(e));
    }
    return c;
}
