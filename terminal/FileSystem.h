// The running module's own path and folder, its settings file, file versions, and small path and file-system
// queries. Paths may use "/" or "\" as separator; the module's own paths use "/".
#pragma once

#include <cstdint>
#include <string>

namespace Orv::Middleware::Terminal {

// What a path names, from the file system's status of it.
enum PathType : int {
    PathTypeNone = 0,  // empty, missing, or neither a folder nor a regular file
    PathTypeFolder = 1,
    PathTypeFile = 2,
};

// The full path of the program or shared library that contains this code. Throws TerminalException
// (-1, "Unable to get DLL path.") when it cannot be found.
std::string GetModulePath();

// GetModulePath() up to and including its last "/". Throws (-1, "Unexpected file path format.") for a path
// without one.
std::string GetModuleDirectory();

// The module's settings file: its full path with ".cfg" appended (an INI file).
std::string GetModuleSettingsPath();

// The version written into the file at build time as "major.minor.build"; empty when the file has none or
// cannot be read.
std::string GetFileVersion(const std::string& path);

PathType GetPathType(const std::string& path);

// Last modification in seconds since 1970; 0 when the path does not exist.
std::int64_t GetModificationTime(const std::string& path);

// The part after the last "/" or "\"; the whole path when it has neither.
std::string GetFileName(const std::string& path);

// The part of the file name after its last "."; empty when the file name has no ".".
std::string GetExtension(const std::string& path);

// The file name up to its last "."; the whole file name when it has no ".".
std::string GetBaseName(const std::string& path);

// The path up to and including its last "/" or "\"; empty when it has neither.
std::string GetDirectory(const std::string& path);

}  // namespace Orv::Middleware::Terminal
