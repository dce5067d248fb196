#pragma once

// Small checks that the endpoint, window and two-host tests share.

#include "endpointerror.h"

#include <QString>

#include <functional>

// The number of the EndpointError that the operation throws, 0 if none.
int errorOf(const std::function<void()> &operation);
// The same, for an error that must come from the system (an errno value).
int systemErrorOf(const std::function<void()> &operation);

// Why a burst of datagrams cannot be held by an endpoint that was granted
// `granted` bytes of receive buffer, when it needs `needed`: the system's
// limit, or empty when the endpoint can hold it or when only a missing
// request would explain the shortfall (then the test must go on and fail).
QString systemBufferLimit(int granted, int needed);
