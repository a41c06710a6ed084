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

// The folder that holds a user's certificate stores: "<home>/.local/share", one rule for every program. A
// service acting for the console user knows that user's home but not the environment of the user's session,
// so $XDG_DATA_HOME plays no part here: the program that fills a store and the ones that clean it up must
// find the same folder.
std::string GetStoreRootOfHome(const std::string& home);
// The store folder of the process's own user: from $HOME, else from the password database's home. Empty when
// neither can be worked out.
std::optional<std::string> GetOwnStoreRoot();

}  // namespace Orv::Middleware::Platform
