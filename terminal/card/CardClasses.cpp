// The card classes' secure channels and serial number.
#include "terminal/card/CardClasses.h"

#include <map>
#include <mutex>

#include "terminal/Encoding.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/DeviceKeys.h"
#include "terminal/card/File.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr CacheFlags CacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;

// Guards the slot returned by InstalledFactory, which must be touched only while this is held. The
// slot is a function-local static, so it is constructed on first use even when another library
// installs its factory during static initialization.
std::mutex factoryLock;
SecureChannelServiceFactory& InstalledFactory() {
    static SecureChannelServiceFactory factory;
    return factory;
}

std::mutex scriptLock;
// The transparent comparator std::less<> lets find take a string_view directly, without building a
// temporary string.
std::map<std::string, ConfigurationScript, std::less<>>& InstalledScripts() {
    static std::map<std::string, ConfigurationScript, std::less<>> scripts;
    return scripts;
}

}  // namespace

void SetConfigurationScript(std::string_view className, ConfigurationScript script) {
    const std::lock_guard lock(scriptLock);
    // An empty function erases the entry instead of being stored, so every stored script is
    // callable. Erasing a name that was never installed does nothing.
    if (script)
        InstalledScripts()[std::string(className)] = std::move(script);
    else
        InstalledScripts().erase(std::string(className));
}

void OrvEidBaseCard::RunConfigurationScript(std::string_view className,
                                            const JobDocument::Job_Card_ContactChipData& chipData) {
    // The script is copied out under the lock and run after its release. It can therefore take as
    // long as the card needs, or install another script, without blocking on scriptLock, and
    // replacing the entry meanwhile does not destroy the copy being run.
    ConfigurationScript script;
    {
        const std::lock_guard lock(scriptLock);
        const auto found = InstalledScripts().find(className);
        if (found != InstalledScripts().end()) script = found->second;
    }
    if (!script)
        throw TerminalException(TerminalError::NotImplemented,
                                "Configuration script not available for " + std::string(className) + ".");
    // The script hands the card-object cache the PINs and keys it writes: whatever the outcome, none of them
    // stays there.
    struct SecretsDropped {
        // Constructed only once a script was found, so a refused Configure leaves the cache as it
        // was; from here on the destructor runs on normal return and on an exception alike.
        Card& card;
        ~SecretsDropped() { card.DropSecretObjects(); }
    } dropped{*this};
    script(*this, chipData);
}

// The log lines are written before the status object is fetched, so they announce the step and do
// not prove that it succeeded.
void OrvEidBaseCard::SetPersonalized(bool logStatusLine) {
    static Logger* const log = LogManager::Instance().GetLogger("Terminal");
    log->Write(LogLevel::Informational, "Personalize...");
    if (logStatusLine) log->Write(LogLevel::Informational, "Set applet status to PERSONALIZED.");
    const auto status = GetObject<AppletStatus>("", CacheFlags::FromCache | CacheFlags::FromCard);
    if (!status) throw TerminalException(TerminalError::InternalError, "Applet status not available.");
    status->SetStatus(AppletPersonalized);
}

void SetSecureChannelServiceFactory(SecureChannelServiceFactory factory) {
    const std::lock_guard lock(factoryLock);
    InstalledFactory() = std::move(factory);
}

OrvEidBaseCard::OrvEidBaseCard(std::string readerName, std::string atr,
                               std::shared_ptr<ICommandHandler> connection, bool cachingEnabled,
                               std::string typeName)
    : Card(std::move(readerName), std::move(atr), std::move(connection), cachingEnabled,
           std::move(typeName)) {
    // Runs once per object, for derived classes too, since they inherit this constructor. A
    // derived constructor must not call it again: RegisterAction throws on a key that is already
    // present.
    RegisterCardProfileActions();
}

std::string OrvEidBaseCard::ReadSerialNumber() {
    // A failed read passes on, so that Card::GetSerialNumber keeps nothing and the next call reads again:
    // an empty serial number would name another card (the card id and the container names derive from it).
    const std::shared_ptr<File> file = GetObject<File>(std::string(FileSerialNumber::Path), CacheOrCard);
    return file ? BytesToString(file->GetContent(), Encoding::Hex) : std::string();
}

std::unique_ptr<ISecureChannelService> OrvEidBaseCard::CreateSecureChannelService(CasServiceSection section) {
    SecureChannelServiceFactory factory;
    {
        const std::lock_guard lock(factoryLock);
        factory = InstalledFactory();
    }
    // Reached both before any installation and after an empty factory was set.
    if (!factory)
        throw TerminalException(TerminalError::NotImplemented,
                                "Card-management service client not available.");
    return factory(section);
}

