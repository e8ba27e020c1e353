// Interoperability with a pool written by others: runs only when tests/interop/npm_stratum.sh has started
// the pool built on the npm package "stratum" and names its port in VELTRA_INTEROP_PORT.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/pools/poolfixture.h"

namespace {

using namespace std::chrono_literals;

class Interop : public PoolTest
{
};

TEST_F(Interop, HandshakeNotifyAndSubmitWithAForeignPool)
{
    const char* port = std::getenv("VELTRA_INTEROP_PORT");
    if (port == nullptr)
        GTEST_SKIP() << "started by tests/interop/npm_stratum.sh only";
    Stratum s("sha256", "NPM", "127.0.0.1", std::atoi(port), false);
    s.setUser("wallet.one");
    s.start();
    ASSERT_TRUE(waitFor([&] { return sink.jobCount() == 1; }, 10s));
    auto job = sink.lastJob();
    EXPECT_EQ(job->jobId, "bf");
    EXPECT_EQ(job->extranonce1, "08000002");
    EXPECT_EQ(job->extranonce2Size, 4);
    EXPECT_EQ(job->difficulty, 0.5);
    EXPECT_EQ(job->ntime, "e8dc3c50");
    EXPECT_EQ(job->merkleBranches.size(), 1u);
    EXPECT_EQ(s.sessionId(), "");
    EXPECT_TRUE(s.hasValidJob());

    DeviceJob share;
    share.jobId = "bf";
    share.connection = job->connection;
    share.extranonce2 = "01000000";
    share.ntime = 0xe8dc3c50;
    share.nonce = 0x1234abcd;
    share.shareId = 44;
    share.deviceSerial = "VT01I";
    s.submit(&share);
    ASSERT_TRUE(waitFor([&] { return sink.verdictList().size() == 1; }, 10s));
    EXPECT_TRUE(sink.verdictList()[0].accepted);
    EXPECT_EQ(sink.verdictList()[0].shareId, 44);

    s.keepAlive(); // this pool does not know the ping: its error answer is no share verdict
    DeviceJob second;
    second.jobId = "bf";
    second.connection = job->connection;
    second.extranonce2 = "02000000";
    second.ntime = 0xe8dc3c50;
    second.nonce = 7;
    second.shareId = 45;
    s.submit(&second);
    ASSERT_TRUE(waitFor([&] { return s.acceptedCount() == 2; }, 10s));
    EXPECT_EQ(s.rejectedCount(), 0);
    s.stop();
    EXPECT_EQ(s.disconnectCount(), 1);
}

} // namespace
