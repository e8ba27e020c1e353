// Helpers of the logging and console tests: what a write puts on standard output as a terminal or as a
// file, a file's text, and the fixture that starts every test with plain switches.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vlib/logging.h"

namespace fs = std::filesystem;

inline const AString reset = "\033[0m";
inline const AString erase = "\033[2K\r";

// What write() puts on standard output while that is a terminal: a pseudo-terminal in raw mode, so
// that the bytes come through unchanged.
inline AString console(const std::function<void()>& write)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    termios mode{};
    tcgetattr(terminal, &mode);
    cfmakeraw(&mode);
    tcsetattr(terminal, TCSANOW, &mode);
    std::string got;
    // Read while writing, so that a long line never fills the terminal's buffer; the read ends once
    // the terminal side is closed.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            got.append(buffer, size_t(n));
    });
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(terminal, STDOUT_FILENO);
    write();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(terminal);
    reader.join();
    close(master);
    return got;
}

// What write() puts on standard output while that is a file.
inline AString redirectedConsole(const std::function<void()>& write)
{
    testing::internal::CaptureStdout();
    write();
    return testing::internal::GetCapturedStdout();
}

inline AString readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every test starts with plain switches, no files, no history and no pending status line.
class LogTest : public testing::Test
{
protected:
    fs::path dir = fs::temp_directory_path() / ("veltra-logging-" + std::to_string(getpid()));
    const int64_t fileLimit = logFileLimit;

    void SetUp() override
    {
        fs::create_directories(dir);
        logTimestamps = false;
        logHistoryLimit = 0;
        muteLog("", false);
        setLogFile("", "");
        forgetStatusLine();
    }

    void TearDown() override
    {
        for (const char* level : {"perf", "warning;", "info"}) {
            muteLog(level, false);
            removeLogFile(level);
        }
        setLogFile("", "");
        muteLog("", false);
        logHistoryLimit = 0;
        logTimestamps = true;
        logFileLimit = fileLimit;
        fs::remove_all(dir);
    }

    static void forgetStatusLine()
    {
        console([] { writeLog("<", ""); });
    }

    // The texts of the entries, in their order.
    static std::vector<AString> texts(const LogHistory& h)
    {
        std::vector<AString> out;
        for (const auto& e : h.entries)
            out.push_back(e.text);
        return out;
    }

    // The text of the newest history entry, or "" when there is none.
    static AString lastLine()
    {
        LogHistory h = copyLogHistory(1);
        return h.entries.empty() ? AString() : h.entries.front().text;
    }
};
