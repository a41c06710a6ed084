// The end points of the card-management service, read once per process from the module settings file:
// [CasService] for most card classes, [CasServiceNL] for the Nal corporate card, [Cms] for both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Orv::Middleware::Cas {

// The settings of one service section. Fields are set once by loading and never change afterwards.
class CasServiceSettings {
public:
    CasServiceSettings(const CasServiceSettings&) = delete;
    CasServiceSettings& operator=(const CasServiceSettings&) = delete;

    const std::string& GetHostName() const noexcept { return hostName; }
    std::int32_t GetPort() const noexcept { return port; }
    bool GetUseSsl() const noexcept { return useSsl; }
    // The module directory followed by SslCaCertificate.
    const std::string& GetCaCertificate() const noexcept { return caCertificate; }
    // The module directory followed by CmsSslCaCertificate of [Cms]; no service call reads it.
    const std::string& GetCmsCaCertificate() const noexcept { return cmsCaCertificate; }
    // Timeout in seconds: the longest a service call waits to connect, to send, or for the answer
    // (DefaultTimeout when the setting is missing, not positive or over an hour).
    std::int32_t GetTimeout() const noexcept { return timeout; }

    static constexpr std::int32_t DefaultTimeout = 30;

protected:
    CasServiceSettings() = default;
    ~CasServiceSettings() = default;

    // Reads section `section` and [Cms] of the INI file at settingsPath. Throws TerminalException -11
    // ("Configuration not found", "Invalid configuration at line N", "HostName is required",
    // "Port is required") and what GetModuleDirectory throws.
    void Load(const std::string& settingsPath, std::string_view section);

private:
    std::string hostName;
    std::int32_t port = 0;
    bool useSsl = false;
    std::string caCertificate;
    std::string cmsCaCertificate;
    std::int32_t timeout = DefaultTimeout;
};

// Section [CasService].
class CasServiceConfiguration : public CasServiceSettings {
public:
    static constexpr std::string_view Section = "CasService";

    // The process's one object, loaded from GetModuleSettingsPath() on the first call; a failed load keeps
    // nothing, so the next call reads the file again.
    static const CasServiceConfiguration& Instance();

    // Loads from an explicit settings file; Instance() uses the module's own.
    explicit CasServiceConfiguration(const std::string& settingsPath);
};

// Section [CasServiceNL].
class CasServiceNLConfiguration : public CasServiceSettings {
public:
    static constexpr std::string_view Section = "CasServiceNL";

    static const CasServiceNLConfiguration& Instance();
    explicit CasServiceNLConfiguration(const std::string& settingsPath);
};

}  // namespace Orv::Middleware::Cas
