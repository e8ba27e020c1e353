// Fuzz target: any pool job fields (algorithm, hex texts, merkle branches, sizes, difficulty, nonce base)
// go through the work builder. A job is either refused (null) or gives a unit whose payload fits the
// board format: at most 256 bytes, the first four zero, an 80-byte header for the block algorithms and
// a 32-byte target; a "k12" job steps its nonce base by one upper word per unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mining/workbuilder.h"
#include "pools/stratumjob.h"
#include "vlib/logging.h"

namespace {

const char* const Algorithms[] = {
    "k12",     "blakecoin", "blake2s",    "blake2b-glt", "blake2b-tnet", "skein2", "skein", "sha256",
    "sha256t", "sha256q",   "blockstamp", "sha256csm",   "groestl",      "myrgr",  "odo",   "tribus",
    "keccak",  "keccakc",   "sha3d",      "sha3",        "zp",           "unknown"};
constexpr size_t AlgorithmCount = sizeof Algorithms / sizeof Algorithms[0];
constexpr size_t FixedPart = 26; // algorithm, extranonce2 length, difficulty, nonce base, 64-bit target

// The next line of the rest of the input (the whole rest when no line end is left).
AString nextLine(const uint8_t*& p, const uint8_t* end)
{
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', size_t(end - p)));
    const uint8_t* stop = nl ? nl : end;
    AString line(reinterpret_cast<const char*>(p), size_t(stop - p));
    p = nl ? nl + 1 : end;
    return line;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] { // a refused job logs a warning; thousands a second say nothing here
        muteLog("warning", true);
        return true;
    }();
    (void)quiet;
    if (size < FixedPart)
        return 0;
    StratumJob job;
    job.algorithm = Algorithms[data[0] % AlgorithmCount];
    job.jobId = "fuzz";
    job.extranonce2Length = int8_t(data[1]);
    job.extranonce2Size = job.extranonce2Length;
    double difficulty;
    std::memcpy(&difficulty, data + 2, 8);
    job.difficulty = difficulty;
    std::memcpy(&job.nonceBase, data + 10, 8);
    std::memcpy(&job.target64, data + 18, 8);
    const uint8_t* p = data + FixedPart;
    const uint8_t* end = data + size;
    AString* fields[] = {&job.prevHash, &job.coinbase1, &job.coinbase2, &job.extranonce1, &job.version,
                         &job.nbits,    &job.ntime,     &job.blob,      &job.sessionId};
    for (AString* field : fields)
        *field = nextLine(p, end);
    for (int i = 0; p < end && i < 64; ++i)
        job.addBranch(nextLine(p, end));

    bool blob = job.algorithm == "k12" || job.algorithm == "zp";
    for (int unit = 0; unit < 2; ++unit) {
        uint64_t nonceBase = job.nonceBase;
        auto w = buildWork(job);
        if (!w)
            return 0;
        check(w->payloadLength <= sizeof w->payload);
        check(w->payload[0] == 0 && w->payload[1] == 0 && w->payload[2] == 0 && w->payload[3] == 0);
        check(w->target.size() == 32);
        check(blob || w->header.size() == 80);
        check(w->deviceHeader.size() <= w->header.size());
        if (job.algorithm == "k12")
            check(job.nonceBase == nonceBase + (uint64_t(1) << 32));
    }
    ByteArray target = shareTarget(job.difficulty, job.algorithm);
    check(target.size() == 32);
    parseNtime(job.ntime);
    return 0;
}
