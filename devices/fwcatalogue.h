// The maker's firmware catalogue: its JSON document read part by part (the head, then one image element
// at a time, so elements read before a malformed one can be applied), with every text that would become
// a URL or a path checked first, and the expected hash rate of an image element.
#pragma once

#include <cstdint>
#include <optional>

#include "vlib/astring.h"
#include "vlib/json/vtjs.h"

// One announced image.
struct CatalogueEntry
{
    AString tag;  // lower-case hex SHA-1 of the image file
    AString file; // an image file name (16 hex digits and ".img")
    uint64_t expected = 0;
    uint32_t size = 0; // bytes of the file; 0 unknown
};

// What the catalogue says before its images.
struct CatalogueHead
{
    AString files;     // path of the image files on the download server; empty when refused
    AString timestamp; // the catalogue's tag
};

// Reads "files" and "timestamp" of a parsed catalogue. Throws (a vtjs exception) on a missing key or a
// wrong type; a "files" path that could leave the download server's path space is refused with a warning.
CatalogueHead readCatalogueHead(const vtjs::value& catalogue);

// Reads one element of "images": none for a utility image ("00...", whose other keys are not read) or,
// with a warning, for a "file" that is no image file name. Throws (a vtjs exception or
// std::out_of_range) on a missing key, a wrong type or a number outside the signed 32-bit range.
std::optional<CatalogueEntry> readCatalogueElement(const vtjs::value& element);

// "expectedmult" x "expected" of an image element (a multiplier of 0 counts as 1); a negative value
// counts as unknown (0). Throws like parseCatalogue.
uint64_t expectedRateOf(const vtjs::value& element);

// True for a path that starts with "/" and holds no "@", "\", "?", "#" or "..".
bool isSafeFilesPath(const AString& path);
