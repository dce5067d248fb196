#pragma once

#include <QtGlobal>

// The wall clock that the answers, the Return area and the server's lines
// read: the system's, unless a test has set one of its own, so that a test
// can choose the moment (a second boundary, midnight) instead of waiting
// for it.
namespace WallClock {
using Source = qint64 (*)(); // milliseconds since the epoch, UTC

qint64 nowMs();
void setSource(Source source); // nullptr: the system's again
} // namespace WallClock
