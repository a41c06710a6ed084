// Where the well-known folders of the Windows design live on Linux.
#pragma once

#include <optional>
#include <string>

namespace Orv::Middleware::Platform {

// The "Program Files" folder: $ORV_PROGRAM_FILES when set and not empty, else /opt.
std::optional<std::string> GetProgramFilesFolder();

// The per-user "Local AppData" folder: $XDG_DATA_HOME when set and absolute, else $HOME/.local/share.
// Empty when neither can be worked out.
std::optional<std::string> GetLocalAppDataFolder();

}  // namespace Orv::Middleware::Platform
