/*
 * Dumps named groups of diagnostic callbacks. The registry's map is copied under its lock. Then
 * each chosen group's callbacks are copied under that group's lock and run with no lock held. An
 * empty name selects every group.
 */
#include "vlib/diag.h"

#include "vlib/logging.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Group {
    std::mutex mutex;
    std::vector<std::function<void()>> callbacks;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Group>> groups;
};

Registry registry;

} // namespace

void Diag::add(const std::string&, const std::function<void()>&) {}

void Diag::dump(const std::string& name)
{
    // Restored however the dump ends, a callback that throws included; other threads keep their stamps.
    LogTimestampsOff stampsOff;
    // Because the callbacks run on copies, a callback that logs or takes locks of its own never
    // does so while these mutexes are held.
    std::map<std::string, std::shared_ptr<Group>> groups;
    {
        std::lock_guard lock(registry.mutex);
        groups = registry.groups;
    }
    for (const auto& [groupName, group] : groups) {
        if (!name.empty() && groupName != name)
            continue;
        vlog("debug", "");
        vlog("debug", "Diag group --------------------> {}", groupName);
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(group->mutex);
            callbacks = group->callbacks;
        }
        for (const auto& callback : callbacks)
            if (callback)
                callback();
    }
}
