#include "devices/firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>

#include "devices/fwcatalogue.h"
#include "devices/idevice.h"
#include "devices/imagefile.h"
#include "utils/algotable.h"
#include "utils/datadir.h"
#include "utils/filehash.h"
#include "vlib/afile.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"

namespace fs = std::filesystem;

namespace {

// The value of up to two (or digits) leading hex digits of text at pos; 0 when there are none.
int hexPair(const AString& text, size_t pos, size_t digits = 2)
{
    int value = 0;
    for (size_t i = pos;
         i < pos + digits && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i)
        value = value * 16 + (std::isdigit(static_cast<unsigned char>(text[i]))
                                  ? text[i] - '0'
                                  : std::tolower(text[i]) - 'a' + 10);
    return value;
}

// The algorithm id an image name starts with.
int idOfImage(const AString& file)
{
    return hexPair(file, 0);
}

// What a scan learnt of one file of the firmware folder: its tag holds while the file keeps its
// inode, size and modification time (a download replaces a file by renaming a new one over it).
struct HashedFile
{
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    AString tag;
    bool sameFile(const struct stat& st) const
    {
        return inode == st.st_ino && size == st.st_size && modified.tv_sec == st.st_mtim.tv_sec &&
               modified.tv_nsec == st.st_mtim.tv_nsec;
    }
};
std::mutex scanMutex;                      // one scan at a time; guards hashedFiles
std::map<AString, HashedFile> hashedFiles; // by file name, as the last scan found them

// The tag of a file of the firmware folder, hashed only when it changed since the last scan; "" when
// it cannot be read. Called with scanMutex held; the answer is remembered in seen.
// The tag of the image name of the firmware folder, opened and judged there (DataDir::openFile); a file
// hashed before and unchanged since keeps its tag. "" when it is not used.
AString tagOfFile(const AString& name, std::map<AString, HashedFile>& seen)
{
    const int fd = DataDir::openFile("firmware", name, O_RDONLY);
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return {};
    }
    auto known = hashedFiles.find(name);
    AString tag;
    if (known != hashedFiles.end() && known->second.sameFile(st))
        tag = known->second.tag;
    else
        tag = sha1Hex(fd);
    ::close(fd);
    if (!tag.empty())
        seen[name] = HashedFile{st.st_ino, st.st_size, st.st_mtim, tag};
    return tag;
}

void setFile(ImageRecord& r, const AString& name)
{
    std::memset(r.file, 0, sizeof r.file);
    std::memcpy(r.file, name.data(), std::min(name.size(), sizeof r.file - 1));
}

} // namespace

bool Firmware::verify(const AString& file)
{
    if (imagePath(file).empty())
        return false;
    // Opened in the firmware folder and judged by what was opened: an image another user may change is
    // never verified.
    const int fd = DataDir::openFile("firmware", file, O_RDONLY);
    if (fd < 0)
        return false;
    const std::optional<ByteArray> head = readOpenFile(fd, IMAGE_ID_SIZE);
    ::close(fd);
    if (!head || head->size() < size_t(IMAGE_ID_SIZE))
        return false;
    for (int i = 0; i < IMAGE_ID_SIZE; ++i)
        if (char((*head)[i]) != std::toupper(static_cast<unsigned char>(file[i])))
            return false;
    return true;
}

void Firmware::scan()
{
    std::lock_guard scanning(scanMutex);
    uint64_t settledBefore;
    {
        std::lock_guard lock(imagesMutex);
        settledBefore = downloadsSettled;
    }
    // Hash the files without the store's lock: readers must not wait for the disk.
    std::vector<std::tuple<AString, AString, FwStatus>> found; // tag, file, status
    std::map<AString, HashedFile> hashed;
    // Every name is tried: what stands at an image's name instead of a file is said (once) by its open.
    for (const AString& name : namesIn(DataDir::folderOf("firmware").fd)) {
        if (name.size() > 20 || !isKnownAlgo(idOfImage(name)))
            continue;
        AString tag = tagOfFile(name, hashed);
        if (!tag.empty())
            found.emplace_back(tag, name, verify(name) ? FwStatus::Verified : FwStatus::Failed);
    }
    hashedFiles.swap(hashed);
    {
        std::lock_guard lock(imagesMutex);
        std::map<AString, ImageRecord> seen;
        for (auto& [tag, name, status] : found) {
            ImageRecord r;
            auto old = images.find(tag);
            if (old != images.end()) {
                r.expected = old->second.expected;
                r.announced = old->second.announced;
                r.damaged = old->second.damaged;
                r.refused = old->second.refused;
            }
            setFile(r, name);
            r.status = r.damaged ? FwStatus::Failed : status;
            seen[tag] = r;
        }
        // A verified image whose file is gone or now holds other bytes is no longer usable. An image
        // downloaded while the folder was hashed is missing from this listing: the next scan judges it.
        for (auto& [tag, r] : images)
            if (!seen.count(tag) && r.status == FwStatus::Verified && downloadsSettled == settledBefore)
                r.status = r.announced ? FwStatus::Download : FwStatus::Failed;
        for (auto& [tag, r] : seen)
            images[tag] = r;
    }
    readSnapshot();
}

