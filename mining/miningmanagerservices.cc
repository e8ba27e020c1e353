// The running program's services behind IMinerServices, and the process-wide miner core made on them.
#include "mining/miningmanagerservices.h"

#include "devices/devicemanager.h"
#include "devices/firmware.h"
#include "devices/programmer.h"
#include "devices/vt01device.h"
#include "mining/miningmanager.h"
#include "pools/jobsink.h"
#include "pools/stratummanager.h"
#include "vlib/diag.h"
#include "vlib/stopwatch.h"

namespace {

class SystemMinerServices : public IMinerServices
{
public:
    std::shared_ptr<IStratum> bestPool() override { return StratumManager::bestPool(); }
    std::shared_ptr<IStratum> fallbackPool() override { return StratumManager::fallbackPool(); }
    // Lowered only after it was seen raised: a switch made after the read stays for the next cycle,
    // and two switches before it are served by one pass that reads the newest best pool.
    bool takeSwitched() override
    {
        if (!StratumManager::isSwitched())
            return false;
        StratumManager::clearSwitched(false);
        return true;
    }
    void enqueueProgramming(const std::shared_ptr<VT01Device>& board, const AString& algorithm) override
    {
        Programmer::enqueue(board, algorithm.c_str(), true);
    }
    void withdrawProgramming(const std::shared_ptr<VT01Device>& board) override
    {
        Programmer::withdraw(board.get());
    }
    bool programmingPending(const std::shared_ptr<VT01Device>& board) override
    {
        return Programmer::isPending(board.get());
    }
    // The switch waits for the board (up to half a second): the programmer thread makes it, never
    // the cycle that feeds every board.
    void requestProgramMode(const std::shared_ptr<VT01Device>& board) override
    {
        Programmer::requestProgramMode(board);
    }
    int64_t monotonicSeconds() override { return monotonicSec(); }
};

} // namespace

std::unique_ptr<IMinerServices> systemMinerServices()
{
    return std::make_unique<SystemMinerServices>();
}

MininngManager* MininngManager::instance()
{
    static std::shared_ptr<MininngManager> core = [] {
        auto made = std::make_shared<MininngManager>(systemMinerServices());
        Diag::add("MM", [raw = made.get()] { raw->diagPrint(); });
        Firmware::addListener(made);
        DeviceManager::setSink(made.get());
        installJobSink(made.get());
        return made;
    }();
    return core.get();
}
