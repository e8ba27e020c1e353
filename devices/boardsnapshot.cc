/*
 * Fills a BoardSnapshot by calling the board's getters one at a time in the calling thread,
 * reading slot 0 for each per-slot value and leaving statusSignature empty.
 */
#include "devices/boardsnapshot.h"

#include "devices/devicejob.h"
#include "devices/idevice.h"

BoardSnapshot readSnapshot(IDevice& board)
{
    BoardSnapshot s;
    s.open = board.isOpen();
    s.configured = !board.notConfigured();
    s.algo = board.algoName(0);
    s.hasAlgo = board.hasAlgo(0);
    s.busy = board.isBusy(0);
    s.versionWord = board.versionWord();
    s.hashrate = board.hashrate(0);
    s.nominalHashrate = board.nominalHashrate(0);
    s.temperature = board.temperature(0);
    s.vccInt = board.voltage(0);
    s.vccAux = board.voltage(1);
    s.uptime = board.uptime();
    s.job = board.currentJob(0);
    return s;
}