void Firmware::readSnapshot()
{
    const std::optional<ByteArray> text = DataDir::readFile("cache", "firmware.cache");
    if (!text)
        return;
    try {
        vtjs::value doc = vtjs::parse(std::string(text->begin(), text->end()));
        vtjs::value list = doc["images"];
        list.asArray();
        if (doc["timestamp"].asStringCopy() != storedTag())
            updatePending = true;
        for (const vtjs::value& element : list.elements()) {
            AString tag = element["tag"].asStringCopy();
            uint64_t rate = expectedRateOf(element);
            std::lock_guard lock(imagesMutex);
            auto it = images.find(tag);
            if (it != images.end())
                it->second.expected = rate;
        }
    } catch (const std::exception&) {
        // A broken snapshot only means no expected rates until the next catalogue.
    }
}

AString Firmware::findLocked(const AString& algo, uint16_t version)
{
    int id = algoId(algo.c_str()) & 0xFF;
    AString best;
    int bestWord = -1;
    for (const auto& [tag, r] : images) {
        if (r.status != FwStatus::Verified || idOfImage(r.file) != id)
            continue;
        int word = versionWordOfImage(r.file);
        if (version != 0 && word == version)
            return r.file;
        if (version == 0 && word > bestWord) {
            best = r.file;
            bestWord = word;
        }
    }
    return best;
}

AString Firmware::findFirmware(const AString& algo, uint16_t version)
{
    std::lock_guard lock(imagesMutex);
    return findLocked(algo, version);
}

AString Firmware::getFirmware(const AString& algo, uint16_t version)
{
    AString file = findFirmware(algo, version);
    if (file.empty() && version != 0)
        vlogUtils("error", "Firmware::getFirmware - cant find firmware for {} v{}", algo, version);
    else if (file.empty())
        vlogUtils("error", "Firmware::getFirmware - cant find firmware for {}", algo);
    return file;
}

int Firmware::count(FwStatus status)
{
    std::lock_guard lock(imagesMutex);
    return int(std::count_if(images.begin(), images.end(),
                             [&](const auto& e) { return e.second.status == status; }));
}

bool Firmware::hasImageLocked(const AString& algo)
{
    AString name = algo == "keccakc" ? AString("keccak") : algo;
    for (const auto& [tag, r] : images) {
        const char* own = algoName(idOfImage(r.file));
        if (r.status == FwStatus::Verified && own && name == own)
            return true;
    }
    return false;
}

bool Firmware::hasImageFor(const AString& algo)
{
    std::lock_guard lock(imagesMutex);
    return hasImageLocked(algo);
}

uint64_t Firmware::maxExpected(const AString& algo)
{
    AString lower = algo;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    std::lock_guard lock(imagesMutex);
    uint64_t best = 0;
    for (const auto& [tag, r] : images)
        if (r.status == FwStatus::Verified && algoOfImage(r.file) == lower)
            best = std::max(best, r.expected);
    if (best == 0 && hasImageLocked(algo))
        return algoRateByName(algo);
    return best;
}

AString Firmware::algoOfImage(const AString& file)
{
    if (file.size() != 16 && file.size() != 20)
        return "";
    const char* name = algoName(hexPair(file, 0));
    return name ? AString(name) : AString("Utility");
}

bool Firmware::isHeldBy(const IDevice& board, const AString& file)
{
    // By id, not by name: a utility image has no name in the table, and "keccak" and "keccakc"
    // share one id and one image.
    return board.algoCount() != 0 && board.slotAlgoId(0) == idOfImage(file);
}

AString Firmware::versionOfImage(const AString& file)
{
    auto part = [&](size_t pos) { return pos < file.size() ? AString(file.substr(pos, 2)) : AString(); };
    return part(4) + "." + part(6);
}

uint16_t Firmware::versionWordOfImage(const AString& file)
{
    if (file.size() < 8)
        return 0;
    return uint16_t(hexPair(file, 4) << 8 | hexPair(file, 6));
}

