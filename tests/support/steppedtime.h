#pragma once

#include "programtime.h"

// The program's steady time stands still while this lives, and moves only
// by step(), which fires the timers that come due on the way (the lookup
// deadline, the windows' quiet times, the reports' seconds): a test steps
// past them instead of waiting for them.
class SteppedTime
{
public:
    SteppedTime() { ProgramTime::stop(); }
    ~SteppedTime() { ProgramTime::resume(); }
    SteppedTime(const SteppedTime &) = delete;
    SteppedTime &operator=(const SteppedTime &) = delete;

    void step(qint64 ms) { ProgramTime::step(ms); }
};
