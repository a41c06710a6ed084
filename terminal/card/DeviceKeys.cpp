// Reading the device key pairs from the protected key file.
#include "terminal/card/DeviceKeys.h"

#include <INIReader.h>
#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The one way the key file is opened, by every reader of it: the path itself must not be a link, and only a
// regular file of the right owner with no access for others is read. Checked on the opened descriptor, so
// the file read is the file examined. Opened without blocking: a FIFO or a device put in the file's place
// must not hold the caller, and is refused like a folder.
FilePtr OpenKeyFile(const std::string& path, struct stat& status) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) Refuse("Device key file " + path + " cannot be opened: " + std::strerror(errno) + ".");
    FilePtr file(::fdopen(fd, "r"));
    if (!file) {
        ::close(fd);
        Refuse("Device key file " + path + " cannot be opened.");
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        Refuse("Device key file " + path + " is not a file.");
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        Refuse("Device key file " + path + " must be owned by root or by the user of this process.");
    if ((status.st_mode & (S_IRWXO | S_IWGRP)) != 0)
        Refuse("Device key file " + path +
               " must not be readable or writable by others nor writable by its group.");
    return file;
}

// The hex values of the wanted section, copied straight into wiped buffers.
struct ParseState {
    std::string_view section;
    SecretBytes encryptionText;
    SecretBytes macText;
};

int CollectKey(void* user, const char* section, const char* name, const char* value) {
    auto* state = static_cast<ParseState*>(user);
    if (state->section != section) return 1;
    SecretBytes* target = nullptr;
    if (std::strcmp(name, EncryptionKeyName) == 0) target = &state->encryptionText;
    if (std::strcmp(name, MacKeyName) == 0) target = &state->macText;
    if (target != nullptr) {
        SecretBytes text(ByteVector(value, value + std::strlen(value)));
        *target = std::move(text);
    }
    return 1;
}

SecretBytes DecodeKey(const SecretBytes& text, std::string_view keySet, const char* name,
                      const std::string& path) {
    const std::string where = std::string(" of [") + std::string(keySet) + "] in device key file " + path;
    if (text.size() == 0) Refuse(std::string("Device key ") + name + " missing" + where + ".");
    SecretBytes key;
    try {
        key = SecretBytes(StringToBytes(
            std::string_view(reinterpret_cast<const char*>(text.Get().data()), text.size()), Encoding::Hex));
    } catch (const TerminalException&) {
        Refuse(std::string("Device key ") + name + " is not hexadecimal" + where + ".");
    }
    if (key.size() != KeySize) Refuse(std::string("Device key ") + name + " must be 16 bytes" + where + ".");
    return key;
}

// The key pairs read from the key file, kept while the file stays the same file with the same content: the
// file is read once and again only when it changed (another file, size, modification or status change).
struct KeyFileCache {
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Identity& other) const {
            return device == other.device && inode == other.inode && size == other.size &&
                   modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
                   changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
        }
    };

    std::mutex lock;
    std::string path;
    Identity identity;
    std::map<std::string, DeviceKeyPair, std::less<>> pairs;
    std::size_t reads = 0;
};

KeyFileCache& Cache() {
    static KeyFileCache cache;
    return cache;
}

KeyFileCache::Identity IdentityOf(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// A file modified within the last seconds may change again within the file system's time resolution without
// its times changing: its content is not trusted to the cache.
bool ModifiedLately(const struct stat& status) {
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec) +
                                              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - modified < std::chrono::seconds(2);
}

DeviceKeyPair Copy(const DeviceKeyPair& pair) {
    return {SecretBytes(pair.encryptionKey.Get()), SecretBytes(pair.macKey.Get())};
}

}  // namespace

std::size_t DeviceKeyFileReadCount() {
    std::lock_guard guard(Cache().lock);
    return Cache().reads;
}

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

