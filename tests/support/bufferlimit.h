#pragma once

// The system's limit on receive buffers, as the tests and the benchmarks
// that send bursts need to know it.

#include <QString>

// Why a burst of datagrams cannot be held by an endpoint that was granted
// `granted` bytes of receive buffer, when it needs `needed`: the system's
// limit, or empty when the endpoint can hold it or when only a missing
// request would explain the shortfall (then the test must go on and fail).
QString systemBufferLimit(int granted, int needed);
