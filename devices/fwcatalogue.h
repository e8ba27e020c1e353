// The maker's firmware catalogue: its JSON text read into entries, with every text that would become a
// URL or a path checked first, and the expected hash rate of an image element.
#pragma once

#include <cstdint>
#include <vector>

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

struct Catalogue
{
    AString files;     // path of the image files on the download server; empty when refused
    AString timestamp; // the catalogue's tag
    std::vector<CatalogueEntry> images;
};

// Reads a catalogue text. Throws (a vtjs exception or std::out_of_range) when it is not of the expected
// form: not JSON, a missing key, a wrong type, a number outside the signed 32-bit range. Utility images
// ("00...") are left out; an element whose "file" is no image file name, and a "files" path that could
// leave the download server's path space, are refused with a warning.
Catalogue parseCatalogue(const AString& text);

// "expectedmult" x "expected" of an image element (a multiplier of 0 counts as 1); a negative value
// counts as unknown (0). Throws like parseCatalogue.
uint64_t expectedRateOf(const vtjs::value& element);

// True for a path that starts with "/" and holds no "@", "\", "?", "#" or "..".
bool isSafeFilesPath(const AString& path);
