// InProcessBoard: a VT01 board object with no bus behind it, for rigs larger than the mocked bus holds
// and for holding a transfer as long as a test likes: open, configured for one algorithm, working, and
// polled through a status "transfer" that holds the board's state lock while it runs, as a real one does.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "devices/devicejob.h"
#include "devices/vt01device.h"

// Holds the transfers of the boards that use it until it is opened; counts those waiting.
class TransferGate
{
public:
    // The transfer of a board: waits until the gate is open.
    void pass()
    {
        std::unique_lock<std::mutex> lock(_lock);
        ++_waiting;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _open; });
        --_waiting;
    }
    void open()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _open = true;
        _changed.notify_all();
    }
    // True once n transfers wait at the gate (false after timeoutMs).
    bool awaitWaiting(int n, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(_lock);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _waiting >= n; });
    }
    int waiting()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _waiting;
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    int _waiting = 0;
    bool _open = false;
};

class InProcessBoard : public VT01Device
{
public:
    // A board of that serial running the algorithm id in slot 0 at rate H/s (stated and measured),
    // with a job of that id; transfer is what each status read does while it holds the state lock.
    InProcessBoard(const AString& serial, uint8_t algoId, double rate, std::function<void()> transfer)
        : VT01Device(nullptr), _transfer(std::move(transfer))
    {
        auto state = lockState();
        _serial = serial;
        _biosVersion = "0.0.4.14";
        _errorFlag = false;
        _errorText = "";
        _notConfigured = false;
        _algoCount = 1;
        _algoIds[0] = algoId;
        _versionWord = 0x0104;
        _nominalHashrate[0] = rate;
        _hashrate[0] = rate;
        _busy[0] = true;
        _temperature = 51.5;
        _vccInt = 0.95;
        _vccAux = 1.8;
        _jobs[0] = std::make_shared<DeviceJob>();
        _jobs[0]->jobId = "b1";
    }

    bool isOpen() const override { return true; }
    // The status read: the transfer under the state lock, then the sensors it brought (published as
    // the hold ends).
    void poll() override
    {
        auto state = lockState();
        _transfer();
        _temperature += 0.25;
    }

    // The board's last error text, as its own code sets it.
    void setLastError(const AString& text) { setExtraText(text); }

private:
    std::function<void()> _transfer;
};
