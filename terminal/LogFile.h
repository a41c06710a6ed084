// The file back end under the loggers: an appending writer that puts the line prefix before each entry, the
// record of one open log file shared by every logger configured with its path, and the list of those records.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Orv::Middleware::Terminal {

// The longest log file path the back end takes; longer ones are refused like a file that cannot be created.
inline constexpr std::size_t kMaxLogPathLength = 1000;

// The word for a severity in the line prefix ("Critical", "Error", "Warning", "Informational", "Debug").
std::string_view GetSeverityWord(int level);

// The line prefix: "[P." thread id ", " date " " time "; " severity word "]: ". The thread id is the kernel's
// id of the writing thread; date and time are local, as dd.mm.yyyy and HH:MM:SS.mmm, the same on every
// machine whatever its locale.
std::string FormatLinePrefix(int level);

// One log file opened for appending (created when missing, shared with other writers and processes).
class LogFileWriter {
public:
    // Null when the path is empty, longer than kMaxLogPathLength, or the file cannot be opened.
    static std::unique_ptr<LogFileWriter> Open(const std::string& path);
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // The file's length when it was opened.
    std::uint64_t GetInitialSize() const { return initialSize_; }

    // Appends prefix, text and CR LF as one write; returns the number of bytes written (0 when nothing was).
    std::size_t WriteLine(int level, std::string_view text) noexcept;

private:
    LogFileWriter(int fd, std::uint64_t size) : fd_(fd), initialSize_(size) {}
    int fd_;
    std::uint64_t initialSize_;
};

// One open log file, shared by every logger whose path equals `path`.
struct FileInfo {
    explicit FileInfo(std::string filePath) : path(std::move(filePath)) {}

    const std::string path;
    std::mutex lock;                        // held for every write, roll and change of the handle
    std::uint64_t size = 0;                 // bytes in the file; guarded by lock
    std::unique_ptr<LogFileWriter> handle;  // null when closed; guarded by lock
    int users = 0;                          // loggers holding the record; guarded by the list's lock
};

// The log files of one log manager. Lock order: a logger's own lock, then the list's, then a file record's.
class LogFileList {
public:
    // The listed record for `path` with an open file, now held by one more logger; null when there is none.
    std::shared_ptr<FileInfo> Share(const std::string& path);
    // Lists a new record held by one logger.
    void Add(const std::shared_ptr<FileInfo>& record);
    // A logger lets go of its record; the file is closed and the record dropped when no logger holds it any
    // more.
    void Release(std::shared_ptr<FileInfo>& record);
    std::size_t GetCount() const;

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<FileInfo>> files_;
};

}  // namespace Orv::Middleware::Terminal
