#include "app/datafiles.h"

#include <filesystem>
#include <system_error>

#include "vlib/afile.h"

namespace fs = std::filesystem;

namespace {

// True when path, links resolved, is root or lies below it.
bool inside(const fs::path& path, const fs::path& root)
{
    std::error_code error;
    const fs::path real = fs::weakly_canonical(path, error);
    if (error)
        return false;
    const fs::path realRoot = fs::weakly_canonical(root, error);
    if (error)
        return false;
    const fs::path relative = real.lexically_relative(realRoot);
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace

std::vector<AString> plainFilesIn(const AString& folder, const AString& root)
{
    std::vector<AString> files;
    std::error_code error;
    const fs::path dir(folder.c_str());
    if (fs::is_symlink(fs::symlink_status(dir, error)) || error || !inside(dir, root.c_str()))
        return files;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        const fs::file_status status = it->symlink_status(kindError);
        if (!kindError && fs::is_regular_file(status))
            files.push_back(it->path().string());
    }
    return files;
}

int pruneLogs(const AString& folder, const AString& root, int64_t maxBytes)
{
    int removed = 0;
    for (const AString& path : plainFilesIn(folder, root)) {
        std::error_code error;
        const auto size = fs::file_size(path.c_str(), error);
        if (!error && static_cast<int64_t>(size) > maxBytes && AFile::remove(path))
            ++removed;
    }
    return removed;
}
