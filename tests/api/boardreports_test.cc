// The reports against boards whose transfers hold their state lock: each report reads what the boards
// published, so none waits on a transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/apicommand.h"
#include "devices/devicemanager.h"
#include "mining/miningmanager.h"
#include "tests/devices/inprocessboard.h"
#include "utils/algotable.h"
#include "vlib/json/vtjs.h"
#include "watching/metrics.h"

namespace {

struct Reports
{
    std::string device, metrics, stats, boardText;
};

// Every report that reads the boards: the API's device, metrics and statistics routes, and the text of
// the console's board key.
Reports readReports()
{
    return {APICommand::listDevices(), *metricsReply(), APICommand::stats(),
            MininngManager::instance()->printDevices()};
}

TEST(BoardReports, AnswerWhileEveryBoardIsMidTransfer)
{
    constexpr int BOARDS = 3;
    auto gate = std::make_shared<TransferGate>();
    MininngManager::instance(); // the miner core takes the boards, as the program's does
    std::vector<std::shared_ptr<InProcessBoard>> boards;
    for (int i = 0; i < BOARDS; ++i) {
        boards.push_back(std::make_shared<InProcessBoard>(
            "VT01P000000" + std::to_string(i), uint8_t(algoId("sha256")), 2.5e9, [gate] { gate->pass(); }));
        DeviceManager::add(boards.back(), true);
    }
    std::vector<std::thread> polls;
    for (const auto& b : boards)
        polls.emplace_back([b] { b->poll(); });
    ASSERT_TRUE(gate->awaitWaiting(BOARDS, 30000));

    // The bound is the transfers themselves: the reports are done while every one of them is still held.
    auto reports = std::async(std::launch::async, readReports);
    const bool answered = reports.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const int held = gate->waiting();
    gate->open();
    for (std::thread& t : polls)
        t.join();
    const Reports r = reports.get();
    EXPECT_TRUE(answered) << "a report waited on a board's transfer";
    EXPECT_EQ(held, BOARDS);

    // They show what the boards published before their transfers began.
    const vtjs::value device = vtjs::parse(r.device);
    ASSERT_EQ(device["response"].elements().size(), size_t(BOARDS)) << r.device;
    for (int i = 0; i < BOARDS; ++i) {
        const vtjs::value& d = device["response"][i];
        EXPECT_EQ(d["serial"].asString(), "VT01P000000" + std::to_string(i));
        EXPECT_EQ(d["algo"].asString(), "sha256");
        EXPECT_EQ(d["working"].asBool(), true);
        EXPECT_EQ(d["hashrate"].asDouble(), 2.5e9);
        EXPECT_EQ(d["temp"].asDouble(), 51.5);
    }
    EXPECT_NE(
        r.metrics.find("veltra_board_temperature_celsius{algorithm=\"sha256\",serial=\"VT01P0000002\"} 51.5"),
        std::string::npos)
        << r.metrics;
    EXPECT_EQ(vtjs::parse(r.stats)["miners"].asDouble(), BOARDS) << r.stats;
    EXPECT_NE(r.boardText.find("VT01 [VT01P0000001] at USB n/a @ Unknown speed - Online, working"),
              std::string::npos)
        << r.boardText;
    // The transfers' own readings are published when they end.
    EXPECT_EQ(vtjs::parse(APICommand::listDevices())["response"][0]["temp"].asDouble(), 51.75);
    DeviceManager::clear();
}

// The device report keeps each board's entry text while what it shows stays the same: every kind of
// change shows in the next reply, and a board gone from the list is gone from it.
TEST(BoardReports, EachChangeOfABoardShowsInTheNextDeviceReply)
{
    MininngManager::instance();
    auto board = std::make_shared<InProcessBoard>("VT01P0000009", uint8_t(algoId("sha256")), 2.5e9, [] {});
    auto other = std::make_shared<InProcessBoard>("VT01P0000010", uint8_t(algoId("sha256")), 2.5e9, [] {});
    DeviceManager::add(board, true);
    DeviceManager::add(other, true);
    const auto member = [](const char* key) {
        return vtjs::stringify(vtjs::parse(APICommand::listDevices())["response"][0][key]);
    };
    struct Change
    {
        const char* what;
        const char* key;
        std::function<void()> make;
    } changes[] = {
        {"a status read", "temp", [&] { board->poll(); }},
        {"a share accepted", "shares", [&] { ++board->sharesAccepted; }},
        {"a share rejected", "shares", [&] { ++board->sharesRejected; }},
        {"an error", "lasterror", [&] { board->setLastError("Lost the link"); }},
    };
    for (const Change& c : changes) {
        const std::string before = member(c.key);
        c.make();
        EXPECT_NE(member(c.key), before) << c.what;
    }
    const vtjs::value both = vtjs::parse(APICommand::listDevices());
    EXPECT_EQ(both["response"][0]["shares"]["accepted"].asInt(), 1);
    EXPECT_EQ(both["response"][0]["lasterror"].asString(), "Lost the link");
    EXPECT_EQ(both["response"].elements().size(), 2u);
    // A second board that reads the same serial is listed with its own figures.
    auto twin = std::make_shared<InProcessBoard>("VT01P0000009", uint8_t(algoId("sha256")), 1.5e9, [] {});
    DeviceManager::add(twin, true);
    const vtjs::value three = vtjs::parse(APICommand::listDevices());
    ASSERT_EQ(three["response"].elements().size(), 3u);
    EXPECT_EQ(three["response"][0]["hashrate"].asDouble(), 2.5e9);
    EXPECT_EQ(three["response"][2]["hashrate"].asDouble(), 1.5e9);
    DeviceManager::clear();
    DeviceManager::add(other, true);
    const vtjs::value one = vtjs::parse(APICommand::listDevices());
    ASSERT_EQ(one["response"].elements().size(), 1u);
    EXPECT_EQ(one["response"][0]["serial"].asString(), "VT01P0000010");
    DeviceManager::clear();
}

// A board whose object is made anew (the same serial) counts on from its old object's counts in the
// metrics: its resets and its shares alike.
TEST(BoardReports, MetricsCountOnAcrossANewObjectOfTheBoard)
{
    MininngManager::instance();
    const auto line = [](const std::string& metric) {
        const std::string text = *metricsReply();
        const size_t at = text.find(metric + " ");
        return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
    };
    const std::string resets = "veltra_board_resets_total{algorithm=\"sha256\",serial=\"VT01P0000077\"}";
    const std::string accepted =
        "veltra_board_shares_total{algorithm=\"sha256\",result=\"accepted\",serial=\"VT01P0000077\"}";
    // Each object in turn: what it counted, then the totals the metrics show.
    struct Object
    {
        uint64_t resets, accepted, shownResets, shownAccepted;
    } objects[] = {{3, 2, 3, 2}, {1, 1, 4, 3}};
    for (const Object& o : objects) {
        auto board = std::make_shared<InProcessBoard>("VT01P0000077", uint8_t(algoId("sha256")), 2.5e9, [] {});
        board->resets = o.resets;
        board->sharesAccepted = o.accepted;
        DeviceManager::add(board, true);
        EXPECT_EQ(line(resets), resets + " " + std::to_string(o.shownResets));
        EXPECT_EQ(line(accepted), accepted + " " + std::to_string(o.shownAccepted));
        DeviceManager::clear();
    }
}

} // namespace
