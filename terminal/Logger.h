// Named log channels configured from log.cfg. Callers obtain a Logger once by name and keep the pointer for
// the life of the process:
//     static Logger* log = LogManager::Instance().GetLogger("Terminal");
//     log->Write(LogLevel::Error, "Unable to connect.");
// Logging never throws to its callers. PINs, keys and APDU data are never logged.
//
// log.cfg is looked up as "<Program Files>/ORV/Vestrima Middleware/log.cfg", else as the module's own path
// with
// ".cfg" appended. [Log] holds IsEnabled, LogLevel, IsFileRollingEnabled, FileRollCount, FileRollMaxSize
// (KB), IsMonitoringEnabled and MonitoringInterval (ms); [LogBackends] holds a file path per logger name and
// DEFAULT. Without a path a logger writes "<name>Log.txt" in "<Local AppData>/ORV/Vestrima Middleware". Each
// line is "[P.<thread id>, dd.mm.yyyy HH:MM:SS.mmm; <severity word>]: <logger name> : <message>" and CR LF.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "terminal/Connection.h"

class INIReader;

namespace Orv::Middleware::Terminal {

struct FileInfo;
class LogFileList;
class Timer;

// Severities handed to the file back end; lower is more severe.
enum LogLevel : int {
    Critical = 2,
    Error = 3,
    Warning = 4,
    Informational = 6,
    Debug = 7,
};

// Where logging finds its configuration and its default files. The process uses the platform's folders and
// its own module path; tests point them elsewhere.
struct LogLocations {
    std::function<std::optional<std::string>()> programFilesFolder;
    std::function<std::optional<std::string>()> localAppDataFolder;
    std::function<std::string()> modulePath;

    static LogLocations ForProcess();
};

// Highest number of rolled files kept beside the current one, whatever FileRollCount says.
inline constexpr int kMaxFileRollCount = 999;

class Logger {
public:
    // Loggers are made by a LogManager, which configures them and owns the list of their files.
    Logger(std::string name, LogFileList& files);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& GetName() const { return name_; }

    // True when the configured level lets messages of `level` through (to skip building costly messages).
    bool IsLevelEnabled(int level) const noexcept;

    // Writes one line when the logger is enabled, its file is open and the level passes.
    void Write(int level, const std::string& text) noexcept;

    // Takes the settings for this logger from a parsed log.cfg and opens its file when enabled. Never throws:
    // a failure leaves the logger disabled.
    void Configure(const INIReader& reader, const LogLocations& locations) noexcept;

    // The configured path with the decimal index before the extension ("TerminalLog2.txt"); index 0 is the
    // path.
    std::string GetRollFileName(int index) const;

    std::string GetPath() const;
    int GetLevel() const noexcept { return level_.load(); }
    bool IsEnabled() const noexcept { return enabled_.load(); }

private:
    void Open();
    void Roll(FileInfo& file) noexcept;
    void RenameRolledFiles(const std::string& path) const;

    const std::string name_;
    LogFileList& files_;

    // Guards the settings below and the choice of file record; held while writing, so a configuration never
    // swaps the file from under a write. Lock order: this lock, the file list's, a file record's.
    mutable std::mutex lock_;
    std::atomic<bool> enabled_{false};
    std::atomic<int> level_{0};
    std::string path_;
    bool rollingEnabled_ = false;
    int rollCount_ = 0;
    std::uint64_t maxSize_ = 0;
    std::shared_ptr<FileInfo> file_;
};

class LogManager {
public:
    // The process's manager, made on first use and destroyed at exit.
    static LogManager& Instance();

    // A manager of its own (the process has one; tests make more). Reads log.cfg once.
    explicit LogManager(LogLocations locations = LogLocations::ForProcess());
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    // The logger of that name, made and configured on first use; the pointer stays valid for the manager's
    // life.
    Logger* GetLogger(const std::string& name);

    // Configures the logger from the last log.cfg read and writes its "initialized" line. Throws
    // TerminalException
    // (-4, "Logger is required") for a null logger.
    void Register(Logger* logger);

    // Finds log.cfg and, when it changed since the last read, reads it and configures every logger again.
    // When the file first asks for monitoring, starts a timer that repeats this every MonitoringInterval ms.
    // Never throws.
    void Reload() noexcept;

    std::string GetConfigurationPath() const;
    bool IsMonitoringEnabled() const;
    // The interval of the checks: MonitoringInterval, or 3000 when that is 0 or less.
    std::int32_t GetMonitoringInterval() const;
    // The open log files, for diagnostics.
    std::size_t GetFileCount() const;

private:
    void ReloadLocked();

    const LogLocations locations_;
    mutable std::recursive_mutex lock_;  // guards everything below and every reload
    std::unique_ptr<LogFileList> files_;
    std::map<std::string, std::unique_ptr<Logger>> loggers_;
    std::unique_ptr<INIReader> reader_;
    std::string configurationPath_;
    std::string lastReadPath_;
    std::int64_t lastModification_ = 0;  // nanoseconds, so that two changes within one second are both seen
    bool monitoringEnabled_ = false;
    std::int32_t monitoringInterval_ = 3000;
    std::unique_ptr<Timer> timer_;
    Connection tickConnection_;
};

}  // namespace Orv::Middleware::Terminal
