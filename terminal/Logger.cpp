/*
 * Turns a configuration file into running loggers and appends their lines to log files. LogManager
 * finds and parses the file, creates loggers on demand and hands each one the parsed reader
 * through Register. Configure then chooses path, level and rolling limits and attaches the logger
 * to a shared file record. Write filters by level, appends under the logger's and the file's
 * locks, and rolls the file once it has grown past the limit. With monitoring on, a timer calls
 * Reload, which goes on only when the configuration's path or modification time has changed.
 */
#include "terminal/Logger.h"

#include <INIReader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "platform/ShellFolders.h"
#include "terminal/FileSystem.h"
#include "terminal/LogFile.h"
#include "terminal/TerminalException.h"
#include "terminal/Timer.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr char kProductFolder[] = "/ORV/Vestrima Middleware";
constexpr std::int32_t kDefaultMonitoringInterval = 3000;
constexpr long kDefaultRollMaxSizeKb = 1024;

// Level names of log.cfg, compared exactly.
std::optional<int> ParseLevel(const std::string& text) {
    if (text == "DEBUG") return Debug;
    if (text == "INFO") return Informational;
    if (text == "WARN") return Warning;
    if (text == "ERR") return Error;
    if (text == "CRITICAL") return Critical;
    // For an unknown word Configure keeps the level the logger already has.
    return std::nullopt;
}

// `path` with the decimal index before its extension; index 0 is the path itself.
std::string RollFileName(const std::string& path, int index) {
    // "/var/log/App.txt" with index 2 gives "/var/log/App2.txt", and "/var/log/App" gives
    // "/var/log/App2".
    std::string result = GetDirectory(path) + GetBaseName(path);
    if (index > 0) result += std::to_string(index);
    if (GetFileName(path).find('.') != std::string::npos) result += "." + GetExtension(path);
    return result;
}

