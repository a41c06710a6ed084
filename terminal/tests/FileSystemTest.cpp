// Module paths, file versions and the path and file-system queries.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

// Compares path splitting with a table of plain strings, and the file-system queries with a
// temporary folder, entries under /proc and /dev, the running test program and a probe library
// loaded at run time. Canonical resolves symbolic links, so an expected module path has the form
// the queries return; it throws if the path does not exist. The build has to define
// ORV_MODULE_PROBE_PATH and ORV_PROJECT_VERSION_TEXT.
std::string Canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

TEST(FileSystemTest, SplitsPathsAtEitherSeparator) {
    struct Case {
        std::string path, fileName, extension, baseName, directory;
    };
    // The last slash or backslash ends the directory, which keeps that separator, so directory
    // plus file name gives the path again. The extension is what follows the last dot of the file
    // name: a dot in a folder name, as in a.d, does not count, and a trailing dot gives an empty
    // extension.
    const Case cases[] = {
        {"C:\\Logs\\Terminal.Log.txt", "Terminal.Log.txt", "txt", "Terminal.Log", "C:\\Logs\\"},
        {"/var/log/Terminal.Log.txt", "Terminal.Log.txt", "txt", "Terminal.Log", "/var/log/"},
        {"trace", "trace", "", "trace", ""},
        {"/a.d\\b/trace", "trace", "", "trace", "/a.d\\b/"},
        {"dir/", "", "", "", "dir/"},
        {"trace.", "trace.", "", "trace", ""},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetFileName(c.path), c.fileName) << c.path;
        EXPECT_EQ(GetExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(GetBaseName(c.path), c.baseName) << c.path;
        EXPECT_EQ(GetDirectory(c.path), c.directory) << c.path;
    }
}

TEST(FileSystemTest, TellsPathTypesAndModificationTimes) {
    // The process id keeps test runs in parallel processes out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("orv-fs-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "file.txt").string();
    // The temporary stream is closed at the end of this statement. A later flush would overwrite
    // the modification time set below.
    std::ofstream(file) << "x";
    // The first entry is the access time, the second the modification time. They differ so that
    // reading the wrong one shows up; the 500 nanoseconds do not appear in the result.
    const timespec times[2] = {{1000, 0}, {1234567890, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    EXPECT_EQ(GetPathType(""), PathTypeNone);
    EXPECT_EQ(GetPathType((dir / "missing").string()), PathTypeNone);
    // The path exists, but it is a device, neither a regular file nor a folder.
    EXPECT_EQ(GetPathType("/dev/null"), PathTypeNone);
    EXPECT_EQ(GetPathType(dir.string()), PathTypeFolder);
    EXPECT_EQ(GetPathType(file), PathTypeFile);
    EXPECT_EQ(GetModificationTime(file), 1234567890);
    EXPECT_EQ(GetModificationTime((dir / "missing").string()), 0);
    std::filesystem::remove_all(dir);
}

TEST(FileSystemTest, ProgramFindsItsOwnPathFolderAndSettingsFile) {
    const std::string path = GetModulePath();
    EXPECT_EQ(path, Canonical("/proc/self/exe"));
    // Adding 1 keeps the final slash in the directory.
    EXPECT_EQ(GetModuleDirectory(), path.substr(0, path.rfind('/') + 1));
    EXPECT_EQ(GetModuleSettingsPath(), path + ".cfg");
}

TEST(FileSystemTest, CodeInASharedLibraryFindsTheLibraryNotTheProgram) {
    // RTLD_NOW resolves the library's symbols at once, so a missing one fails here and not in a
    // later call.
    void* probe = dlopen(ORV_MODULE_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto modulePath = reinterpret_cast<const char* (*)()>(dlsym(probe, "OrvProbeModulePath"));
    auto moduleDirectory = reinterpret_cast<const char* (*)()>(dlsym(probe, "OrvProbeModuleDirectory"));
    ASSERT_NE(modulePath, nullptr);
    ASSERT_NE(moduleDirectory, nullptr);

    const std::string library = Canonical(ORV_MODULE_PROBE_PATH);
    // The right side is a std::string, so the characters are compared and not the pointers.
    EXPECT_EQ(modulePath(), library);
    EXPECT_EQ(moduleDirectory(), library.substr(0, library.rfind('/') + 1));
    EXPECT_NE(modulePath(), GetModulePath());
    // Closed last, because the function pointers and the texts they return may lie inside the
    // library.
    dlclose(probe);
}

TEST(FileSystemTest, ReadsTheVersionWrittenIntoBuiltFiles) {
    EXPECT_EQ(GetFileVersion(GetModulePath()), ORV_PROJECT_VERSION_TEXT);
    // The fourth part of the version is left out of the result.
    EXPECT_EQ(GetFileVersion(ORV_MODULE_PROBE_PATH), "1.7.3");  // built as 1.7.3.9
    // A readable file without a version gives the same empty text as an empty or missing path;
    // none of them throws.
    EXPECT_EQ(GetFileVersion("/proc/self/status"), "");
    EXPECT_EQ(GetFileVersion(""), "");
    EXPECT_EQ(GetFileVersion("/nonexistent/file"), "");
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
