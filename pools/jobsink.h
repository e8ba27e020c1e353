// IJobSink: what a pool connection tells the miner core: new jobs of an authorised pool, the end of a
// session, and share verdicts.
#pragma once

#include <atomic>
#include <memory>

#include "pools/stratumjob.h"

class IStratum;

// The miner core implements this; pool connections call it on their own "stratum" threads.
class IJobSink
{
public:
    virtual ~IJobSink() = default;
    // A new current job (never null) of an authorised pool; the sink keeps the record from now on.
    virtual void onNewJob(IStratum* pool, std::shared_ptr<StratumJob> job) = 0;
    // The pool's session ended: the job it gave is gone, and the pool has none until its next session
    // hands one over.
    virtual void onSessionEnded(IStratum*) {}
    // The pool's verdict on the share the miner core submitted under shareId.
    virtual void onShareResult(IStratum* pool, int shareId, bool accepted) = 0;
    // The share submitted under shareId got no verdict and is counted as dropped: it ends not accepted.
    virtual void onShareDropped(IStratum* pool, int shareId) { onShareResult(pool, shareId, false); }
    // Boards work for the pool (the pool manager asks before it stops or drops one); a sink that places
    // no boards says no.
    virtual bool isPoolInUse(const IStratum*) const { return false; }
};

// The process-wide sink; null until the miner core installs itself (pools then keep their jobs to
// themselves). The sink must stay alive while any pool connection runs.
inline std::atomic<IJobSink*> jobSinkInstance{nullptr};

// Installs the sink (null removes it); pools read it at each call.
inline void installJobSink(IJobSink* sink)
{
    jobSinkInstance.store(sink);
}

// The installed sink, or null.
inline IJobSink* jobSink()
{
    return jobSinkInstance.load();
}