void Firmware::versionPartsOfImage(const AString& file, uint8_t* major, uint8_t* minor)
{
    if (!major || !minor)
        return;
    uint16_t word = versionWordOfImage(file);
    *major = uint8_t(word >> 8);
    *minor = uint8_t(word);
}

int Firmware::digit2OfImage(const AString& file)
{
    return hexPair(file, 2, 1);
}

int Firmware::digit3OfImage(const AString& file)
{
    return hexPair(file, 3, 1);
}

bool Firmware::imageExists(const AString& id)
{
    AString path = imagePath(id.ends_with(".img") ? id : AString(id + ".img"));
    return !path.empty() && AFile::exists(path);
}

std::optional<ImageRecord> Firmware::record(const AString& tag)
{
    std::lock_guard lock(imagesMutex);
    auto it = images.find(tag);
    if (it == images.end())
        return std::nullopt;
    return it->second;
}

void Firmware::markDamaged(const AString& tag, const AString& file)
{
    std::lock_guard lock(imagesMutex);
    auto it = images.find(tag);
    if (it != images.end() && file == it->second.file) {
        it->second.damaged = true;
        it->second.status = FwStatus::Failed;
    }
}

void Firmware::addListener(const std::shared_ptr<IFirmwareListener>& listener)
{
    std::lock_guard lock(listenersMutex);
    listeners.push_back(listener);
}

void Firmware::removeListener(const std::shared_ptr<IFirmwareListener>& listener)
{
    std::lock_guard lock(listenersMutex);
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it != listeners.end())
        listeners.erase(it);
}

void Firmware::addCallback(const FirmwareCallback& callback)
{
    std::lock_guard lock(callbacksMutex);
    callbacks.push_back(callback);
}

void Firmware::removeCallback(const FirmwareCallback& callback)
{
    using Plain = void (*)(const AString&, FwStatus);
    const Plain* target = callback.target<Plain>();
    std::lock_guard lock(callbacksMutex);
    auto it = std::find_if(callbacks.begin(), callbacks.end(), [&](const FirmwareCallback& c) {
        const Plain* held = c.target<Plain>();
        // Callables that hold no plain function cannot be told apart: any of them matches another.
        return target ? held && *held == *target : !held;
    });
    if (it != callbacks.end())
        callbacks.erase(it);
}

void Firmware::notify(const AString& file, FwStatus status)
{
    std::vector<std::shared_ptr<IFirmwareListener>> listenersNow;
    std::vector<FirmwareCallback> callbacksNow;
    {
        std::lock_guard lock(listenersMutex);
        listenersNow = listeners;
    }
    {
        std::lock_guard lock(callbacksMutex);
        callbacksNow = callbacks;
    }
    for (const auto& l : listenersNow)
        l->onFirmwareStatus(file, status);
    for (const auto& c : callbacksNow)
        if (c)
            c(file, status);
}

void Firmware::shutdown()
{
    stopDownloads();
    {
        std::lock_guard lock(listenersMutex);
        listeners.clear();
    }
    std::lock_guard lock(imagesMutex);
    images.clear();
}

AString Firmware::toJson()
{
    std::vector<vtjs::value> present, pending;
    std::lock_guard lock(imagesMutex);
    for (const auto& [tag, r] : images) {
        bool download = r.status == FwStatus::Download;
        uint64_t size = r.size;
        if (!download && size == 0) {
            std::error_code ec;
            uintmax_t onDisk = fs::file_size((DataDir::firmwarePath() + r.file).c_str(), ec);
            size = ec ? 0 : uint64_t(onDisk);
        }
        vtjs::members m{{"tag", tag},
                        {"file", AString(r.file)},
                        {"size", size},
                        {"algo", algoOfImage(r.file)},
                        {"hashrate", r.expected},
                        {"version", versionOfImage(r.file)},
                        {"status", int32_t(r.status)},
                        {"progress", r.progress}};
        (download ? pending : present).emplace_back(m);
    }
    present.insert(present.end(), pending.begin(), pending.end());
    vtjs::members reply{{"result", true}, {"error", nullptr}, {"response", present}};
    return vtjs::stringify(vtjs::value(reply), 0);
}

void Firmware::setTagStore(std::function<AString()> load, std::function<void(const AString&)> save)
{
    std::lock_guard lock(tagMutex);
    loadTag = std::move(load);
    saveTag = std::move(save);
}

AString Firmware::storedTag()
{
    std::lock_guard lock(tagMutex);
    return loadTag ? loadTag() : memoryTag;
}

void Firmware::storeTag(const AString& tag)
{
    std::lock_guard lock(tagMutex);
    if (saveTag)
        saveTag(tag);
    else
        memoryTag = tag;
}
