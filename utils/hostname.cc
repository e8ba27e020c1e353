#include "utils/hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

AString hostName()
{
    // Room for the longest name the system allows and its zero: glibc fails rather than cut a name
    // that does not fit.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0)
        return {};
    name[HOST_NAME_MAX] = 0;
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
