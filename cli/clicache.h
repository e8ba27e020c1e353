// CliCache: the small JSON file "vtcli.cache" in the cache folder that keeps the firmware catalogue tag
// ("fwtag") seen last across runs.
#pragma once

#include <mutex>

#include "vlib/astring.h"
#include "vlib/json/vtjs.h"

class CliCache
{
public:
    // The tag of a catalogue never seen.
    static constexpr const char* noTag = "00000000";
    static constexpr size_t tagLength = 8;

    // Reads the file of the cache folder; a missing file leaves the defaults, a damaged one is rewritten
    // with the default tag (with a warning). Main thread, before other threads start.
    static void load();
    // Writes the cache object with the current tag as a whole (temporary file and rename); a failure
    // is logged as a warning and leaves the values in memory as set.
    static void save();

    // The current tag ("00000000" until one was loaded or stored).
    static AString firmwareTag();
    // Sets the tag without saving.
    static void setFirmwareTag(const AString& tag);
    // Stores tag and saves the file when it differs from the current one; true when it was saved. The check
    // and the save happen under one lock, so two threads storing at once write the file once each in turn.
    static bool storeFirmwareTag(const AString& tag);

    // The cache folder's "vtcli.cache".
    static AString filePath();

private:
    // save with the mutex already held; false when the file was not written.
    static bool saveLocked();

    static inline std::mutex mutex; // guards every member below, and the file
    static inline vtjs::value cache = vtjs::value(vtjs::members{});
    static inline AString tag = noTag;
};