// SetSecureChannel calls this through OpenSecureChannel after clearing the old channel and its
// recorded type, so the commands sent here travel unprotected and a reset meanwhile does not start
// another re-opening. It makes up to two attempts and reports any failure except
// CardHasBeenRemoved as SecureChannelCorrupt, so its callers do not see the error codes thrown
// here.
std::shared_ptr<ISecureChannel> OrvEidBaseCard::OpenDeviceAuthenticatedChannel(SecureChannelType type,
                                                                               std::string_view keySet,
                                                                               CasServiceSection section) {
    if (type == SecureChannelType::BuiltInKeys) {
        // Keys first: without them nothing is sent to the card.
        const DeviceKeyPair keys = LoadDevUserKeyPair(keySet);
        // Cache keys include the object type, so the File entry left by ReadSerialNumber does not
        // serve this lookup; the first call may read the card again.
        const auto serialNumber = GetObject<FileSerialNumber>("", CacheOrCard);
        if (!serialNumber)
            throw TerminalException(TerminalError::InvalidApduResponse, "Serial number not available.");
        return EstablishSecureChannel(*this, *serialNumber, DevUserKeyReference, keys.encryptionKey.Get(),
                                      keys.macKey.Get(), nullptr);
    }
    if (type == SecureChannelType::ServiceKeys) {
        // Created before the serial number is read, so a missing factory fails without card
        // traffic. The client is destroyed on return, so the channel cannot rely on it afterwards.
        const std::unique_ptr<ISecureChannelService> service = CreateSecureChannelService(section);
        const auto serialNumber = GetObject<FileSerialNumber>("", CacheOrCard);
        if (!serialNumber)
            throw TerminalException(TerminalError::InvalidApduResponse, "Serial number not available.");
        return EstablishSecureChannel(*this, *serialNumber, DevAdminKeyReference, {}, {}, service.get());
    }
    throw TerminalException(TerminalError::OperationNotAllowed, "Secure channel type not supported.");
}

std::shared_ptr<ISecureChannel> OrvEidCard::OpenSecureChannel(SecureChannelType type) {
    return OpenDeviceAuthenticatedChannel(type, ClassName, CasServiceSection::CasService);
}

std::shared_ptr<ISecureChannel> OrvEidHealthCard::OpenSecureChannel(SecureChannelType type) {
    return OpenDeviceAuthenticatedChannel(type, ClassName, CasServiceSection::CasService);
}

std::shared_ptr<ISecureChannel> NalCorporateCard::OpenSecureChannel(SecureChannelType type) {
    // The section matters only for ServiceKeys; with BuiltInKeys it is ignored and the class name
    // alone selects the keys.
    return OpenDeviceAuthenticatedChannel(type, ClassName, CasServiceSection::CasServiceNL);
}

std::shared_ptr<ISecureChannel> TovCorporateCard::OpenSecureChannel(SecureChannelType type) {
    // The name is fixed at compile time: a PevCorporateCard object arriving here loads the key set
    // "TovCorporateCard", not "PevCorporateCard".
    return OpenDeviceAuthenticatedChannel(type, TovCorporateCard::ClassName, CasServiceSection::CasService);
}

void OrvEidCard::Configure(const JobDocument::Job_Card_ContactChipData& chipData) {
    // The lookup matches this exact name and has no fallback: a script installed for
    // "OrvEidBaseCard" is not used for this class.
    RunConfigurationScript(ClassName, chipData);
}
void OrvEidCard::Personalize(int, int) { SetPersonalized(true); }

void OrvEidHealthCard::Configure(const JobDocument::Job_Card_ContactChipData& chipData) {
    RunConfigurationScript(ClassName, chipData);
}
void OrvEidHealthCard::Personalize(int, int) { SetPersonalized(false); }

void NalCorporateCard::Configure(const JobDocument::Job_Card_ContactChipData& chipData) {
    RunConfigurationScript(ClassName, chipData);
}
void NalCorporateCard::Personalize(int, int) { SetPersonalized(true); }

// PevCorporateCard inherits both, script included.
void TovCorporateCard::Configure(const JobDocument::Job_Card_ContactChipData& chipData) {
    RunConfigurationScript(TovCorporateCard::ClassName, chipData);
}
void TovCorporateCard::Personalize(int, int) { SetPersonalized(true); }

}  // namespace Orv::Middleware::Terminal
