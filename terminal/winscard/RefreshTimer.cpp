// The process-wide refresh timer.
#include "terminal/winscard/RefreshTimer.h"

namespace Orv::Middleware::Terminal::WinSCard {

RefreshTimer::RefreshTimer() : Timer(IntervalMilliseconds) { Start(); }

RefreshTimer& RefreshTimer::Instance() {
    static RefreshTimer timer;
    return timer;
}

}  // namespace Orv::Middleware::Terminal::WinSCard