// Nanoseconds tell apart two saves within the same second. The result 0 stands for a missing file,
// and ReloadLocked relies on that.
std::int64_t ModificationNanoseconds(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return 0;
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// Makes the missing folders of the path, each readable by its owner only: logs hold card and reader details.
void MakePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // Parents come before children, and a part that already exists is passed over. Any other
        // error ends the walk without a report; opening the log file then fails and reports it.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

LogLocations LogLocations::ForProcess() {
    return {Platform::GetProgramFilesFolder, Platform::GetLocalAppDataFolder, GetModulePath};
}

// ---------------------------------------------------------------------------------------------------------------
// Logger

Logger::Logger(std::string name, LogFileList& files) : name_(std::move(name)), files_(files) {}

Logger::~Logger() {
    // Follows the lock order of LogFileList: the logger's lock first, then the list's inside
    // Release. The last logger on a record closes its file here.
    std::lock_guard guard(lock_);
    files_.Release(file_);
}

bool Logger::IsLevelEnabled(int level) const noexcept {
    const int configured = level_.load();
    // Lower numbers are more severe. With 4 configured, levels 0 to 4 pass and 5 does not; a
    // configured level of 0 turns everything off, level 0 included.
    return configured > 0 && level <= configured;
}

std::string Logger::GetPath() const {
    std::lock_guard guard(lock_);
    return path_;
}

void Logger::Write(int level, const std::string& text) noexcept {
    // These tests take no lock, so a disabled or filtered line costs little. IsLevelEnabled would
    // let a negative level through, hence the separate test.
    if (level < 0 || !enabled_.load() || !IsLevelEnabled(level)) return;
    try {
        std::lock_guard guard(lock_);
        // Configure may have switched the logger off or released its file while this thread waited
        // for the lock, so the state is tested again.
        if (!enabled_.load() || !file_) return;
        const std::string line = name_ + " : " + text;
        FileInfo& file = *file_;
        std::lock_guard fileGuard(file.lock);
        // The handle is null after a roll that could not reopen the file; lines are dropped until
        // a later Open succeeds.
        if (!file.handle) return;
        const std::size_t written = file.handle->WriteLine(level, line);
        if (written == 0) return;
        file.size += written;
        // The size is tested after the write, so a line is never split between two files and a
        // file may exceed the limit by its last line. The limits are this logger's own, though the
        // file and its size may be shared.
        if (rollingEnabled_ && rollCount_ > 0 && file.size > maxSize_) Roll(file);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void Logger::Configure(const INIReader& reader, const LogLocations& locations) noexcept {
    std::lock_guard guard(lock_);
    try {
        // The path comes from the first source that gives one: the logger's own entry, the DEFAULT
        // entry, the local application data folder, then a Logs folder beside the module. In the
        // third case a logger named "Card" writes to "CardLog.txt".
        std::string path = reader.Get("LogBackends", name_, "");
        if (path.empty()) path = reader.Get("LogBackends", "DEFAULT", "");
        if (path.empty() && locations.localAppDataFolder) {
            if (auto appData = locations.localAppDataFolder(); appData && !appData->empty()) {
                const std::string folder = *appData + kProductFolder;
                if (GetPathType(folder) == PathTypeNone) MakePrivateFolders(folder);
                path = folder + "/" + name_ + "Log.txt";
            }
        }
        if (path.empty()) {
            const std::string module = locations.modulePath ? locations.modulePath() : std::string();
            const std::size_t slash = module.rfind('/');
            if (slash == std::string::npos) {
                throw TerminalException(TerminalError::InternalError, "Unexpected file path format.");
            }
            path = module.substr(0, slash + 1) + "Logs/Log.txt";
        }
        path_ = path;

        rollingEnabled_ = reader.GetBoolean("Log", "IsFileRollingEnabled", false);
        // The clamp keeps the value within int for the cast. Zero and negative counts pass through
        // and turn rolling off in Write.
        rollCount_ = static_cast<int>(
            std::clamp(reader.GetInteger("Log", "FileRollCount", 5), long{INT_MIN}, long{kMaxFileRollCount}));
        long maxSizeKb = reader.GetInteger("Log", "FileRollMaxSize", kDefaultRollMaxSizeKb);
        if (maxSizeKb <= 0) maxSizeKb = kDefaultRollMaxSizeKb;
        // The cap is applied in kilobytes before multiplying: at most 4194303 KB, which is
        // 4294966272 bytes and still fits 32 bits. The default of 1024 KB gives 1048576 bytes.
        maxSize_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(maxSizeKb), UINT32_MAX / 1024) * 1024;
        const bool enabled = reader.GetBoolean("Log", "IsEnabled", false);

        int level = level_.load();
        if (auto parsed = ParseLevel(reader.Get("Log", "LogLevel", "INFO"))) level = *parsed;
        // These two loggers stay at Informational even when the file asks for DEBUG, so their
        // debug lines are not written.
        if ((name_ == "Terminal" || name_ == "WinSCard") && level > Informational) level = Informational;
        level_ = level;

        // Writers wait on lock_ meanwhile, so a logger that stays enabled loses no line to the
        // reconfiguration.
        if (enabled) {
            Open();
        } else {
            files_.Release(file_);
        }
        // Set only after Open has returned. If Open throws, the handler below leaves the logger
        // disabled instead.
        enabled_ = enabled;
    } catch (...) {
        enabled_ = false;
    }
}

std::string Logger::GetRollFileName(int index) const { return RollFileName(GetPath(), index); }

// Runs with lock_ held.
void Logger::Open() {
    if (file_ && file_->path == path_) {
        // Reopen in place, so that every logger sharing the record follows; on failure the old file stays
        // open.
        std::unique_ptr<LogFileWriter> writer = LogFileWriter::Open(path_);
        if (!writer) {
            throw TerminalException(TerminalError::InvalidConfiguration,
                                    "Unable to initialize Log token. Check the logging configuration.");
        }
        // Size and handle change together under the file lock, so no writer sees the new file with
        // the old length. Moving the writer in closes the previous descriptor.
        std::lock_guard fileGuard(file_->lock);
        file_->size = writer->GetInitialSize();
        file_->handle = std::move(writer);
        return;
    }
    // A new path: the old record stays with the loggers that still share it.
    files_.Release(file_);
    // Share has already counted this logger as a user, so Add is only for a record created here.
    if ((file_ = files_.Share(path_))) return;
    std::unique_ptr<LogFileWriter> writer = LogFileWriter::Open(path_);
    if (!writer) {
        throw TerminalException(TerminalError::InvalidConfiguration,
                                "Unable to initialize Log token. Check the logging configuration.");
    }
    auto record = std::make_shared<FileInfo>(path_);
    record->size = writer->GetInitialSize();
    record->handle = std::move(writer);
    // Size and handle are filled in before this call, because from here on other loggers can find
    // the record through Share.
    files_.Add(record);
    file_ = std::move(record);
}

// Runs with lock_ and file.lock held. The record keeps its identity, so every logger sharing it follows the
// new file.
void Logger::Roll(FileInfo& file) noexcept {
    try {
        // An open descriptor would follow the renamed file, so it is closed here and the path is
        // opened afresh below.
        file.handle.reset();
        RenameRolledFiles(file.path);
    } catch (...) {
        // A failed rename leaves the current file in place; logging goes on into it.
    }
    try {
        // Runs whether or not the renaming worked. After a failed rename the same file is opened
        // again, and its size starts from its present length rather than 0.
        if (!file.handle) {
            file.handle = LogFileWriter::Open(file.path);
            file.size = file.handle ? file.handle->GetInitialSize() : 0;
        }
    } catch (...) {
    }
}

void Logger::RenameRolledFiles(const std::string& path) const {
    // The oldest file is deleted, then the others move up from the highest index down, so each
    // target name is free by the time it is needed. With rollCount_ 3, Log3.txt goes, Log2.txt
    // becomes Log3.txt, Log1.txt becomes Log2.txt and Log.txt becomes Log1.txt.
    std::remove(RollFileName(path, rollCount_).c_str());
    for (int i = rollCount_ - 1; i >= 0; --i) {
        const std::string from = RollFileName(path, i);
        // Gaps in the numbering are normal until enough rolls have happened, so an absent file is
        // skipped.
        if (access(from.c_str(), R_OK) != 0) continue;
        if (std::rename(from.c_str(), RollFileName(path, i + 1).c_str()) != 0) {
            throw TerminalException(TerminalError::InvalidOperation, "Unable to rename log file.");
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// LogManager

LogManager& LogManager::Instance() {
    static LogManager manager;
    return manager;
}

// The reader starts out as an empty configuration, so loggers can be configured from its defaults
// even if no file can be read. Reload swallows its errors, so a bad configuration does not make
// construction fail.
LogManager::LogManager(LogLocations locations)
    : locations_(std::move(locations)),
      files_(std::make_unique<LogFileList>()),
      reader_(std::make_unique<INIReader>("", 0)) {
    Reload();
}

LogManager::~LogManager() {
    // The timer's loop runs reloads against this manager: end it before anything else goes.
    tickConnection_.Disconnect();
    timer_.reset();
}

Logger* LogManager::GetLogger(const std::string& name) {
    std::lock_guard guard(lock_);
    // The map owns loggers through pointers, so an address handed out stays valid while further
    // loggers are added.
    auto& slot = loggers_[name];
    if (!slot) {
        slot = std::make_unique<Logger>(name, *files_);
        Register(slot.get());
    }
    return slot.get();
}

void LogManager::Register(Logger* logger) {
    if (logger == nullptr) throw TerminalException(TerminalError::InvalidArgument, "Logger is required");
    // GetLogger and ReloadLocked already hold lock_ when they call this, so lock_ must be a mutex
    // that one thread can take repeatedly.
    std::lock_guard guard(lock_);
    logger->Configure(*reader_, locations_);
    logger->Write(Debug, "Log " + logger->GetName() + " initialized");
}

void LogManager::Reload() noexcept {
    try {
        std::lock_guard guard(lock_);
        ReloadLocked();
    } catch (...) {
        // A configuration that cannot be read leaves logging as it was.
    }
}

// Runs with lock_ held. A throw from here ends in Reload, before any logger has been configured
// again.
void LogManager::ReloadLocked() {
    std::string path;
    if (locations_.programFilesFolder) {
        if (auto folder = locations_.programFilesFolder(); folder && !folder->empty()) {
            std::string base = *folder;
            // Removes the six characters of " (x86)", so "/Program Files (x86)" becomes "/Program
            // Files" and both variants lead to one configuration.
            if (auto x86 = base.find(" (x86)"); x86 != std::string::npos) base.erase(x86, 6);
            path = base + kProductFolder + "/log.cfg";
        }
    }
    if (path.empty() || GetPathType(path) != PathTypeFile) path = locations_.modulePath() + ".cfg";

    const std::int64_t modified = ModificationNanoseconds(path);
    // An unchanged stamp alone is not enough, since the path may now lead to another file with the
    // same time. When both stamps are 0 there is still no file, and the path does not matter.
    if (modified == lastModification_ && (modified == 0 || path == lastReadPath_)) return;
    // Stamp and path are stored before parsing, so a broken file is reported once and not tried
    // again at each tick until it changes.
    lastModification_ = modified;
    lastReadPath_ = path;
    configurationPath_ = path;

    // A folder opens like an empty file on Linux; it is as unreadable as a missing file.
    const bool readable = GetPathType(path) == PathTypeFile;
    reader_ = readable ? std::make_unique<INIReader>(path) : std::make_unique<INIReader>("", 0);
    // ParseError gives 0 for success, a negative value for a file that cannot be opened, and
    // otherwise the number of the first bad line.
    if (const int error = readable ? reader_->ParseError() : -1; error < 0) {
        throw TerminalException(TerminalError::InvalidConfiguration, "Unable to read configuration.");
    } else if (error > 0) {
        throw TerminalException(TerminalError::InvalidConfiguration,
                                "Invalid log configuration at line " + std::to_string(error));
    }

    monitoringEnabled_ = reader_->GetBoolean("Log", "IsMonitoringEnabled", false);
    const long interval = reader_->GetInteger("Log", "MonitoringInterval", kDefaultMonitoringInterval);
    // Zero and negative intervals fall back to the default, and larger ones are capped so that the
    // cast cannot overflow.
    monitoringInterval_ = interval <= 0 ? kDefaultMonitoringInterval
                                        : static_cast<std::int32_t>(std::min<long>(interval, INT32_MAX));

    for (auto& [name, logger] : loggers_) Register(logger.get());

    // A reload may be running inside this timer's own tick, so an existing timer is left alone;
    // replacing it would destroy it beneath its callback. The handler is subscribed before Start
    // so that the first tick finds it.
    if (monitoringEnabled_ && !timer_) {
        timer_ = std::make_unique<Timer>(monitoringInterval_);
        tickConnection_ = timer_->Subscribe([this] { Reload(); });
        timer_->Start();
    }
}

std::string LogManager::GetConfigurationPath() const {
    std::lock_guard guard(lock_);
    return configurationPath_;
}

bool LogManager::IsMonitoringEnabled() const {
    std::lock_guard guard(lock_);
    return monitoringEnabled_;
}

std::int32_t LogManager::GetMonitoringInterval() const {
    std::lock_guard guard(lock_);
    return monitoringInterval_;
}

// Takes only the list's own lock, since files_ is set once in the constructor.
std::size_t LogManager::GetFileCount() const { return files_->GetCount(); }

}  // namespace Orv::Middleware::Terminal
