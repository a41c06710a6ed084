// Reading the card-management service end points from the module settings file.
#include "webservice/CasServiceConfiguration.h"

#include <INIReader.h>

#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Cas {

using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

constexpr char DefaultCaCertificate[] = "cacert.pem";

[[noreturn]] void Refuse(std::string message) {
    throw TerminalException(TerminalError::InvalidConfiguration, std::move(message));
}

}  // namespace

void CasServiceSettings::Load(const std::string& settingsPath, std::string_view section) {
    const INIReader reader(settingsPath);
    const int result = reader.ParseError();
    if (result == -1) Refuse("Configuration not found");
    if (result > 0) Refuse("Invalid configuration at line " + std::to_string(result));

    const std::string name(section);
    hostName = reader.Get(name, "HostName", "");
    if (hostName.empty()) Refuse("HostName is required");
    // No range check: the value is kept as the reader's long narrowed to 32 bits.
    port = static_cast<std::int32_t>(reader.GetInteger(name, "Port", 0));
    if (port == 0) Refuse("Port is required");
    useSsl = reader.GetBoolean(name, "UseSsl", false);
    const long seconds = reader.GetInteger(name, "Timeout", DefaultTimeout);
    timeout = seconds > 0 && seconds <= 3600 ? static_cast<std::int32_t>(seconds) : DefaultTimeout;

    const std::string directory = Terminal::GetModuleDirectory();
    caCertificate = directory + reader.Get(name, "SslCaCertificate", DefaultCaCertificate);
    cmsCaCertificate = directory + reader.Get("Cms", "CmsSslCaCertificate", DefaultCaCertificate);
}

CasServiceConfiguration::CasServiceConfiguration(const std::string& settingsPath) {
    Load(settingsPath, Section);
}

const CasServiceConfiguration& CasServiceConfiguration::Instance() {
    static const CasServiceConfiguration instance(Terminal::GetModuleSettingsPath());
    return instance;
}

CasServiceNLConfiguration::CasServiceNLConfiguration(const std::string& settingsPath) {
    Load(settingsPath, Section);
}

const CasServiceNLConfiguration& CasServiceNLConfiguration::Instance() {
    static const CasServiceNLConfiguration instance(Terminal::GetModuleSettingsPath());
    return instance;
}

}  // namespace Orv::Middleware::Cas
