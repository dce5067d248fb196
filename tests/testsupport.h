#pragma once

// Small checks that the endpoint, window and two-host tests share.

#include "endpointerror.h"

#include <QString>

#include <functional>

// The number of the EndpointError that the operation throws, 0 if none.
int errorOf(const std::function<void()> &operation);
// The same, for an error that must come from the system (an errno value).
int systemErrorOf(const std::function<void()> &operation);

#include "bufferlimit.h"
