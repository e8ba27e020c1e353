#include "utils/hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

AString hostName()
{
    char name[64] = {};
    // One byte short of the buffer, so a name of 64 bytes or more still ends in a zero.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return AString(name);
}

AString localAddress()
{
    AString name = hostName();
    if (name.empty())
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo((name + ".local").c_str(), nullptr, &hints, &found) != 0 || !found)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return AString(text);
}
