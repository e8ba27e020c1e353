/*
 * Checks the texts of a pool job before work is built from it. hexBytes is the shared test for hex
 * of whole bytes, and the helpers compare its byte count with an exact size or a range. workDefect
 * checks fields in a fixed order and returns the name of the first one that fails, so a warning
 * names a single field. jobDefect puts the id check first, and loginTarget turns a hex target into
 * a 64-bit threshold.
 */
#include "pools/jobcheck.h"

#include <cctype>
#include <mutex>

#include "vlib/bytearray.h"
#include "vlib/byteorder.h"

bool hexBytes(const AString& text, size_t& bytes)
{
    // An odd length cannot be whole bytes. Empty text passes as 0 bytes.
    if (text.size() % 2 != 0)
        return false;
    for (unsigned char c : text)
        if (!std::isxdigit(c))
            return false;
    // The count is written only on success.
    bytes = text.size() / 2;
    return true;
}

namespace {

bool isHex(const AString& text)
{
    size_t n;
    return hexBytes(text, n);
}

bool isHexOf(const AString& text, size_t want)
{
    size_t n;
    return hexBytes(text, n) && n == want;
}

bool blobFits(const AString& blob, size_t least)
{
    size_t n;
    return hexBytes(blob, n) && n >= least && n <= maxBlob;
}

const char* branchDefect(StratumJob& job)
{
    std::lock_guard lock(job.merkleMutex);
    for (const AString& b : job.merkleBranches)
        if (!isHexOf(b, 32))
            return "merkle branch";
    return nullptr;
}

} // namespace

const char* jobDefect(StratumJob& job)
{
    return job.jobId.empty() ? "job id" : workDefect(job);
}

const char* workDefect(StratumJob& job)
{
    // The range is checked first, since the work builder reads this many counter bytes.
    if (job.extranonce2Length < 0 || job.extranonce2Length > 16)
        return "extranonce2 size";
    // Blob algorithms return here, so their header fields are never checked.
    if (job.algorithm == "k12")
        return blobFits(job.blob, k12MinBlob) ? nullptr : "blob";
    if (job.algorithm == "zp")
        return blobFits(job.blob, zpMinBlob) ? nullptr : "blob";
    if (!isHexOf(job.prevHash, 32))
        return "prevhash";
    if (!isHexOf(job.version, 4))
        return "version";
    if (!isHexOf(job.nbits, 4))
        return "nbits";
    if (!isHexOf(job.ntime, 4))
        return "ntime";
    if (!isHex(job.coinbase1) || !isHex(job.coinbase2))
        return "coinbase";
    if (!isHex(job.extranonce1))
        return "extranonce1";
    return branchDefect(job);
}

bool loginTarget(const AString& hex, uint64_t& target)
{
    size_t n;
    // Only 4 bytes, or 8 or more, are accepted.
    if (!hexBytes(hex, n) || (n != 4 && n < 8))
        return false;
    ByteArray bytes = ByteArray::fromHex(hex);
    uint64_t t =
        n >= 8 ? byteorder::load64le(bytes.data()) : uint64_t(byteorder::load32le(bytes.data())) << 32;
    // A zero threshold is refused and leaves target unchanged.
    if (t == 0)
        return false;
    target = t;
    return true;
}
