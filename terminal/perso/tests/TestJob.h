// Personalization job documents for tests: the chip data of one card as XML, with test credentials made by
// the card simulator (never data of real holders), and the device key file the configuration scripts read.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/TestCredentials.h"
#include "testing/cardsim/TestKeys.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Terminal::Testing {

inline std::string HexOf(const std::string& text) {
    return CardSim::ToHex(CardSim::Bytes(text.begin(), text.end()));
}

// A test key pair's DER as ENCODE writes it: the private key (i2d_PrivateKey) or the public key (i2d_PUBKEY).
inline CardSim::Bytes KeyDer(int (*encode)(const EVP_PKEY*, unsigned char**), EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = encode(key, &der);
    CardSim::Bytes bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}
inline CardSim::Bytes PrivateKeyDer(EVP_PKEY* key) { return KeyDer(i2d_PrivateKey, key); }
inline CardSim::Bytes PublicKeyDer(EVP_PKEY* key) { return KeyDer(i2d_PUBKEY, key); }

// One job entry of a list: its type attribute and its XML children.
struct JobEntry {
    std::string type;
    std::string children;
};

// The chip data of one job card. Optional text members are left out when empty.
struct TestChipData {
    std::optional<std::string> serialNumber =
        "ORV-CARD-001"
        "1A2B3C4D";                                          // text; bytes 13-20 "1A2B3C4D"
    std::vector<std::pair<std::string, std::string>> texts;  // element name, value, in order
    std::optional<CardSim::Bytes> picture;
    std::vector<JobEntry> certificates, pins, symmetricKeys, asymmetricKeys;

    static JobEntry Certificate(const std::string& type, const CardSim::Bytes& der) {
        return {type, "<Certificate>" + CardSim::ToHex(der) + "</Certificate>"};
    }
    static JobEntry Pin(const std::string& type, const std::string& value) {
        return {type, "<InitialValue>" + HexOf(value) + "</InitialValue>"};
    }
    static JobEntry SymmetricKey(const std::string& type, const CardSim::Bytes& enc,
                                 const CardSim::Bytes& mac) {
        return {type,
                "<EncKey>" + CardSim::ToHex(enc) + "</EncKey><MacKey>" + CardSim::ToHex(mac) + "</MacKey>"};
    }
    static JobEntry AsymmetricKey(const std::string& type, EVP_PKEY* key) {
        return {type, "<PrivateKey>" + CardSim::ToHex(PrivateKeyDer(key)) + "</PrivateKey>"};
    }
    // A key entry that also carries the public key (the health card's job lists both).
    static JobEntry KeyPair(const std::string& type, EVP_PKEY* key) {
        JobEntry entry = AsymmetricKey(type, key);
        entry.children += "<PublicKey>" + CardSim::ToHex(PublicKeyDer(key)) + "</PublicKey>";
        return entry;
    }

    std::string Xml() const {
        static const char* const order[] = {
            "CardNumber", "IssueDate",   "ExpirationDate", "FirstName",       "LastName",
            "BirthDate",  "BirthPlace",  "Gender",         "Residence",       "Oib",
            "Employer",   "Department",  "Function",       "ReferenceNumber", "Additional",
            "Picture",    "Nationality", "Issuer",         "IssuingState"};
        std::string xml = "<Job Id=\"job\"><Card Id=\"card\"><ContactChipData>";
        if (serialNumber) xml += "<SerialNumber>" + HexOf(*serialNumber) + "</SerialNumber>";
        for (const char* name : order) {
            if (std::string(name) == "Picture") {
                if (picture) xml += "<Picture>" + CardSim::ToHex(*picture) + "</Picture>";
                continue;
            }
            for (const auto& [element, value] : texts)
                if (element == name) xml += "<" + element + ">" + value + "</" + element + ">";
        }
        const auto list = [&](const char* outer, const char* inner, const std::vector<JobEntry>& entries) {
            if (entries.empty()) return;
            xml += std::string("<") + outer + ">";
            for (const JobEntry& e : entries)
                xml +=
                    std::string("<") + inner + " type=\"" + e.type + "\">" + e.children + "</" + inner + ">";
            xml += std::string("</") + outer + ">";
        };
        list("Certificates", "Certificate", certificates);
        list("Pins", "Pin", pins);
        list("SymmetricKeys", "SymmetricKey", symmetricKeys);
        list("AsymmetricKeys", "AsymmetricKey", asymmetricKeys);
        return xml + "</ContactChipData></Card></Job>";
    }
};

