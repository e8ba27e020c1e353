// Programming speed: images programmed per second into four virtual boards at once, and the CPU time
// the programmer's thread spends per programmed image (the boards' own work is shown apart).
#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/busbenchmain.h"
#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "devices/programmer.h"
#include "devices/vt01device.h"
#include "tests/devices/virtual/mockbus.h"
#include "tests/devices/virtual/vt01board.h"
#include "utils/algotable.h"
#include "utils/datadir.h"
#include "vlib/logging.h"

namespace {

// The image's identifier is both its file name in the firmware directory and the image named by
// every batch entry.
constexpr char IMAGE_ID[] = "0710010200000001";
constexpr int BOARDS = 4;

// CPU time of the given clock so far, in seconds; the benchmark uses the difference of two reads.
double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Four boards on the bus, opened by the host, and one image of the given size ready in the cache.
struct Rig
{
    // Points the data directory at a per-process temporary path and writes an image whose payload
    // is payloadSize pseudo-random bytes. It has the firmware list and the programmer check that
    // image, then plugs the boards and opens one host device for each board that libusb lists.
    explicit Rig(size_t payloadSize)
    {
        dir = std::filesystem::temp_directory_path() / ("programmer-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        DataDir::set(dir.string());
        DataDir::createAll();
        ByteArray payload(payloadSize);
        uint32_t x = 12345;
        // A linear congruential generator seeded with 12345 fills the payload, so every run writes
        // the same bytes.
        for (auto& b : payload) {
            x = x * 1103515245 + 12345;
            b = uint8_t(x >> 16);
        }
        ByteArray file = makeImage(IMAGE_ID, payload);
        std::ofstream(DataDir::firmwarePath() + IMAGE_ID + ".img", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        Firmware::scan();
        Programmer::verifyImage((std::string(IMAGE_ID) + ".img").c_str());

        libusb_init(&ctx);
        for (int i = 0; i < BOARDS; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "VT01M%07d", i + 1);
            auto board = std::make_shared<VirtualBoard>(boardWithSerial(serial));
            // Loading any image makes the board report sha256, version 1.2 and the ready state.
            board->setImageLoader([](BoardState& s, const std::vector<uint8_t>&) {
                s.algoIds = {uint8_t(algoId("sha256")), 0, 0, 0};
                s.versionMajor = 1;
                s.versionMinor = 2;
                s.programState = VT01_STATE_READY;
            });
            bus.plug(board, 1, {1, i + 1});
            boards.push_back(board);
        }
        // A board that libusb never lists gets no host, which leaves hosts shorter than BOARDS;
        // the benchmark reports that as an error.
        for (auto& board : boards)
            if (libusb_device* d = find(*board))
                hosts.push_back(std::make_shared<VT01Device>(d));
    }
    ~Rig()
    {
        hosts.clear();
        for (libusb_device* d : refs)
            libusb_unref_device(d);
        libusb_exit(ctx);
        Programmer::clearCache();
        Firmware::shutdown();
        std::filesystem::remove_all(dir);
    }
    // The board's libusb device, waiting up to 3 s for libusb to list it.
    libusb_device* find(const VirtualBoard& board)
    {
        // 300 tries, each waiting up to 10 ms for libusb events, give the 3 s limit.
        for (int tries = 0; tries < 300; ++tries) {
            auto [busNumber, address] = bus.location(board);
            libusb_device** list;
            ssize_t n = libusb_get_device_list(ctx, &list);
            libusb_device* found = nullptr;
            for (ssize_t i = 0; i < n && !found; ++i)
                if (libusb_get_bus_number(list[i]) == busNumber &&
                    libusb_get_device_address(list[i]) == address)
                    found = libusb_ref_device(list[i]);
            libusb_free_device_list(list, 1);
            if (found) {
                refs.push_back(found);
                return found;
            }
            timeval tv{0, 10000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        return nullptr;
    }
    // Each call builds a fresh batch with one entry per host, all for the same image.
    std::shared_ptr<Programmer::Batch> batch() const
    {
        auto b = std::make_shared<Programmer::Batch>();
        for (const auto& h : hosts)
            b->push_back({h, IMAGE_ID, false});
        return b;
    }

    std::filesystem::path dir;
    MockBus bus;
    libusb_context* ctx = nullptr;
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    std::vector<std::shared_ptr<VT01Device>> hosts;
    std::vector<libusb_device*> refs;
};

void BM_ProgramFourBoards(benchmark::State& state)
{
    Rig rig(size_t(state.range(0)));
    if (rig.hosts.size() != BOARDS) {
        state.SkipWithError("the virtual boards did not show up");
        return;
    }
    // The thread clock counts only the thread that calls configure; the process clock also counts
    // every other thread in the process.
    double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    int64_t images = 0;
    for (auto _ : state) {
        Programmer::configure(rig.batch());
        // Each configure call programs all four boards, so 10 iterations count 40 images.
        images += BOARDS;
    }
    double thread = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    // Every board must log exactly one image per iteration; any other count marks the run as an
    // error.
    for (const auto& board : rig.boards)
        if (board->log().images.size() != size_t(state.iterations()))
            state.SkipWithError("a board missed an image");
    state.counters["images/s"] = benchmark::Counter(double(images), benchmark::Counter::kIsRate);
    state.counters["host_cpu_ms/image"] = 1000.0 * thread / double(images);
    state.counters["process_cpu_ms/image"] = 1000.0 * process / double(images);
    // Only payload bytes are counted: 40 images of 1 MiB count as 40 MiB.
    state.SetBytesProcessed(images * state.range(0));
}
// The reported time and the images/s rate use wall time.
BENCHMARK(BM_ProgramFourBoards)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return busBenchmarkMain(argc, argv);
}
