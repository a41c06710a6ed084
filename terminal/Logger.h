// Named log channels. Callers obtain a Logger once by name and keep the pointer for the life of the process:
//     static Logger* log = LogManager::Instance().GetLogger("Terminal");
//     log->Write(LogLevel::Error, "Unable to connect.");
// Logging never throws to its callers. PINs, keys and APDU data are never logged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Orv::Middleware::Terminal {

// Severities handed to the file back end; lower is more severe.
enum LogLevel : int {
    Critical = 2,
    Error = 3,
    Warning = 4,
    Informational = 6,
    Debug = 7,
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& GetName() const { return name_; }
    bool IsLevelEnabled(int level) const noexcept;
    void Write(int level, const std::string& text) noexcept;

private:
    std::string name_;
};

class LogManager {
public:
    static LogManager& Instance();
    Logger* GetLogger(const std::string& name);

private:
    std::recursive_mutex lock_;
    std::map<std::string, std::unique_ptr<Logger>> loggers_;
};

}  // namespace Orv::Middleware::Terminal
