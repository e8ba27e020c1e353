/*
 * Reads a parsed firmware catalogue piece by piece: the head's image path and tag, then one image
 * element at a time. Each number goes through int32Member, so a non-number or a value outside
 * signed 32 bits throws; a bad "files" path is only cleared.
 */
#include "devices/fwcatalogue.h"

#include <limits>
#include <stdexcept>

#include "devices/imagefile.h"
#include "utils/format.h"
#include "vlib/logging.h"

namespace {

// A signed 32-bit number member; anything else throws.
int32_t int32Member(const vtjs::value& element, const char* key)
{
    const vtjs::value& v = element[key];
    if (!v.isNumber())
        throw vtjs::invalid_type_cast();
    // Read as 64 bits first, so an out-of-range value is caught rather than truncated.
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
    // Expected 250 with multiplier 0 gives 250; with multiplier 1000 it gives 250000.
    return uint64_t(expected) * uint64_t(mult == 0 ? 1 : mult);
}

bool isSafeFilesPath(const AString& path)
{
    return path.starts_with("/") && path.find_first_of("@\\?#") == std::string::npos &&
           path.find("..") == std::string::npos;
}

CatalogueHead readCatalogueHead(const vtjs::value& catalogue)
{
    CatalogueHead head;
    head.files = catalogue["files"].asStringCopy();
    if (!isSafeFilesPath(head.files)) {
        vlogUtils("warning", "Firmware catalogue: refused the image path {}", printableText(head.files));
        // An empty path makes downloadFilesBase empty, so no image is fetched from this catalogue.
        head.files.clear();
    }
    head.timestamp = catalogue["timestamp"].asStringCopy();
    return head;
}

std::optional<CatalogueEntry> readCatalogueElement(const vtjs::value& element)
{
    CatalogueEntry e;
    e.file = element["file"].asStringCopy();
    if (e.file.starts_with("00"))
        return std::nullopt; // a utility image: its other keys may be missing and are not read
    e.tag = element["tag"].asStringCopy();
    e.expected = expectedRateOf(element);
    int32_t size = int32Member(element, "size");
    // A size of 0 or below becomes 0 (unknown), and the download then uses its largest-file limit.
    e.size = size > 0 ? uint32_t(size) : 0;
    // The name is checked only after the numbers, so a malformed number throws even for a badly
    // named element.
    if (!isImageFileName(e.file)) {
        vlogUtils("warning", "Firmware catalogue: refused the image name {}", printableText(e.file));
        return std::nullopt;
    }
    return e;
}
