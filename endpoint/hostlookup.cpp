#include "hostlookup.h"

#include "sockaddress.h"

#include <algorithm>
#include <cctype>
#include <thread>

#ifndef _WIN32
#include <netdb.h>
#endif

namespace {

#ifdef _WIN32
// Windows' resolver answers once Winsock is started, which Qt does only
// with its first socket.
void startWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#endif

HostLookupResult lookUp(const std::string &name)
{
    HostLookupResult result;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *found = nullptr;
    const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (error != 0) {
#ifdef _WIN32
        result.failure = ::gai_strerrorA(error); // the Windows build is a UNICODE one
#else
        result.failure = ::gai_strerror(error);
#endif
        // Windows' words end in a blank and a line break.
        while (!result.failure.empty() && std::isspace(static_cast<unsigned char>(result.failure.back())))
            result.failure.pop_back();
        return result;
    }
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        const NetAddress address = fromSockaddr(entry->ai_addr);
        if (address.isValid()
            && std::find_if(result.addresses.begin(), result.addresses.end(),
                            [&](const NetAddress &seen) {
                                return seen.family == address.family && seen.bytes == address.bytes
                                    && seen.scopeId == address.scopeId;
                            })
                == result.addresses.end())
            result.addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    // Datagrams have no connection to fall back on: a name that has both
    // goes to IPv4, where a peer reached by name far more often listens.
    std::stable_partition(result.addresses.begin(), result.addresses.end(),
                          [](const NetAddress &a) { return a.family == NetAddress::IPv4; });
    if (result.addresses.empty())
        result.failure = "no IPv4 or IPv6 address";
    return result;
}

HostLookupStarter &testStarter()
{
    static HostLookupStarter starter;
    return starter;
}

} // namespace

void setHostLookupStarter(HostLookupStarter starter)
{
    testStarter() = std::move(starter);
}

void startHostLookup(std::string name, std::function<void(HostLookupResult)> done)
{
    if (const HostLookupStarter &starter = testStarter()) {
        starter(std::move(name), std::move(done));
        return;
    }
    startSystemHostLookup(std::move(name), std::move(done));
}

void startSystemHostLookup(std::string name, std::function<void(HostLookupResult)> done)
{
#ifdef _WIN32
    startWinsock();
#endif
    std::thread([name = std::move(name), done = std::move(done)] { done(lookUp(name)); }).detach();
}
