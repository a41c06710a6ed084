// What a simulated card is: its identity (ATR, card class, UID) and, as the simulator grows, its files, PINs,
// keys and security data objects. Tests build a profile, change what they need, and hand it to SimulatedCard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/CardFiles.h"
#include "testing/cardsim/SecurityObjects.h"
#include "testing/cardsim/TestCredentials.h"
#include "testing/cardsim/sm/CardMutualAuthentication.h"

namespace Orv::CardSim {

// A blank chip before and during its initialisation: the root applet's transport key, what was written to
// the chip's memory, and the GlobalPlatform card manager's packages and applet (ChipCommands.h).
struct ChipState {
    Bytes transportKey{};                     // selects the root applet (00 A4 04 00)
    std::map<std::uint32_t, Bytes> memory{};  // written chip memory by its three-byte address
    bool isProtected = false;                 // the chip starts in its card manager from the next reset on
    bool isFused = false;                     // the root applet is gone for good
    bool cardManagerActive = false;           // set at a reset of a protected chip
    std::map<Bytes, Bytes> packages{};        // loaded packages: AID -> load file (without the C4 tag)
    std::optional<Bytes> appletInstance{};    // the installed IAS-ECC applet's instance AID
    Bytes storeData{};                        // the card manager's last STORE DATA
};

struct CardProfile {
    std::string name;       // the profile's name, as chosen on the bridge's command line
    std::string cardClass;  // the card class the host should pick from the ATR; empty for an unregistered ATR
    Bytes atr;              // contact ATRs offering T=1, as pcscd needs over the virtual reader
    Bytes uid;              // answered to FF CA 00 00

    // Secure messaging and device authentication (on for the card classes that open secure channels; see
    // SimulatedCard::EnableSecureMessaging). The device key pairs by reference (0C DevUser, 0A DevAdmin,
    // 10 DevPerso) are test values from TestKeys.h; EF.SN's last 8 bytes are the card's SN.ICC.
    bool secureMessaging = false;
    std::map<std::uint8_t, Sm::DeviceKeyPair> deviceKeys{};
    Bytes serialNumber{};

    // The applet's life-cycle status (0-5; none: the applet is not installed and answers 6700) and the data
    // of GET APPLET VERSION (a count n, n big-endian 16-bit values, then text bytes).
    std::optional<std::uint8_t> appletStatus = 4;
    Bytes appletVersion{0x02, 0x00, 0x01, 0x00, 0x02};
    // The IAS applet's security data objects, PINs and private-key operations (SecurityCommands.h). PIN
    // values, tries and lengths live in the PIN objects (securityObjects.PinValue(0x02), SetPinValue). The
    // RSA key pairs of the private keys by reference (0x01, 0x02) are made at run time on first use
    // (privateKeys.at(0x01).Get()); certificates for them are built from privateKeys. keyPins names the PIN
    // whose verification a private key's signature and decipherment need.
    SecurityObjectStore securityObjects{};
    std::map<std::uint8_t, RsaKeyPair> privateKeys{};
    std::map<std::uint8_t, std::uint8_t> keyPins{};
    bool keyOperationsNeedSecureMessaging = true;       // INTERNAL AUTHENTICATE and PSO DECIPHER
    bool pinCommandsNeedSecureMessaging = false;        // VERIFY and CHANGE REFERENCE DATA
    bool resetRetryCounterNeedsSecureMessaging = true;  // RESET RETRY COUNTER
    // The file tree under the master file 3F00, answered by the file commands (CardFileSystem.h); a profile
    // without one has no file commands. EF.SN (D003) holds serialNumber when the profile is built; a test
    // that changes one changes the other too.
    std::optional<CardFile> masterFile{};
    // The key pairs behind the certificate files, by private-key reference (01 for C000C001, 02 for
    // C000C002).
    std::map<std::uint8_t, std::shared_ptr<const TestCredential>> certificateKeys{};

    // A blank applet that a configuration script turns into a card (the Blank profiles): the secret keys it
    // is given become its device keys (10, 0C, 0A...), the private keys it is given are the keys it signs
    // and deciphers with, EF.SN as written is its SN.ICC, and from status 2 on it enforces the access rules
    // of its files and security data objects (AccessRules.h).
    bool configurable = false;

    // A blank chip (Profiles::BlankChip): the chip's own commands answer until the IAS-ECC applet is
    // installed and made the card's application; from the next reset on the card is the blank applet of the
    // family its historical bytes name.
    std::optional<ChipState> chip{};
};

namespace Profiles {

// The PIN values of the built-in profiles that hold the configured applet (test values).
inline constexpr const char* kDefaultPin01 = "1234";
inline constexpr const char* kDefaultPin02 = "12345678";

// One profile per card class, with the class's contact ATR.
CardProfile OrvEidCard();
CardProfile OrvEidBaseCard();
CardProfile OrvEidHealthCard();
CardProfile NalCorporateCard();
CardProfile PevCorporateCard();
CardProfile TovCorporateCard();
// A card whose ATR no card class claims.
CardProfile PlainCard();

// The blank applet of a card class's family, as chip initialisation leaves it: the class's contact ATR
// (so the host picks that class), applet status 1 (not configured), secure messaging without device keys,
// no security data objects, and only EF.SN (D003, the 16-byte serial number) and EF.DIR (2F00, 64 zero
// bytes) in the master file; configurable. cardClass is one of OrvEidCard, OrvEidHealthCard,
// NalCorporateCard, TovCorporateCard, PevCorporateCard (else std::invalid_argument). Profile name: "Blank"
// followed by the class name.
CardProfile Blank(std::string_view cardClass);
CardProfile BlankOrvEidCard();
CardProfile BlankOrvEidHealthCard();
CardProfile BlankNalCorporateCard();
CardProfile BlankTovCorporateCard();
CardProfile BlankPevCorporateCard();

// Puts another key pair and certificate behind the certificate file and private key of that reference (01
// or 02) of a personalized profile.
void ReplaceCredential(CardProfile& profile, std::uint8_t reference,
                       std::shared_ptr<const TestCredential> credential);

// A blank chip with the JCOP ATR of OrvEidBaseCard, no applet and the test transport key
// (BlankChipTransportKey): what chip initialisation starts from. Not in All(); Find knows it as "BlankChip".
CardProfile BlankChip();
Bytes BlankChipTransportKey();

std::vector<CardProfile> All();
std::optional<CardProfile> Find(std::string_view name);

}  // namespace Profiles
}  // namespace Orv::CardSim
