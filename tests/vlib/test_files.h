// Scratch folders and small files for the file-handling tests.
#pragma once

#include <string>

// A fresh, empty folder under the build tree, removed again by the destructor.
class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The path of name inside the folder.
    std::string path(const std::string& name) const { return root + "/" + name; }
    // Writes bytes to name and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string root;
};
