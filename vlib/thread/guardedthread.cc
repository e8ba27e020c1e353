#include "vlib/thread/guardedthread.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "vlib/logging.h"

namespace {

// The text of the exception being handled.
const char* currentWhat()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

std::thread guardedThread(const char* name, std::function<void()> body, std::function<void()> onFailure)
{
    auto top = [name, body = std::move(body), onFailure = std::move(onFailure)] {
        pthread_setname_np(pthread_self(), name);
        try {
            body();
            return;
        } catch (...) {
            logError("Thread {} ended: {}", name, currentWhat());
        }
        if (!onFailure)
            return;
        try {
            onFailure();
        } catch (...) {
            logError("Thread {} could not clean up: {}", name, currentWhat());
        }
    };
    try {
        return std::thread(std::move(top));
    } catch (const std::system_error& e) {
        logError("Thread {} could not be started: {}", name, e.what());
        return {};
    }
}
