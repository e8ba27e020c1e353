/*
 * Gives each test a fresh folder under the build tree, named by process id and a per-process
 * serial, made empty at construction and removed at destruction.
 */
#include "tests/support/scratchdir.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

ScratchDir::ScratchDir()
{
    static std::atomic<int> serial{0};
    root = std::string(VELTRA_BINARY_DIR) + "/scratch/t-" + std::to_string(getpid()) + "-" +
           std::to_string(serial++);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
}
