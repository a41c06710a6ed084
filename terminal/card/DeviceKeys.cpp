// Reading the device key pairs from the protected key file.
#include "terminal/card/DeviceKeys.h"

#include <INIReader.h>
#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "terminal/Encoding.h"
#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::size_t KeySize = 16;
constexpr char EncryptionKeyName[] = "DevUserEnc";
constexpr char MacKeyName[] = "DevUserMac";

[[noreturn]] void Refuse(const std::string& message) {
    throw TerminalException(TerminalError::InvalidConfiguration, message);
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The hex values of the wanted section, copied straight into wiped buffers.
struct ParseState {
    std::string_view section;
    std::string names[2];
    OpenSsl::SecretBytes values[2];
    bool found[2] = {false, false};
    std::string path{};
};

int CollectKey(void* user, const char* section, const char* name, const char* value) {
    auto* state = static_cast<ParseState*>(user);
    if (state->section != section) return 1;
    for (std::size_t i = 0; i < 2; ++i) {
        if (state->names[i].empty() || state->names[i] != name) continue;
        state->values[i] = OpenSsl::SecretBytes(ByteVector(value, value + std::strlen(value)));
        state->found[i] = true;
    }
    return 1;
}

OpenSsl::SecretBytes DecodeKey(const OpenSsl::SecretBytes& text, std::string_view keySet, const char* name,
                               const std::string& path) {
    const std::string where = std::string(" of [") + std::string(keySet) + "] in device key file " + path;
    if (text.size() == 0) Refuse(std::string("Device key ") + name + " missing" + where + ".");
    OpenSsl::SecretBytes key;
    try {
        key = OpenSsl::SecretBytes(StringToBytes(
            std::string_view(reinterpret_cast<const char*>(text.Get().data()), text.size()), Encoding::Hex));
    } catch (const TerminalException&) {
        Refuse(std::string("Device key ") + name + " is not hexadecimal" + where + ".");
    }
    if (key.size() != KeySize) Refuse(std::string("Device key ") + name + " must be 16 bytes" + where + ".");
    return key;
}

}  // namespace

std::string GetDeviceKeyFilePath() {
    if (const char* fromEnvironment = std::getenv(DeviceKeyFileEnvironmentVariable);
        fromEnvironment != nullptr && *fromEnvironment != '\0')
        return fromEnvironment;

    std::string settingsPath;
    try {
        settingsPath = GetModuleSettingsPath();
    } catch (const TerminalException&) {
    }
    if (!settingsPath.empty()) {
        INIReader settings(settingsPath);
        if (settings.ParseError() == 0) {
            std::string path = settings.Get(DeviceKeyFileSettingsSection, DeviceKeyFileSettingsKey, "");
            if (!path.empty()) return path;
        }
    }
    Refuse(std::string("Device key file not configured: set ") + DeviceKeyFileSettingsKey + " in section [" +
           DeviceKeyFileSettingsSection + "] of " +
           (settingsPath.empty() ? "the module settings file" : settingsPath) +
           " or the environment variable " + DeviceKeyFileEnvironmentVariable + ".");
}

namespace {

// Opens the key file after checking it (on the opened descriptor, so the file read is the file examined) and
// hands every entry of `section` to `collect`.
void ParseKeyFileSection(ParseState& state) {
    const std::string path = GetDeviceKeyFilePath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) Refuse("Device key file " + path + " cannot be opened: " + std::strerror(errno) + ".");
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "r"));
    if (!file) {
        ::close(fd);
        Refuse("Device key file " + path + " cannot be opened.");
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        Refuse("Device key file " + path + " is not a file.");
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        Refuse("Device key file " + path + " must be owned by root or by the user of this process.");
    if ((status.st_mode & (S_IRWXO | S_IWGRP)) != 0)
        Refuse("Device key file " + path +
               " must not be readable or writable by others nor writable by its group.");
    state.path = path;
    const int result = ::ini_parse_file(file.get(), CollectKey, &state);
    if (result != 0) {
        Refuse("Device key file " + path +
               (result > 0 ? " is malformed at line " + std::to_string(result) + "." : " cannot be read."));
    }
}

}  // namespace

DeviceKeyPair LoadDevUserKeyPair(std::string_view keySet) {
    ParseState state{keySet, {EncryptionKeyName, MacKeyName}, {}, {}};
    ParseKeyFileSection(state);
    DeviceKeyPair pair;
    pair.encryptionKey = DecodeKey(state.values[0], keySet, EncryptionKeyName, state.path);
    pair.macKey = DecodeKey(state.values[1], keySet, MacKeyName, state.path);
    return pair;
}

std::optional<OpenSsl::SecretBytes> LoadKeyFileValue(std::string_view section, std::string_view key) {
    ParseState state{section, {std::string(key), {}}, {}, {}};
    ParseKeyFileSection(state);
    if (!state.found[0]) return std::nullopt;
    return std::move(state.values[0]);
}

}  // namespace Orv::Middleware::Terminal