// The administrator key set of the test jobs (a TEST pair of the simulator's kind).
inline CardSim::Sm::DeviceKeyPair JobAdminKeys() { return CardSim::TestKeys::Pair("DevAdmin/Job"); }

// A job with everything the national eID card's script reads: holder texts, picture, the three
// certificates, the holder PIN, both private keys and the administrator key set.
inline TestChipData FullOrvEidJob(const CardSim::TestCredential& authentication,
                                  const CardSim::TestCredential& signature, const CardSim::TestCredential& ca,
                                  const std::string& pin) {
    TestChipData job;
    job.texts = {{"CardNumber", "112233445"}, {"IssueDate", "20260101"}, {"ExpirationDate", "20360101"},
                 {"FirstName", "ANA"},        {"LastName", "HORVAT"},    {"BirthDate", "19800214"},
                 {"BirthPlace", "ZAGREB"},    {"Gender", "F"},           {"Residence", "ZAGREB, ILICA 1"},
                 {"Oib", "12345678903"},      {"Nationality", "HRV"},    {"Issuer", "PU ZAGREB"},
                 {"IssuingState", "HRV"}};
    job.picture = CardSim::Bytes(300);
    for (std::size_t i = 0; i < job.picture->size(); ++i)
        (*job.picture)[i] = static_cast<std::uint8_t>(i * 7);
    job.certificates = {TestChipData::Certificate("1", authentication.certificate),
                        TestChipData::Certificate("2", signature.certificate),
                        TestChipData::Certificate("6", ca.certificate)};
    job.pins = {TestChipData::Pin("1", pin)};
    const auto admin = JobAdminKeys();
    job.symmetricKeys = {TestChipData::SymmetricKey("3", admin.ke, admin.km)};
    job.asymmetricKeys = {TestChipData::AsymmetricKey("1", authentication.key.get()),
                          TestChipData::AsymmetricKey("2", signature.key.get())};
    return job;
}

// The least the script accepts: a serial number, a picture and the administrator key set.
inline TestChipData MinimalOrvEidJob() {
    TestChipData job;
    job.picture = CardSim::Bytes{0xFF, 0xD8, 0xFF, 0xD9};
    const auto admin = JobAdminKeys();
    job.symmetricKeys = {TestChipData::SymmetricKey("3", admin.ke, admin.km)};
    return job;
}

// The health card's default initial PIN in the test key file.
inline constexpr char HealthDefaultPin[] = "13579";

// The device key file with the simulator's test key sets: DevUser of every class and the personalisation
// sets of the national eID and health cards, the health card's default administrator key set and PIN.
inline std::string TestDeploymentKeys() {
    std::string text;
    for (const char* keySet : TestKeyFile::KeySets) {
        const auto user = CardSim::TestKeys::Pair(std::string("DevUser/") + keySet);
        text += std::string("[") + keySet + "]\nDevUserEnc = " + CardSim::ToHex(user.ke) +
                "\nDevUserMac = " + CardSim::ToHex(user.km) + "\n";
        const std::string name = keySet;
        if (name == "OrvEidCard" || name == "OrvEidHealthCard") {
            const auto perso = CardSim::TestKeys::Pair("DevPerso/OrvEidBaseCard");
            text += "DevPersoEnc = " + CardSim::ToHex(perso.ke) +
                    "\nDevPersoMac = " + CardSim::ToHex(perso.km) + "\n";
        }
        if (name == "TovCorporateCard") {
            const auto perso = CardSim::TestKeys::Pair("DevPerso/TovCorporateCard");
            text += "DevPersoEnc = " + CardSim::ToHex(perso.ke) +
                    "\nDevPersoMac = " + CardSim::ToHex(perso.km) + "\n";
        }
        if (name == "OrvEidHealthCard") {
            const auto admin = CardSim::TestKeys::Pair("DevAdmin/OrvEidHealthCard");
            text += "DevAdminEnc = " + CardSim::ToHex(admin.ke) +
                    "\nDevAdminMac = " + CardSim::ToHex(admin.km) +
                    "\nDefaultPin = " + HexOf(HealthDefaultPin) + "\n";
        }
    }
    return text;
}

}  // namespace Orv::Middleware::Terminal::Testing
