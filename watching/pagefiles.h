// The status page's files (watching/dashboard/), compiled into the program: no file is read at run time.
#pragma once

#include <cstddef>
#include <string_view>

struct PageFile
{
    std::string_view name; // e.g. "index.html"
    std::string_view bytes;
};

// Every file of the page, from the source generated at build time.
extern const PageFile pageFiles[];
extern const size_t pageFileCount;
