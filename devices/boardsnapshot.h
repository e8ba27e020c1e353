// BoardSnapshot: a board's state as the reports show it, read in one step. A board whose state lock is
// held across USB transfers publishes one after each change of its state, and the reports copy that,
// so no report waits on a transfer.
#pragma once

#include <cstdint>
#include <memory>

#include "vlib/astring.h"

class IDevice;
struct DeviceJob;

struct BoardSnapshot
{
    bool open = false;
    bool configured = false;    // the board reads back a configuration (not notConfigured)
    const char* algo = nullptr; // slot 0's algorithm name (the algorithm table's text); null for none
    bool hasAlgo = false;       // slot 0 holds an algorithm
    bool busy = false;          // slot 0's job runs on the board
    uint16_t versionWord = 0;
    double hashrate = 0; // slot 0, H/s
    double nominalHashrate = 0;
    double temperature = 0; // first sensor, degrees Celsius
    double vccInt = 0;
    double vccAux = 0;
    int uptime = 0;                       // seconds since the last open while slot 0 holds an algorithm
    std::shared_ptr<const DeviceJob> job; // slot 0's job; null for none
    AString statusSignature;              // a VT01 board's stored status block check words, else empty
};

// The snapshot read from the board's getters in this thread (the status signature stays empty).
BoardSnapshot readSnapshot(IDevice& board);
