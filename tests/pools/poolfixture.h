// Fixture of the pool tests: the configuration they run under, a recording miner core, log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/conf.h"
#include "pools/jobsink.h"
#include "pools/stratum.h"
#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "vlib/logging.h"

// Stands in for the miner core: records every job and share verdict a pool hands over.
class RecordingSink : public IJobSink
{
public:
    struct Verdict
    {
        IStratum* pool;
        int shareId;
        bool accepted;
    };
    void onNewJob(IStratum*, std::shared_ptr<StratumJob> job) override
    {
        ASSERT_TRUE(job);
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
    }
    void onShareResult(IStratum* pool, int shareId, bool accepted) override
    {
        std::lock_guard lock(mutex);
        verdicts.push_back({pool, shareId, accepted});
    }
    size_t jobCount()
    {
        std::lock_guard lock(mutex);
        return jobs.size();
    }
    std::shared_ptr<StratumJob> lastJob()
    {
        std::lock_guard lock(mutex);
        return jobs.empty() ? nullptr : jobs.back();
    }
    std::vector<Verdict> verdictList()
    {
        std::lock_guard lock(mutex);
        return verdicts;
    }

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<StratumJob>> jobs;
    std::vector<Verdict> verdicts;
};

class PoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logTimestamps = false;
        logHistoryLimit = 200;
        setConf(R"({"user":"wallet.one","rigname":"rig-7","logdebug":true})");
        installJobSink(&sink);
        markLog();
    }
    void TearDown() override { installJobSink(nullptr); }

    // Loads the settings text as the program's configuration.
    void setConf(const std::string& json) { Conf::instance()->load(scratch.write("veltra.conf", json)); }

    // Short waits, so tests see reconnects and time-outs quickly.
    static StratumTimings quick()
    {
        StratumTimings t;
        t.reconnectDelay = std::chrono::milliseconds(300);
        t.reconnectCap = t.reconnectDelay;
        t.readWait = std::chrono::milliseconds(200);
        t.subscribeWait = std::chrono::milliseconds(3000);
        t.noUserWait = std::chrono::milliseconds(10);
        return t;
    }

    void markLog()
    {
        static int marks = 0;
        mark = "pool test mark " + std::to_string(++marks);
        muteLog("testmark", true);
        writeLog("testmark", mark);
    }
    // The log lines written since the mark, oldest first, one per line.
    std::string logSinceMark() const
    {
        std::vector<std::string> lines;
        for (const LogEntry& e : copyLogHistory(0).entries) {
            if (e.level == "testmark" && e.text == mark)
                break;
            lines.insert(lines.begin(), e.text);
        }
        std::string all;
        for (const auto& l : lines)
            all += l + "\n";
        return all;
    }

    ScratchDir scratch;
    RecordingSink sink;
    std::string mark;
};
