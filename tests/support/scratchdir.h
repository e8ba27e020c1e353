// ScratchDir: a fresh folder of a test's own under the build tree, and small files in it.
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

    // The folder itself, without a trailing "/".
    const std::string& dir() const { return root; }
    // The path of name inside the folder.
    std::string path(const std::string& name) const { return root + "/" + name; }
    // Writes bytes to name and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string root;
};
