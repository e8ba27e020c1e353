// Firmware: the store of FPGA configuration images in the firmware folder, keyed by tag (the SHA-1
// of the image file), the choice of an image for an algorithm, and the listeners told when an image
// changes state.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vlib/astring.h"
#include "vlib/thread/guardedthread.h"
#include "vlib/web.h"

// The state of an image as listeners are told it.
enum class FwStatus : int32_t
{
    Verified = 1, // present, header matches its name
    Failed = 2,   // present, failed that check
    Download = 3, // to be downloaded
};

// Listener for image events, called on the thread that settles an image's state.
class IFirmwareListener
{
public:
    virtual ~IFirmwareListener() {}
    // The image file settled in status; no store lock is held during the call.
    virtual void onFirmwareStatus(const AString& file, FwStatus status) = 0;
};

// A file the catalogue announces for an image: the address it is fetched from and its size.
struct AnnouncedFile
{
    AString url;
    uint32_t size = 0;
    bool operator==(const AnnouncedFile&) const = default;
};

// One image the store knows.
struct ImageRecord
{
    char file[32] = {};    // the id followed by ".img", zero-terminated
    uint64_t expected = 0; // expected hash rate of a board running it, hashes per second; 0 unknown
    FwStatus status = FwStatus::Failed;
    uint32_t size = 0;      // bytes announced by the catalogue; 0 for records made by a scan
    uint32_t progress = 0;  // download progress in hundredths of a percent
    bool announced = false; // the catalogue lists it, so a lost file is to be downloaded again
    bool damaged = false;   // its payload failed the full check; stays Failed while the tag is the same
    // The file whose bytes were refused (not the tag's image); none when its url is empty. The record
    // stays Failed while the catalogue announces that same file.
    AnnouncedFile refused;
};

struct CatalogueEntry;
class IDevice;

// How slowly an image download may go: after the grace, its average rate must stay above the floor
// (half a lower "download_limit"), else it ends; a server that drips bytes cannot hold the thread.
struct DownloadPace
{
    int64_t graceMs = 60000;
    uint64_t minBytesPerSec = 8192;
};

using FirmwareCallback = std::function<void(const AString& file, FwStatus status)>;

class Firmware
{
public:
    // Re-indexes the firmware folder (one level) and applies the expected rates of the catalogue
    // snapshot. A verified record whose file is gone or changed leaves the Verified state.
    static void scan();
    // Header check of one file of the firmware folder: the name is an image file name and the
    // file's first 16 bytes equal its id in upper case.
    static bool verify(const AString& file);
    // The verified image for the algorithm: that version word, or the highest for 0 (the first
    // in tag order among equals); empty, with an error line, when none.
    static AString getFirmware(const AString& algo, uint16_t version);
    // getFirmware without the error line, for callers that report a missing image themselves.
    static AString findFirmware(const AString& algo, uint16_t version);
    // Number of records with that status.
    static int count(FwStatus status);
    // A verified image exists for the algorithm ("keccakc" counts as "keccak").
    static bool hasImageFor(const AString& algo);
    // Largest expected rate of the algorithm's verified images; the nominal board rate when they
    // have none; 0 without a verified image.
    static uint64_t maxExpected(const AString& algo);
    // Algorithm name of an image name (16 or 20 characters), "Utility" for an unknown id, else "".
    static AString algoOfImage(const AString& file);
    // The board reads back in slot 0 the algorithm id the image name starts with: it holds that
    // image, whether the algorithm table knows the id or not (a utility image).
    static bool isHeldBy(const IDevice& board, const AString& file);
    // Version text of an image name: characters 4-5, ".", characters 6-7.
    static AString versionOfImage(const AString& file);
    // Version word (major * 256 + minor) of an image name; 0 for names shorter than 8 characters.
    static uint16_t versionWordOfImage(const AString& file);
    // The two bytes of that word into major and minor (both 0 for names shorter than 8 characters);
    // nothing is written when either is missing.
    static void versionPartsOfImage(const AString& file, uint8_t* major, uint8_t* minor);
    // Character 2, or 3, of an image name read as one hex digit; 0 when it is none.
    static int digit2OfImage(const AString& file);
    static int digit3OfImage(const AString& file);
    // The image file exists in the firmware folder (".img" appended unless present); false for
    // any text that is not an image file name.
    static bool imageExists(const AString& id);

    // The record under a tag, if any (a copy).
    static std::optional<ImageRecord> record(const AString& tag);
    // The programmer found this file unusable: the record of the tag turns Failed and stays so until
    // the file's content (and so its tag) changes; nothing when the record names another file (the
    // same bytes under another name may be good).
    static void markDamaged(const AString& tag, const AString& file);

    // Appends the listener; it stays until shutdown.
    static void addListener(const std::shared_ptr<IFirmwareListener>& listener);
    // Removes the first registration of this listener object.
    static void removeListener(const std::shared_ptr<IFirmwareListener>& listener);
    // Appends a callable told after the listeners; an empty one is ignored when notified.
    static void addCallback(const FirmwareCallback& callback);
    // Removes the first callback holding the same plain function as the given one.
    static void removeCallback(const FirmwareCallback& callback);
    // Tells every listener, then every callback, in registration order, with no lock held.
    static void notify(const AString& file, FwStatus status);
    // Drops the listeners (callbacks stay), ends a download in progress and empties the store.
    static void shutdown();
    // {"result":true,"error":null,"response":[...]}: present images first, then those to download.
    static AString toJson();

