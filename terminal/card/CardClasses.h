// The card classes chosen by ATR: the generic applet and the issuer profiles. They share command execution
// and object access; they differ in how they open a secure channel (their device key set and card-management
// service settings) and in the type name by which the rest of the system tells them apart.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "terminal/card/Card.h"
#include "terminal/card/MutualAuthentication.h"

namespace Orv::Middleware::Terminal {

// The settings section of the card-management service a class uses for type-5 channels.
enum class CasServiceSection { CasService, CasServiceNL };

// Builds the client of the card-management service for one type-5 authentication from the given section's
// settings. The service client library installs it (it depends on this library, not the other way round);
// until one is installed, type-5 channels fail with -2.
using SecureChannelServiceFactory = std::function<std::unique_ptr<ISecureChannelService>(CasServiceSection)>;
void SetSecureChannelServiceFactory(SecureChannelServiceFactory factory);

// The configuration script of one card class. The personalization library installs the scripts (it reads the
// job document, which this library does not know); a class without an installed script refuses Configure.
using ConfigurationScript =
    std::function<void(Card& card, const JobDocument::Job_Card_ContactChipData& chipData)>;
// Installs (or, with an empty script, removes) the script of the class of that name.
void SetConfigurationScript(std::string_view className, ConfigurationScript script);

// The generic applet on a Java Card platform without an issuer profile: object access, no secure channel.
class OrvEidBaseCard : public Card {
public:
    static constexpr std::string_view ClassName = "OrvEidBaseCard";

    OrvEidBaseCard(std::string readerName, std::string atr, std::shared_ptr<ICommandHandler> connection,
                   bool cachingEnabled, std::string typeName);

    // The content of EF.SN (D003) as upper-case hex; a failure of the read passes on.
    std::string ReadSerialNumber() override;

protected:
    // Runs the configuration script installed for className; none installed: -2.
    void RunConfigurationScript(std::string_view className,
                                const JobDocument::Job_Card_ContactChipData& chipData);
    // Moves the applet to PERSONALIZED (3) with its progress lines; the health card's omits the status line.
    void SetPersonalized(bool logStatusLine);

    // Fills the card-profile action table; every class derived from this one shares the same actions.
    void RegisterCardProfileActions();

    // The channel of the classes that hold a device key set: type 4 with the DevUser pair of keySet, type 5
    // through the card-management service of the given section, other types refused with -7.
    std::shared_ptr<ISecureChannel> OpenDeviceAuthenticatedChannel(SecureChannelType type,
                                                                   std::string_view keySet,
                                                                   CasServiceSection section);

    // The client of the card-management service for one type-5 authentication, from the installed factory;
    // -2 when none is installed.
    virtual std::unique_ptr<ISecureChannelService> CreateSecureChannelService(CasServiceSection section);
};

class OrvEidCard : public OrvEidBaseCard {
public:
    static constexpr std::string_view ClassName = "OrvEidCard";
    using OrvEidBaseCard::OrvEidBaseCard;
    std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType type) override;
    void Configure(const JobDocument::Job_Card_ContactChipData& chipData) override;
    void Personalize(int reserved1, int reserved2) override;
};

class OrvEidHealthCard : public OrvEidBaseCard {
public:
    static constexpr std::string_view ClassName = "OrvEidHealthCard";
    using OrvEidBaseCard::OrvEidBaseCard;
    std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType type) override;
    void Configure(const JobDocument::Job_Card_ContactChipData& chipData) override;
    void Personalize(int reserved1, int reserved2) override;
};

class NalCorporateCard : public OrvEidBaseCard {
public:
    static constexpr std::string_view ClassName = "NalCorporateCard";
    using OrvEidBaseCard::OrvEidBaseCard;
    std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType type) override;
    void Configure(const JobDocument::Job_Card_ContactChipData& chipData) override;
    void Personalize(int reserved1, int reserved2) override;
};

class TovCorporateCard : public OrvEidBaseCard {
public:
    static constexpr std::string_view ClassName = "TovCorporateCard";
    using OrvEidBaseCard::OrvEidBaseCard;
    std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType type) override;
    void Configure(const JobDocument::Job_Card_ContactChipData& chipData) override;
    void Personalize(int reserved1, int reserved2) override;
};

// Uses TovCorporateCard's keys, service settings and configuration script.
class PevCorporateCard : public TovCorporateCard {
public:
    static constexpr std::string_view ClassName = "PevCorporateCard";
    using TovCorporateCard::TovCorporateCard;
};

}  // namespace Orv::Middleware::Terminal
