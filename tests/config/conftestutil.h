// Helpers of the configuration tests: a scratch folder with a data folder (LogCapture reads the log).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "config/conf.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"
#include "vlib/logging.h"

class ScratchFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logTimestamps = false; // the captured texts are compared bare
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
