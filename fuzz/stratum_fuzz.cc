// Fuzz target: arbitrary pool bytes, cut into pieces by the line reader, handed line by line to the
// handler of either dialect. Nothing may crash or trip a sanitizer; a job that reaches the miner core
// must have passed the job checks; the difficulty stays finite and not negative.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "pools/jobcheck.h"
#include "pools/jobsink.h"
#include "pools/linebuffer.h"
#include "pools/stratum.h"
#include "vlib/logging.h"

namespace {

class CheckingSink : public IJobSink
{
public:
    void onNewJob(IStratum*, std::shared_ptr<StratumJob> job) override
    {
        if (!job || !job->valid || jobDefect(*job) != nullptr)
            abort();
    }
    void onShareResult(IStratum*, int, bool) override {}
};

struct Pools
{
    Pools()
    {
        muteLog("", true); // the handlers log a lot; the console would dominate the run
        installJobSink(&sink);
    }
    CheckingSink sink;
    Stratum mining{"sha256", "FZ", "127.0.0.1", 1, false};
    Stratum zp{"zp", "FZ", "127.0.0.1", 1, false};
    Stratum login{"k12", "FZ", "127.0.0.1", 1, false};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Pools pools;
    if (size < 2)
        return 0;
    Stratum* pool = data[0] % 3 == 0 ? &pools.mining : data[0] % 3 == 1 ? &pools.login : &pools.zp;
    const size_t piece = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    LineBuffer buffer;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = std::min(piece, size - at);
        if (buffer.feed(reinterpret_cast<const char*>(data + at), n) != LineBuffer::Fed::Ok)
            return 0;
        AString line;
        while (buffer.takeLine(line))
            pool->handleLine(line);
    }
    const double d = pool->difficulty();
    if (!std::isfinite(d) || d < 0)
        abort();
    return 0;
}
