// The simulated card's file system on raw APDUs: selection rules, binary reads and writes at the file's
// edges, file creation and deletion, and the test certificates of the personalized profiles.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <vector>

#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

Bytes Hex(std::string_view text) { return FromHex(text).value(); }

std::string Send(SimulatedCard& card, std::string_view command) {
    const Exchange e = card.Transmit(Hex(command));
    EXPECT_EQ(e.event, ExchangeEvent::None);
    return ToHex(e.response);
}

TEST(CardFileSystemTest, SelectAndReadBinaryAnswerAsTheStandardSays) {
    SimulatedCard card(Profiles::OrvEidCard());
    const std::string serial = ToHex(card.Profile().serialNumber);
    // clang-format off
    const std::pair<std::string_view, std::string> steps[] = {
        {"00B0000010", "6986"},                                         // the MF is current: no EF
        {"00A4000C023F0000", "9000"},
        {"00A4090402D00300", "621280020010820101" "8302D003A1058C0303FF00" "9000"},
        {"00B0000010", serial + "9000"},                                // exactly the rest
        {"00B00008FF", serial.substr(16) + "6282"},                     // fewer than Le
        {"00B0001000", "6B00"},                                         // at the end
        {"00B0800000", "6A81"},                                         // short identifier addressing
        {"00A4090402C00100", "6A82"},                                   // C001 is not in the MF
        {"00B0000002", serial.substr(0, 4) + "9000"},                   // and D003 stays selected
        {"00A4090402C00000", "620782013883" "02C000" "9000"},             // a DF: no size
        {"00A4090404C000C00100", "6A82"},                               // 09: from the current DF ...
        {"00A4090C02C00100", "9000"},                                   // ... so C001 alone
        {"00A4000C02C00200", "9000"},                                   // by id: a file of the current DF
        {"00A4080C04CD00CD0100", "9000"},                               // 08: from the MF
        {"00A40904", "6A87"},
        {"00A4090502D00300", "6A86"},
    };
    // clang-format on
    for (const auto& [command, expected] : steps) EXPECT_EQ(Send(card, command), expected) << command;
}

TEST(CardFileSystemTest, UpdateBinaryStaysInsideTheFile) {
    SimulatedCard card(Profiles::OrvEidCard());
    Send(card, "00A4090402D00300");
    EXPECT_EQ(Send(card, "00D6000E02AABB00"), "9000");
    EXPECT_EQ(Send(card, "00D6000F02AABB00"), "6A84");  // one byte past the end
    EXPECT_EQ(Send(card, "00D6001101AA00"), "6B00");
    EXPECT_EQ(Send(card, "00B0000E02"), "AABB9000");
    card.Reset();
    EXPECT_EQ(Send(card, "00D6000001AA00"), "6986") << "a reset selects the MF again";
    EXPECT_EQ(ToHex(Bytes(card.Profile().masterFile->Child(0xD003)->content.end() - 2,
                          card.Profile().masterFile->Child(0xD003)->content.end())),
              "AABB")
        << "files survive resets";
}

TEST(CardFileSystemTest, CreateAndDeleteFiles) {
    SimulatedCard card(Profiles::OrvEidCard());
    EXPECT_EQ(Send(card, "00A4090402C00000"),
              "620782013883"
              "02C000"
              "9000");
    // clang-format off
    const std::pair<std::string_view, std::string> steps[] = {
        {"00E000001B621980020800880082010183" "02C003A10A8C087FFFFFFFFFFFFFFF00", "9000"},
        {"00B0000004", "000000009000"},                                 // the new file is current
        {"00E000001B621980020800880082010183" "02C003A10A8C087FFFFFFFFFFFFFFF00", "6A89"},
        {"00E0000005620382013800", "6A80"},                             // no identifier
        {"00E0000009620782010283" "02C00700", "6A81"},                   // a record file
        {"00E4000000", "9000"},                                         // deletes C003 ...
        {"00A4000C02C00300", "6A82"},
        {"00E40000" "02C00200", "9000"},                                // ... and C002 by identifier
        {"00A4000C02C00200", "6A82"},
        {"00A4000C023F0000", "9000"},
        {"00E4000000", "6985"},                                         // the MF stays
        {"00E40000" "02C00000", "9000"},                                // a DF goes with its files
        {"00A4080C04C000C00100", "6A82"},
    };
    // clang-format on
    for (const auto& [command, expected] : steps) EXPECT_EQ(Send(card, command), expected) << command;
}

