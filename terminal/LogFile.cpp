/*
 * Writes log lines to disk and keeps track of which loggers use each open file. A logger asks
 * LogFileList for a path with Share, opens the file and calls Add when nothing is found, and calls
 * Release when it is done. The user count decides when a file is closed. The list's lock guards
 * that count, while each record's own lock guards its handle and size.
 */
#include "terminal/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace Orv::Middleware::Terminal {

std::string_view GetSeverityWord(int level) {
    switch (level) {
        case 0:
            return "Emergency";
        case 1:
            return "Alert";
        case 2:
            return "Critical";
        case 3:
            return "Error";
        case 4:
            return "Warning";
        case 5:
            return "Notice";
        case 6:
            return "Informational";
        case 7:
            return "Debug";
        default:
            return "Unknown";
    }
}

std::string FormatLinePrefix(int level) {
    using namespace std::chrono;
    // Seconds and milliseconds come from one clock reading, so they cannot belong to different
    // seconds. A finished prefix looks like "[P.4711, 05.03.2024 09:07:02.045; Error]: ".
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto milliseconds = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d.%03d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(milliseconds));
    std::string prefix = "[P.";
    prefix += std::to_string(gettid());
    prefix += ", ";
    prefix += stamp;
    prefix += "; ";
    prefix += GetSeverityWord(level);
    prefix += "]: ";
    return prefix;
}

std::unique_ptr<LogFileWriter> LogFileWriter::Open(const std::string& path) {
    if (path.empty() || path.size() > kMaxLogPathLength) return nullptr;
    // A log can sit in a folder others write to: a symbolic link planted at its path is not followed, a FIFO
    // cannot block the open, and a file someone else made is not written to (it could be read or redirected
    // by them). A new file is readable by its owner only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    struct stat status {};
    // fstat asks about the descriptor that is already open, so the answer holds for the very file
    // that will be written, even if the path is renamed meanwhile.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<LogFileWriter>(new LogFileWriter(fd, static_cast<std::uint64_t>(status.st_size)));
}

LogFileWriter::~LogFileWriter() { close(fd_); }

std::size_t LogFileWriter::WriteLine(int level, std::string_view text) noexcept {
    // Building the line allocates memory and may throw, which must not leave a noexcept function.
    try {
        std::string line = FormatLinePrefix(level);
        line.append(text);
        line += "\r\n";
        std::size_t done = 0;
        // write may take fewer bytes than offered, so the loop goes on from done. An interrupted
        // call is repeated. Any other failure ends the loop, and the bytes already written still
        // count towards the file size kept by the caller.
        while (done < line.size()) {
            ssize_t n = write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    } catch (...) {
        return 0;
    }
}

std::shared_ptr<FileInfo> LogFileList::Share(const std::string& path) {
    std::lock_guard guard(lock_);
    for (const auto& record : files_) {
        if (record->path != path) continue;
        std::lock_guard file(record->lock);
        // A record whose file is closed is passed over, so the caller opens the path itself and
        // adds a fresh record.
        if (!record->handle) continue;
        ++record->users;
        return record;
    }
    return nullptr;
}

void LogFileList::Add(const std::shared_ptr<FileInfo>& record) {
    std::lock_guard guard(lock_);
    record->users = 1;
    files_.push_back(record);
}

void LogFileList::Release(std::shared_ptr<FileInfo>& record) {
    if (!record) return;
    std::lock_guard guard(lock_);
    if (--record->users <= 0) {
        {
            // The inner block gives up the file lock before the list and the caller drop their
            // references, because the last reference to go destroys the mutex as well.
            std::lock_guard file(record->lock);
            record->handle.reset();
        }
        std::erase(files_, record);
    }
    record.reset();
}

std::size_t LogFileList::GetCount() const {
    std::lock_guard guard(lock_);
    return files_.size();
}

}  // namespace Orv::Middleware::Terminal