    // Where the catalogue's tag is kept between runs (the application's CLI cache); until set, it
    // is kept in memory.
    static void setTagStore(std::function<AString()> load, std::function<void(const AString&)> save);
    // The catalogue tag kept by the tag store.
    static AString storedTag();
    // Hands tag to the tag store, which keeps it across runs once set.
    static void storeTag(const AString& tag);

    // The catalogue changed, or an image transfer of the last pass failed: a pass is to run again.
    static inline std::atomic<bool> updatePending{false};

    // Addresses of the catalogue tag and of the catalogue; set at start-up before any request.
    static inline AString tagUrl;
    static inline AString catalogueUrl;
    // Image files are fetched from the origin (scheme://host[:port]) of url: the application hands
    // over its software endpoint, which lies on the maker's download server.
    static void setDownloadBase(const AString& url);
    // The origin image files are fetched from; empty until set.
    static AString downloadBase();
    // 0 idle, 1 fetching the catalogue, 2 downloading images; a pass starts only from 0.
    static inline std::atomic<int> downloadState{0};

    // The tag check: fetches the catalogue's tag and, when it changed, stores it and sets
    // updatePending. Unless force, nothing while downloads are disabled.
    // stop ends the request at once (the caller is stopping).
    static void checkUpdates(bool force, const web::Stop& stop = {});
    // Starts a catalogue pass on the "firmware" thread unless one runs (or, unless force, downloads
    // are disabled); the store is scanned first, on the calling thread.
    static void downloadUpdates(bool force);
    // downloadUpdates(false), then waits until a verified image exists, the pass ended or the
    // application quits.
    static void downloadUpdatesAndWait();
    // Downloads the image of the record with this tag from url and checks it (header, payload and
    // the file's SHA-1 against the tag) before it replaces the file in the firmware folder.
    static bool download(const AString& url, const AString& tag);

    // Set before a pass starts (tests shorten it).
    static inline DownloadPace downloadPace;

    // The state of one image download, handed to the write callback.
    struct DownloadContext
    {
        FILE* file = nullptr;
        uint64_t written = 0;
        AString tag;
        AString displayName;
        uint64_t limit = 0; // more bytes than this end the transfer
    };
    // Write callback of a download: appends to the file, refusing bytes past the limit, and shows
    // the progress. Without a context the data is discarded.
    static size_t onDownloadData(char* data, size_t size, size_t count, DownloadContext* context);

private:
    enum class Fetch
    {
        Done,
        TransferFailed, // worth another try: the record stays to be downloaded
        Refused,        // the bytes arrived but are not the announced image
    };
    // Applies the expected rates of "firmware.cache" and marks an update when its tag is not the stored one.
    static void readSnapshot();
    // Body of the "firmware" thread: one catalogue pass; the state ends idle however the pass ends.
    static void downloadThread();
    // Fetches and applies the catalogue, then downloads each image to be downloaded, no lock held across one.
    static void catalogueAndDownloads();
    // Reads a fetched catalogue into the store element by element and writes the snapshot only once it
    // was read completely; false when it was not.
    static bool applyCatalogue(const AString& text);
    // Applies one announced image to the store; the record's file when it is now to be downloaded, else "".
    // A record whose bytes were refused from the very file announced stays Failed.
    static AString announce(const CatalogueEntry& e);
    // Downloads one image into a temporary file and moves it into place only once it checked.
    static Fetch fetchImage(const AString& url, const AString& tag);
    // "--nodownload" on the command line or "nodownload" in the configuration.
    static bool downloadsDisabled();
    // The download base followed by the catalogue's path; empty while either is missing.
    static AString downloadFilesBase();
    // Ends a running pass (its transfer is aborted) and waits for the thread; nothing on that thread.
    static void stopDownloads();
    // findFirmware with imagesMutex already held.
    static AString findLocked(const AString& algo, uint16_t version);
    // hasImageFor with imagesMutex already held.
    static bool hasImageLocked(const AString& algo);

    static inline std::mutex imagesMutex;
    static inline std::map<AString, ImageRecord> images; // by tag
    // Downloads settled so far, under imagesMutex: a scan that hashed the folder while one settled
    // does not judge the settled image by its older listing.
    static inline uint64_t downloadsSettled = 0;

    static inline std::mutex listenersMutex;
    static inline std::vector<std::shared_ptr<IFirmwareListener>> listeners;
    static inline std::mutex callbacksMutex;
    static inline std::vector<FirmwareCallback> callbacks;

    // The catalogue pass is being stopped: its requests end at once.
    static bool stopping() { return worker.stopRequested(); }
    static inline std::mutex baseMutex;
    static inline AString base;      // origin of the download server
    static inline AString filesPath; // the catalogue's path of the image files

    static inline std::mutex tagMutex;
    static inline AString memoryTag;
    static inline std::function<AString()> loadTag;
    static inline std::function<void(const AString&)> saveTag;
    // The "firmware" thread, its transfer aborted and the thread joined at the latest when the program
    // ends; declared after what the thread uses, so it goes first.
    static inline GuardedThread worker;
};
