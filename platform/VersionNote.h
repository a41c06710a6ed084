// Reads the version note that orv_add_version_note (cmake/OrvVersionNote.cmake) writes into each program and
// shared library: an ELF note named "ORV" of type 1 whose descriptor is major, minor, build and revision as
// 32-bit values. Stands in for the version resource of a Windows file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Orv::Middleware::Platform {

inline constexpr char kVersionNoteName[] = "ORV";
inline constexpr std::uint32_t kVersionNoteType = 1;

struct VersionNote {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t revision = 0;
};

// The version note of the ELF file at `path`. Empty when the file cannot be read, is not a little-endian ELF
// file, or carries no such note. The file is untrusted input: every offset and size in it is checked against
// the file.
std::optional<VersionNote> ReadVersionNote(const std::string& path);

}  // namespace Orv::Middleware::Platform