TEST(CardFileSystemTest, ProfilesCarryTheirFileTrees) {
    for (const CardProfile& profile : Profiles::All()) {
        SCOPED_TRACE(profile.name);
        SimulatedCard card(profile);
        if (profile.cardClass.empty()) {
            EXPECT_EQ(Send(card, "00A4000C023F0000"), "6D00");
            continue;
        }
        EXPECT_EQ(Send(card, "00A4090C02D00300"), "9000");
        EXPECT_EQ(Send(card, "00B0000000"), ToHex(profile.serialNumber) + "6282");
        const bool personalized = profile.cardClass != "OrvEidBaseCard";
        for (std::string_view path : {"CD00CD01", "CD00CD02", "CD00CD03"})
            EXPECT_EQ(Send(card, std::string("00A4080C04") + std::string(path) + "00"),
                      personalized ? "9000" : "6A82")
                << path;
        // One certificate file for each of the holder's keys (C001 and C002; the health card C001 and C003).
        for (std::uint8_t reference = 1; reference <= 5; ++reference) {
            const std::string path = "C000C00" + std::to_string(reference);
            const bool held = personalized && profile.certificateKeys.count(reference) != 0;
            EXPECT_EQ(Send(card, "00A4080C04" + path + "00"), held ? "9000" : "6A82") << path;
        }
        if (personalized) {
            EXPECT_EQ(profile.certificateKeys.size(), 2u);
        }
    }
}

// The certificates are what the PKCS#11 attributes are derived from: their key usages must be the ones asked
// for, and each must certify the key pair kept beside it.
TEST(CardFileSystemTest, TestCertificatesCarryTheirKeyUsagesAndKeys) {
    const CardProfile profile = Profiles::OrvEidCard();
    struct Case {
        std::uint8_t reference;
        std::uint16_t fileId;
        std::uint32_t keyUsage;
        bool smartCardLogon;
    };
    for (const Case& c : {Case{0x01, 0xC001, KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT, true},
                          Case{0x02, 0xC002, KU_NON_REPUDIATION, false}}) {
        SCOPED_TRACE(c.reference);
        const auto& credential = profile.certificateKeys.at(c.reference);
        const unsigned char* der = credential->certificate.data();
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            d2i_X509(nullptr, &der, static_cast<long>(credential->certificate.size())), X509_free);
        ASSERT_NE(certificate, nullptr);
        EXPECT_EQ(X509_get_key_usage(certificate.get()), c.keyUsage);
        std::vector<int> purposes;
        if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
                X509_get_ext_d2i(certificate.get(), NID_ext_key_usage, nullptr, nullptr))) {
            for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i)
                purposes.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
            EXTENDED_KEY_USAGE_free(eku);
        }
        const std::vector<int> expected =
            c.smartCardLogon ? std::vector<int>{NID_client_auth, NID_ms_smartcard_login} : std::vector<int>{};
        EXPECT_EQ(purposes, expected);
        EXPECT_EQ(X509_check_private_key(certificate.get(), credential->key.get()), 1);
        EXPECT_EQ(EVP_PKEY_get_bits(credential->key.get()), 2048);

        // Stored as 03 82 HH LL and the DER, in a file of 2048 bytes.
        CardFile mf = *profile.masterFile;
        const Bytes& content = mf.Child(0xC000)->Child(c.fileId)->content;
        ASSERT_EQ(content.size(), 0x0800u);
        const std::size_t length = credential->certificate.size();
        EXPECT_EQ(ToHex(Bytes(content.begin(), content.begin() + 4)),
                  ToHex(Bytes{0x03, 0x82, static_cast<std::uint8_t>(length >> 8),
                              static_cast<std::uint8_t>(length)}));
        EXPECT_EQ(Bytes(content.begin() + 4, content.begin() + 4 + static_cast<std::ptrdiff_t>(length)),
                  credential->certificate);
    }
    EXPECT_NE(profile.certificateKeys.at(0x01)->certificate, profile.certificateKeys.at(0x02)->certificate);
}

}  // namespace
}  // namespace Orv::CardSim
