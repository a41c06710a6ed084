// The process-wide 350 ms timer that polls monitored PC/SC contexts and readers. Only programs that build a
// monitored context ever start it.
#pragma once

#include "terminal/Timer.h"

namespace Orv::Middleware::Terminal::WinSCard {

class RefreshTimer : public Timer {
public:
    static constexpr std::int32_t IntervalMilliseconds = 350;

    // Built and started on the first call; destroyed at process exit, which waits for its loop.
    static RefreshTimer& Instance();

private:
    RefreshTimer();
};

}  // namespace Orv::Middleware::Terminal::WinSCard
