// The built-in card profiles.
#include "testing/cardsim/CardProfile.h"

#include <stdexcept>

#include "testing/cardsim/TestKeys.h"

namespace Orv::CardSim::Profiles {
namespace {

// A 7-byte UID as an ISO 14443 double-size UID would look (manufacturer byte first).
const Bytes kDefaultUid{0x04, 0x5A, 0x1E, 0x33, 0x92, 0x6C, 0x80};

// EF.SN of every profile: 16 bytes, the last 8 of which are SN.ICC in device authentication.
const Bytes kDefaultSerialNumber{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x4F, 0x52, 0x56, 0x00, 0x12, 0x34, 0x56, 0x78};

// Private keys of 2048 bits: 256 bytes.
constexpr std::uint16_t kPrivateKeySize = 256;

// The configured applet's PINs and keys: PINs 01 and 02, private keys 01 (guarded by PIN 02) and 02 (guarded
// by PIN 01), and the headers of the device keys' secret-key objects.
void AddDefaultSecurityObjects(CardProfile& profile) {
    profile.securityObjects.AddPin(0x01, {kDefaultPin01});
    profile.securityObjects.AddPin(0x02, {kDefaultPin02});
    for (std::uint8_t reference : {std::uint8_t{0x01}, std::uint8_t{0x02}}) {
        // The key behind the certificate file of the same reference, so that signatures verify against it.
        const auto credential = profile.certificateKeys.find(reference);
        profile.privateKeys[reference] = credential != profile.certificateKeys.end()
                                             ? RsaKeyPair(credential->second->key)
                                             : RsaKeyPair(reference);
        profile.securityObjects.AddPrivateKey(reference, kPrivateKeySize);
    }
    profile.keyPins = {{0x01, 0x02}, {0x02, 0x01}};
    for (const auto& [reference, pair] : profile.deviceKeys) {
        profile.securityObjects.AddSecretKey(reference,
                                             static_cast<std::uint16_t>(pair.ke.size() + pair.km.size()));
    }
}

// Compact access rules: the access-mode byte 03 (read and update present), then update never, read always.
const Bytes kReadOnly{0x03, 0xFF, 0x00};

// The holder's identity (element 01, thirteen text elements) and the card data (element 04, five), test
// values.
const char* const kIdentityFields[] = {
    "ANA", "HORVAT", "19800214", "ZAGREB", "F", "ZAGREB, ILICA 1", "12345678903", "", "", "", "", "", "HRV"};
const char* const kCardInfoFields[] = {"112233445", "20230115", "20330115", "PU ZAGREB", "HRV"};

template <std::size_t N>
Bytes TextFields(std::uint8_t outerTag, const char* const (&fields)[N]) {
    Bytes inner;
    for (std::size_t i = 0; i < N; ++i) {
        const std::string_view text(fields[i]);
        const Bytes value(text.begin(), text.end());
        const Bytes element = CardFiles::Element(static_cast<std::uint8_t>(i + 1), value);
        inner.insert(inner.end(), element.begin(), element.end());
    }
    return CardFiles::Element(outerTag, inner);
}

// A made-up picture: a JPEG start and end marker around 1200 bytes in all.
Bytes TestPicture() {
    Bytes picture{0xFF, 0xD8, 0xFF, 0xE0};
    for (std::size_t i = picture.size(); i < 1198; ++i)
        picture.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    picture.push_back(0xFF);
    picture.push_back(0xD9);
    return picture;
}

CardFile SerialNumberFile(const Bytes& serialNumber) {
    return CardFiles::Elementary(0xD003, serialNumber, 0, kReadOnly);
}

// The file tree of a personalized card: EF.SN, the holder's files under CD00 and the certificates under C000
// (C003 to C005 absent), each certificate over the key pair of the same reference.
void AddPersonalizedFiles(CardProfile& profile) {
    using namespace CardFiles;
    // A profile given credentials of its own keeps them.
    if (profile.certificateKeys.count(0x01) == 0)
        profile.certificateKeys[0x01] = TestCredentials::Authentication();
    if (profile.certificateKeys.count(0x02) == 0)
        profile.certificateKeys[0x02] = TestCredentials::Signature();
    const auto certificateFile = [&](std::uint16_t id, std::uint8_t keyReference) {
        return Allocated(id, 0x0800, Element(0x03, profile.certificateKeys.at(keyReference)->certificate), 0,
                         kReadOnly);
    };
    profile.masterFile = MasterFile({
        SerialNumberFile(profile.serialNumber),
        Dedicated(0xCD00, {Allocated(0xCD01, 0x0200, TextFields(0x01, kIdentityFields), 0x01, kReadOnly),
                           Allocated(0xCD02, 0x0800, Element(0x02, TestPicture()), 0x02, kReadOnly),
                           Allocated(0xCD03, 0x0100, TextFields(0x04, kCardInfoFields), 0x03, kReadOnly)}),
        Dedicated(0xC000, {certificateFile(0xC001, 0x01), certificateFile(0xC002, 0x02)}),
    });
}

// Every registered card class but the unconfigured applet is a personalized card; that applet holds only
// EF.SN, and a card of no class has no file commands.
void AddFiles(CardProfile& profile) {
    if (profile.cardClass.empty()) return;
    if (profile.cardClass == "OrvEidBaseCard") {
        profile.masterFile = CardFiles::MasterFile({SerialNumberFile(profile.serialNumber)});
        return;
    }
    AddPersonalizedFiles(profile);
}

CardProfile Make(std::string name, std::string cardClass, std::string_view atrHex) {
    auto atr = FromHex(atrHex);
    if (!atr) throw std::logic_error("bad built-in ATR");
    CardProfile profile{std::move(name), std::move(cardClass), std::move(*atr), kDefaultUid};
    profile.serialNumber = kDefaultSerialNumber;
    AddFiles(profile);
    return profile;
}

// A card class with secure messaging and its test device keys: its own DevUser pair, the DevPerso pair of its
// family and a DevAdmin pair.
CardProfile WithSecureMessaging(CardProfile profile, std::string_view devUser, std::string_view devPerso,
                                std::string_view devAdmin = "CardManagement") {
    using namespace Sm::DeviceKeyReference;
    profile.secureMessaging = true;
    profile.deviceKeys[kDevUser] = TestKeys::Pair(std::string("DevUser/").append(devUser));
    profile.deviceKeys[kDevPerso] = TestKeys::Pair(std::string("DevPerso/").append(devPerso));
    profile.deviceKeys[kDevAdmin] = TestKeys::Pair(std::string("DevAdmin/").append(devAdmin));
    AddDefaultSecurityObjects(profile);
    return profile;
}

}  // namespace

void ReplaceCredential(CardProfile& profile, std::uint8_t reference,
                       std::shared_ptr<const TestCredential> credential) {
    if (!profile.masterFile || profile.certificateKeys.count(reference) == 0)
        throw std::logic_error("the profile has no certificate of that reference");
    profile.certificateKeys[reference] = credential;
    profile.privateKeys[reference] = RsaKeyPair(credential->key);
    AddFiles(profile);
}

CardProfile OrvEidCard() {
    return WithSecureMessaging(
        Make("OrvEidCard", "OrvEidCard", "3BFF1300008131FE450031B9640444ECC17394018082900012"), "OrvEidCard",
        "OrvEidBaseCard");
}
// The generic applet before configuration: it speaks secure messaging but holds no device keys yet.
CardProfile OrvEidBaseCard() {
    CardProfile profile = Make("OrvEidBaseCard", "OrvEidBaseCard", "3BF91300008131FE454A434F503234325233A2");
    profile.secureMessaging = true;
    return profile;
}
CardProfile OrvEidHealthCard() {
    return WithSecureMessaging(
        Make("OrvEidHealthCard", "OrvEidHealthCard", "3BFF1300008131FE450031B9640402ECC17394018082900054"),
        "OrvEidHealthCard", "OrvEidBaseCard", "OrvEidHealthCard");
}
CardProfile NalCorporateCard() {
    return WithSecureMessaging(
        Make("NalCorporateCard", "NalCorporateCard", "3BFF1300008131FE450031B9640401ECC17394018082900057"),
        "NalCorporateCard", "NalCorporateCard");
}
CardProfile PevCorporateCard() {
    return WithSecureMessaging(
        Make("PevCorporateCard", "PevCorporateCard", "3BFF1300008131FE450031B9640403ECC17394018082900055"),
        "TovCorporateCard", "TovCorporateCard");
}
CardProfile TovCorporateCard() {
    return WithSecureMessaging(
        Make("TovCorporateCard", "TovCorporateCard", "3BFF1300008131FE450031B9640404ECC17394018082900052"),
        "TovCorporateCard", "TovCorporateCard");
}
CardProfile PlainCard() { return Make("PlainCard", "", "3B80800101"); }

std::vector<CardProfile> All() {
    return {OrvEidCard(),       OrvEidBaseCard(),   OrvEidHealthCard(), NalCorporateCard(),
            PevCorporateCard(), TovCorporateCard(), PlainCard()};
}

std::optional<CardProfile> Find(std::string_view name) {
    for (CardProfile& profile : All()) {
        if (profile.name == name) return std::move(profile);
    }
    return std::nullopt;
}

}  // namespace Orv::CardSim::Profiles
