/*
 * Holds the CLI's cache as one JSON object plus the firmware tag, in static members that every
 * method reads or writes under one mutex. load parses the file and takes its "fwtag" as the tag.
 * saveLocked puts the tag back into the object as "fwtag" and then writes the whole object, so the
 * tag in memory overrides the file's member.
 */
#include "cli/clicache.h"

#include "utils/datadir.h"
#include "vlib/afile.h"
#include "vlib/logging.h"

AString CliCache::filePath()
{
    return DataDir::cachePath() + "vtcli.cache";
}

void CliCache::load()
{
    std::lock_guard lock(mutex);
    AString file = filePath();
    try {
        // A missing or empty file, or none that can be read (no regular file at the name, say), reads as
        // "", an empty object.
        const ByteArray text = DataDir::readFile("cache", "vtcli.cache").value_or(ByteArray());
        cache = vtjs::parse(std::string(text.begin(), text.end()));
        tag = noTag;
        if (cache.has("fwtag") && cache["fwtag"].isString()) {
            AString stored = cache["fwtag"].asString();
            // A stored tag of any other length, seven characters say, leaves noTag.
            if (stored.size() == tagLength)
                tag = stored;
        }
    } catch (const std::exception&) {
        logWarning("The CLI cache {} is damaged; it is written anew", file);
        cache = vtjs::value(vtjs::members{});
        tag = noTag;
        // The mutex is already held here, so the locked variant is called; save would lock it a
        // second time.
        saveLocked();
    }
}

void CliCache::save()
{
    std::lock_guard lock(mutex);
    saveLocked();
}

bool CliCache::saveLocked()
{
    bool written = false;
    try {
        // A cache that parsed to something other than an object (an array, say) is replaced by an
        // empty object so "fwtag" can be set in it.
        if (!cache.isObject())
            cache = vtjs::value(vtjs::members{});
        vtjs::object& members = cache.asObject();
        if (vtjs::value* member = members.find("fwtag"))
            *member = vtjs::value(std::string(tag));
        else
            members.emplace_back("fwtag", vtjs::value(std::string(tag)));
        written = DataDir::writeFile("cache", "vtcli.cache", vtjs::stringify(cache));
    } catch (const std::exception&) {
    }
    // The values in memory stay as set; the next save tries again.
    if (!written)
        logWarning("Failed to write the CLI cache {}", filePath());
    return written;
}

AString CliCache::firmwareTag()
{
    std::lock_guard lock(mutex);
    return tag;
}

void CliCache::setFirmwareTag(const AString& value)
{
    std::lock_guard lock(mutex);
    tag = value;
}

bool CliCache::storeFirmwareTag(const AString& value)
{
    std::lock_guard lock(mutex);
    if (tag == value)
        return false;
    tag = value;
    return saveLocked();
}
