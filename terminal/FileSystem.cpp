/*
 * Answers questions about paths in two ways: by asking the platform or the file system, and by
 * cutting the path string itself. The module functions build on GetModulePath, which throws rather
 * than hand on an empty path, while the file queries report failure through their result. The
 * string functions never touch the disk, so they also work for paths that do not exist.
 */
#include "terminal/FileSystem.h"

#include <sys/stat.h>

#include "platform/ModulePath.h"
#include "platform/VersionNote.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

// Lives in whichever program or shared library this code is linked into. It has internal linkage, so no other
// module's copy of the same code can stand in for it.
const char kModuleAnchor = 0;

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

}  // namespace

std::string GetModulePath() {
    auto path = Platform::GetModulePathOf(&kModuleAnchor);
    if (!path || path->empty())
        throw TerminalException(TerminalError::InternalError, "Unable to get DLL path.");
    return *path;
}

std::string GetModuleDirectory() {
    std::string path = GetModulePath();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        throw TerminalException(TerminalError::InternalError, "Unexpected file path format.");
    }
    return path.substr(0, slash + 1);
}

// The suffix follows the whole file name and replaces nothing: "/opt/a/libx.so" gives
// "/opt/a/libx.so.cfg".
std::string GetModuleSettingsPath() { return GetModulePath() + ".cfg"; }

std::string GetFileVersion(const std::string& path) {
    auto note = Platform::ReadVersionNote(path);
    if (!note) return {};
    return std::to_string(note->major) + "." + std::to_string(note->minor) + "." +
           std::to_string(note->build);
}

PathType GetPathType(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link counts as what it points to, and a dangling link
    // counts as missing.
    if (path.empty() || stat(path.c_str(), &status) != 0) return PathTypeNone;
    if (S_ISDIR(status.st_mode)) return PathTypeFolder;
    if (S_ISREG(status.st_mode)) return PathTypeFile;
    return PathTypeNone;
}

std::int64_t GetModificationTime(const std::string& path) {
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0) return 0;
    return static_cast<std::int64_t>(status.st_mtim.tv_sec);
}

std::string GetFileName(const std::string& path) {
    std::size_t separator = LastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string GetExtension(const std::string& path) {
    // The dot is searched in the file name alone, so "/a.d/log" has no extension although its
    // folder has a dot.
    std::string name = GetFileName(path);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string GetBaseName(const std::string& path) {
    std::string name = GetFileName(path);
    // Without a dot rfind gives npos, and substr then keeps the whole name. "a.tar.gz" gives
    // "a.tar".
    return name.substr(0, name.rfind('.'));
}

std::string GetDirectory(const std::string& path) {
    std::size_t separator = LastSeparator(path);
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

}  // namespace Orv::Middleware::Terminal
