/*
 * Provides the shared test handler, which picks its reply from the request text, and a channel
 * name generator that keeps concurrent test processes and repeated servers apart.
 */
#include "ipctestserver.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

void answerTestRequest(std::shared_ptr<ICommRequest> request)
{
    auto body = request->body();
    std::string text(body->begin(), body->end());
    if (text == "empty") {
        request->reply(AString());
    } else if (text == "none") {
        request->reply(nullptr, 0);
    } else if (text.rfind("big:", 0) == 0) {
        ByteArray big;
        big.resize(std::stoul(text.substr(4)));
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<unsigned char>('A' + i % 26);
        request->reply(big);
    } else if (text == "throw") {
        throw std::runtime_error("handler failed");
    } else {
        // For example, "hello" is five bytes and gets "got 5".
        request->reply(AString("got " + std::to_string(request->bodySize())));
    }
}

std::string uniqueChannelName()
{
    static std::atomic<int> counter{0};
    // The process id keeps names apart between test processes, and the atomic counter keeps them
    // apart within one process and across threads.
    return "veltra-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}
