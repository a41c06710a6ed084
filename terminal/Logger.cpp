#include "terminal/Logger.h"

namespace Orv::Middleware::Terminal {

bool Logger::IsLevelEnabled(int) const noexcept { return false; }

void Logger::Write(int, const std::string&) noexcept {}

LogManager& LogManager::Instance() {
    static LogManager manager;
    return manager;
}

Logger* LogManager::GetLogger(const std::string& name) {
    std::lock_guard guard(lock_);
    auto& slot = loggers_[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    return slot.get();
}

}  // namespace Orv::Middleware::Terminal
