#include "platform/ShellFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace Orv::Middleware::Platform {

namespace {

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::string> GetProgramFilesFolder() { return Env("ORV_PROGRAM_FILES").value_or("/opt"); }

std::optional<std::string> GetLocalAppDataFolder() {
    if (auto xdg = Env("XDG_DATA_HOME"); xdg && xdg->front() == '/') return xdg;
    auto home = Env("HOME");
    if (!home) {
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    }
    if (!home) return std::nullopt;
    return *home + "/.local/share";
}

}  // namespace Orv::Middleware::Platform
