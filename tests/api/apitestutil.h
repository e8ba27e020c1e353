// Helpers of the API tests: the program's configuration from a text, and the API on a loopback port.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/httpapi.h"
#include "config/conf.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratchdir.h"
#include "tests/vlib/comm/httpclient.h"

// Makes text the settings of Conf::instance() (a file in a scratch folder, loaded like the real one).
inline void useSettings(const std::string& text)
{
    static ScratchDir dir;
    static int n = 0;
    const std::string path = dir.write("veltra" + std::to_string(++n) + ".conf", text);
    ASSERT_TRUE(Conf::instance()->load(path)) << text;
}

// Every line the capture holds, each followed by a line feed.
inline std::string allText(const LogCapture& log)
{
    std::string all;
    for (const std::string& line : log.texts())
        all += line + "\n";
    return all;
}

// The API on 127.0.0.1 with a port the system chooses; stopped again at the end of the test.
class ApiServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        api::start("127.0.0.1", 0);
        ASSERT_TRUE(api::isRunning());
    }
    void TearDown() override { api::stop(); }

    std::string url(const std::string& target) const
    {
        return "http://127.0.0.1:" + std::to_string(api::listeningPort()) + target;
    }
    HttpReply get(const std::string& target, std::vector<std::string> headers = {}) const
    {
        return httpCall({"GET", url(target), "", std::move(headers)});
    }
    HttpReply post(const std::string& target, const std::string& body,
                   std::vector<std::string> headers = {}) const
    {
        return httpCall({"POST", url(target), body, std::move(headers)});
    }
};
