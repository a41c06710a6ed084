// The process-wide refresh timer.
#include "terminal/winscard/RefreshTimer.h"

#include "terminal/Logger.h"

namespace Orv::Middleware::Terminal::WinSCard {

RefreshTimer::RefreshTimer() : Timer(IntervalMilliseconds) {
    // Built first, the log manager is destroyed after this timer at process exit: a refresh still running
    // then may write to the log.
    LogManager::Instance();
    Start();
}

RefreshTimer& RefreshTimer::Instance() {
    static RefreshTimer timer;
    return timer;
}

}  // namespace Orv::Middleware::Terminal::WinSCard
