/*
 * Builds folder paths as plain strings from environment variables, with the password database as a
 * second source for the home folder; whether a folder exists is not checked here.
 */
#include "platform/ShellFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace Orv::Middleware::Platform {

namespace {

// An empty variable counts as unset, so HOME="" leads to the password database instead of the path
// "/.local/share".
std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> OwnHome() {
    auto home = Env("HOME");
    if (!home) {
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    }
    return home;
}

}  // namespace

std::optional<std::string> GetProgramFilesFolder() { return Env("ORV_PROGRAM_FILES").value_or("/opt"); }

std::optional<std::string> GetLocalAppDataFolder() {
    // A relative value is ignored; front() has a character to read because Env never returns an
    // empty string.
    if (auto xdg = Env("XDG_DATA_HOME"); xdg && xdg->front() == '/') return xdg;
    const auto home = OwnHome();
    if (!home) return std::nullopt;
    return *home + "/.local/share";
}

std::string GetStoreRootOfHome(const std::string& home) { return home + "/.local/share"; }

std::optional<std::string> GetOwnStoreRoot() {
    const auto home = OwnHome();
    if (!home) return std::nullopt;
    return GetStoreRootOfHome(*home);
}

}  // namespace Orv::Middleware::Platform
