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
#include <optional>

#include "terminal/Encoding.h"
#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::size_t KeySize = 16;

[[noreturn]] void Refuse(const std::string& message) {
    throw TerminalException(TerminalError::InvalidConfiguration, message);
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The text of the wanted value of the wanted section, copied straight into a wiped buffer.
struct ParseState {
    std::string_view section;
    std::string_view name;
    OpenSsl::SecretBytes text;
};

int CollectValue(void* user, const char* section, const char* name, const char* value) {
    auto* state = static_cast<ParseState*>(user);
    if (state->section != section || state->name != name) return 1;
    // A long value continues on indented lines, which the parser hands over one by one under the same name.
    ByteVector joined = state->text.Get();
    joined.insert(joined.end(), value, value + std::strlen(value));
    OpenSsl::SecretBytes text(std::move(joined));
    state->text = std::move(text);
    return 1;
}

OpenSsl::SecretBytes CheckKeySize(OpenSsl::SecretBytes key, const std::string& name, std::string_view keySet,
                                  const std::string& path) {
    if (key.size() != KeySize)
        Refuse("Device key " + name + " must be 16 bytes of [" + std::string(keySet) +
               "] in device key file " + path + ".");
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

// The value, or nothing when the file does not hold it; every problem of the file itself is refused.
std::optional<OpenSsl::SecretBytes> ReadDeploymentSecret(std::string_view section, std::string_view name) {
    const std::string path = GetDeviceKeyFilePath();

    // Checked on the opened descriptor, so the file read is the file examined.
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

    ParseState state{section, name, {}};
    const int result = ::ini_parse_file(file.get(), CollectValue, &state);
    if (result != 0) {
        Refuse("Device key file " + path +
               (result > 0 ? " is malformed at line " + std::to_string(result) + "." : " cannot be read."));
    }
    const std::string where = " of [" + std::string(section) + "] in device key file " + path;
    if (state.text.size() == 0) return std::nullopt;
    try {
        return OpenSsl::SecretBytes(StringToBytes(
            std::string_view(reinterpret_cast<const char*>(state.text.Get().data()), state.text.size()),
            Encoding::Hex));
    } catch (const TerminalException&) {
        Refuse("Device key " + std::string(name) + " is not hexadecimal" + where + ".");
    }
}

}  // namespace

OpenSsl::SecretBytes LoadDeploymentSecret(std::string_view section, std::string_view name) {
    auto value = ReadDeploymentSecret(section, name);
    if (!value)
        Refuse("Device key " + std::string(name) + " missing of [" + std::string(section) +
               "] in device key file " + GetDeviceKeyFilePath() + ".");
    return std::move(*value);
}

std::optional<OpenSsl::SecretBytes> LoadOptionalDeploymentSecret(std::string_view section,
                                                                 std::string_view name) {
    return ReadDeploymentSecret(section, name);
}

DeviceKeyPair LoadDeviceKeyPair(std::string_view keySet, std::string_view pairName) {
    const std::string encryptionName = std::string(pairName) + "Enc";
    const std::string macName = std::string(pairName) + "Mac";
    const std::string path = GetDeviceKeyFilePath();
    DeviceKeyPair pair;
    pair.encryptionKey =
        CheckKeySize(LoadDeploymentSecret(keySet, encryptionName), encryptionName, keySet, path);
    pair.macKey = CheckKeySize(LoadDeploymentSecret(keySet, macName), macName, keySet, path);
    return pair;
}

DeviceKeyPair LoadDevUserKeyPair(std::string_view keySet) { return LoadDeviceKeyPair(keySet, "DevUser"); }

}  // namespace Orv::Middleware::Terminal
