// Helpers of the configuration tests: a scratch folder with a data folder, and the log lines since a mark.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "config/conf.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"
#include "vlib/logging.h"

using LogLines = std::vector<std::pair<AString, AString>>; // level, text; oldest first

// Log lines written after construction, read from the history (time stamps off, so texts are bare).
class LogCapture
{
public:
    LogCapture()
    {
        logTimestamps = false;
        logHistoryLimit = 60;
        static int marks = 0;
        muteLog("testmark", true); // the mark goes to the history only
        mark = "mark " + std::to_string(++marks);
        writeLog("testmark", mark);
    }
    // Compared by text: ids are short checksums that similar texts share.
    LogLines lines() const
    {
        LogLines found;
        for (const LogEntry& e : copyLogHistory(0).entries) {
            if (e.level == "testmark" && e.text == mark)
                return found;
            found.insert(found.begin(), {e.level, e.text});
        }
        ADD_FAILURE() << "more lines than the history keeps";
        return found;
    }
    AString text() const
    {
        AString all;
        for (const auto& line : lines())
            all += line.second + "\n";
        return all;
    }

private:
    AString mark;
};

class ScratchFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = scratch.dir();
        std::filesystem::create_directories(std::string(dir + "/data"));
        DataDir::set(dir + "/data");
    }
    void TearDown() override
    {
        for (const auto& conf : made) {
            WatchdogFile::removeFile(conf->path);
            WatchdogFile::removeListener(conf->path, conf);
        }
    }
    std::shared_ptr<Conf> fresh()
    {
        made.push_back(std::make_shared<Conf>());
        return made.back();
    }
    AString file(const char* name, const std::string& text)
    {
        AString path = dir + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }
    // Rewrites a file and moves its time on, so a watcher check sees it whatever the clock does.
    static void rewrite(const AString& path, const std::string& text)
    {
        struct stat before;
        stat(path.c_str(), &before);
        std::ofstream(path, std::ios::trunc) << text;
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        times[1].tv_sec += 1;
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    AString dataConf() const { return dir + "/data/veltra.conf"; }

    ScratchDir scratch;
    AString dir;
    std::vector<std::shared_ptr<Conf>> made;
};
