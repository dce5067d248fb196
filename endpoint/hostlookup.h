#pragma once

// A host name looked up by the system's resolver on a thread of its own.
// The thread calls the resolver and nothing of Qt: a lookup may still be
// under way while the program ends.

#include "netaddress.h"

#include <functional>
#include <string>
#include <vector>

struct HostLookupResult {
    std::vector<NetAddress> addresses; // IPv4 first, then IPv6; empty when it failed
    std::string failure;               // the resolver's words, when it failed
};

// Starts the lookup of `name` (ASCII, as the resolver takes it) on a new
// detached thread, which calls `done` with the result when the resolver
// answers. Nothing waits for the thread. Throws std::system_error when no
// thread can be made.
void startHostLookup(std::string name, std::function<void(HostLookupResult)> done);

// What startHostLookup does in a test: a resolver of the test's, which
// answers, fails or hangs when the test says, on the thread that owns the
// endpoint or on another. Empty: the system's resolver again.
using HostLookupStarter = std::function<void(std::string name, std::function<void(HostLookupResult)> done)>;
void setHostLookupStarter(HostLookupStarter starter);
// The system's resolver, as startHostLookup starts it where no test has set
// one of its own (for a test that watches its lookups).
void startSystemHostLookup(std::string name, std::function<void(HostLookupResult)> done);