DeviceKeyPair LoadDevUserKeyPair(std::string_view keySet) {
    const std::string path = GetDeviceKeyFilePath();

    struct stat status {};
    const auto file = OpenKeyFile(path, status);

    KeyFileCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    const KeyFileCache::Identity identity = IdentityOf(status);
    if (cache.path != path || !(cache.identity == identity)) {
        cache.pairs.clear();
        cache.path = path;
        cache.identity = identity;
    }
    if (const auto found = cache.pairs.find(keySet); found != cache.pairs.end()) return Copy(found->second);

    ++cache.reads;
    ParseState state{keySet, {}, {}};
    const int result = ::ini_parse_file(file.get(), CollectKey, &state);
    if (result != 0) {
        Refuse("Device key file " + path +
               (result > 0 ? " is malformed at line " + std::to_string(result) + "." : " cannot be read."));
    }
    DeviceKeyPair pair;
    pair.encryptionKey = DecodeKey(state.encryptionText, keySet, EncryptionKeyName, path);
    pair.macKey = DecodeKey(state.macText, keySet, MacKeyName, path);
    if (!ModifiedLately(status)) cache.pairs.emplace(std::string(keySet), Copy(pair));
    return pair;
}

namespace {

// One value of a section, its text copied straight into a wiped buffer.
struct ValueState {
    std::string_view section;
    std::string_view name;
    SecretBytes text;
};

int CollectValue(void* user, const char* section, const char* name, const char* value) {
    auto* state = static_cast<ValueState*>(user);
    if (state->section != section || state->name != name) return 1;
    // A long value continues on indented lines, which the parser hands over one by one under the same name.
    ByteVector joined = state->text.Get();
    joined.insert(joined.end(), value, value + std::strlen(value));
    state->text = SecretBytes(std::move(joined));
    return 1;
}

// The value, or nothing when the file does not hold it; every problem of the file itself is refused as for
// the key pairs. Values the configuration scripts read once per card are not cached.
std::optional<SecretBytes> ReadKeyFileText(std::string_view section, std::string_view name);

std::optional<SecretBytes> ReadDeploymentSecret(std::string_view section, std::string_view name) {
    auto text = ReadKeyFileText(section, name);
    if (!text) return std::nullopt;
    try {
        return SecretBytes(
            StringToBytes(std::string_view(reinterpret_cast<const char*>(text->Get().data()), text->size()),
                          Encoding::Hex));
    } catch (const TerminalException&) {
        Refuse("Device key " + std::string(name) + " is not hexadecimal of [" + std::string(section) +
               "] in device key file " + GetDeviceKeyFilePath() + ".");
    }
}

// The text of one value, or nothing when the file does not hold it; every problem of the file itself is
// refused as for the key pairs.
std::optional<SecretBytes> ReadKeyFileText(std::string_view section, std::string_view name) {
    const std::string path = GetDeviceKeyFilePath();
    struct stat status {};
    const auto file = OpenKeyFile(path, status);

    ValueState state{section, name, {}};
    const int result = ::ini_parse_file(file.get(), CollectValue, &state);
    if (result != 0) {
        Refuse("Device key file " + path +
               (result > 0 ? " is malformed at line " + std::to_string(result) + "." : " cannot be read."));
    }
    if (state.text.size() == 0) return std::nullopt;
    return std::move(state.text);
}

}  // namespace

SecretBytes LoadDeploymentSecret(std::string_view section, std::string_view name) {
    auto value = ReadDeploymentSecret(section, name);
    if (!value)
        Refuse("Device key " + std::string(name) + " missing of [" + std::string(section) +
               "] in device key file " + GetDeviceKeyFilePath() + ".");
    return std::move(*value);
}

std::optional<SecretBytes> LoadOptionalDeploymentSecret(std::string_view section, std::string_view name) {
    return ReadDeploymentSecret(section, name);
}

DeviceKeyPair LoadDeviceKeyPair(std::string_view keySet, std::string_view pairName) {
    if (pairName == "DevUser") return LoadDevUserKeyPair(keySet);
    DeviceKeyPair pair;
    for (const auto& [suffix, target] :
         {std::pair{"Enc", &pair.encryptionKey}, std::pair{"Mac", &pair.macKey}}) {
        const std::string name = std::string(pairName) + suffix;
        *target = LoadDeploymentSecret(keySet, name);
        if (target->size() != KeySize)
            Refuse("Device key " + name + " must be 16 bytes of [" + std::string(keySet) +
                   "] in device key file " + GetDeviceKeyFilePath() + ".");
    }
    return pair;
}

std::optional<SecretBytes> LoadKeyFileValue(std::string_view section, std::string_view key) {
    return ReadKeyFileText(section, key);
}

}  // namespace Orv::Middleware::Terminal
