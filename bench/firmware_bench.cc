// Image downloads: host CPU time per MiB downloaded and checked (transfer, tag, header, unpacking and
// payload digest) against the maker-services double on loopback.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "tests/peers/makerservices.h"
#include "utils/datadir.h"
#include "vlib/logging.h"

namespace {

// Used both to build the image and to name the served file and the download URL, so the record,
// file and request all refer to one image.
constexpr char IMAGE_ID[] = "0710010200000001";

// CPU time of the calling thread only; work done on other threads, such as the loopback double's,
// is not counted.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_DownloadAndCheck(benchmark::State& state)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    logQuiet = true;
    namespace fs = std::filesystem;
    // The process id in the directory name keeps concurrent runs apart.
    fs::path root = fs::temp_directory_path() / ("firmware-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "served");
    DataDir::set((root / "data").string());
    DataDir::createAll();
    // A payload that deflate cannot shrink, like a real bit stream.
    ByteArray payload(size_t(state.range(0)));
    // Xorshift with shifts 13, 17 and 5; the seed must be nonzero, as zero would stay zero and
    // give a compressible payload.
    uint32_t x = 2463534242u;
    for (auto& b : payload) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    ByteArray file = makeImage(IMAGE_ID, payload);
    std::ofstream((root / "served" / (std::string(IMAGE_ID) + ".img")).string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    // SHA-1 hex of the whole image file, handed to download as the tag it must match.
    const AString tag = ByteArray::sha1(file.data(), int(file.size())).toHex();
    {
        MakerServices maker((root / "served").string());
        Firmware::catalogueUrl = maker.url("firmware/cfw3");
        Firmware::setDownloadBase(maker.url(""));
        Firmware::downloadUpdates(true); // the catalogue makes the record
        // Waits for the catalogue fetch to finish, at most 3000 polls of 10 ms, about 30 s.
        for (int i = 0; i < 3000 && Firmware::downloadState != 0; ++i)
            usleep(10000);
        const AString url = maker.url("files/") + IMAGE_ID + ".img";
        double cpu = 0;
        int64_t bytes = 0;
        for (auto _ : state) {
            double before = threadCpuSeconds();
            if (!Firmware::download(url, tag))
                state.SkipWithError("the download failed");
            cpu += threadCpuSeconds() - before;
            bytes += int64_t(file.size());
        }
        state.SetBytesProcessed(bytes);
        // For example 40 ms of CPU over 8 MiB downloaded gives 5 ms per MiB.
        state.counters["cpu_ms/MiB"] = 1000.0 * cpu / (double(bytes) / (1 << 20));
        // Stopped while the double is still in scope, before the temporary tree is removed.
        Firmware::shutdown();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_DownloadAndCheck)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
