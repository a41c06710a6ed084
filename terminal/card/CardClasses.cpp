// The card classes' secure channels and serial number.
#include "terminal/card/CardClasses.h"

#include <mutex>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/DeviceKeys.h"
#include "terminal/card/File.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr CacheFlags CacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;

std::mutex factoryLock;
SecureChannelServiceFactory& InstalledFactory() {
    static SecureChannelServiceFactory factory;
    return factory;
}

}  // namespace

void SetSecureChannelServiceFactory(SecureChannelServiceFactory factory) {
    const std::lock_guard lock(factoryLock);
    InstalledFactory() = std::move(factory);
}

OrvEidBaseCard::OrvEidBaseCard(std::string readerName, std::string atr,
                               std::shared_ptr<ICommandHandler> connection, bool cachingEnabled,
                               std::string typeName)
    : Card(std::move(readerName), std::move(atr), std::move(connection), cachingEnabled,
           std::move(typeName)) {
    RegisterCardProfileActions();
}

std::string OrvEidBaseCard::ReadSerialNumber() {
    try {
        const std::shared_ptr<File> file = GetObject<File>(std::string(FileSerialNumber::Path), CacheOrCard);
        return file ? BytesToString(file->GetContent(), Encoding::Hex) : std::string();
    } catch (...) {
        return {};
    }
}

std::unique_ptr<ISecureChannelService> OrvEidBaseCard::CreateSecureChannelService(CasServiceSection section) {
    SecureChannelServiceFactory factory;
    {
        const std::lock_guard lock(factoryLock);
        factory = InstalledFactory();
    }
    if (!factory)
        throw TerminalException(TerminalError::NotImplemented,
                                "Card-management service client not available.");
    return factory(section);
}

std::shared_ptr<ISecureChannel> OrvEidBaseCard::OpenDeviceAuthenticatedChannel(SecureChannelType type,
                                                                               std::string_view keySet,
                                                                               CasServiceSection section) {
    if (type == SecureChannelType::BuiltInKeys) {
        // Keys first: without them nothing is sent to the card.
        const DeviceKeyPair keys = LoadDevUserKeyPair(keySet);
        const auto serialNumber = GetObject<FileSerialNumber>("", CacheOrCard);
        if (!serialNumber)
            throw TerminalException(TerminalError::InvalidApduResponse, "Serial number not available.");
        return EstablishSecureChannel(*this, *serialNumber, DevUserKeyReference, keys.encryptionKey.Get(),
                                      keys.macKey.Get(), nullptr);
    }
    if (type == SecureChannelType::ServiceKeys) {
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
    return OpenDeviceAuthenticatedChannel(type, ClassName, CasServiceSection::CasServiceNL);
}

std::shared_ptr<ISecureChannel> TovCorporateCard::OpenSecureChannel(SecureChannelType type) {
    return OpenDeviceAuthenticatedChannel(type, TovCorporateCard::ClassName, CasServiceSection::CasService);
}

}  // namespace Orv::Middleware::Terminal
