// The simulated card's security data objects, PINs and private-key operations, APDU by APDU.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <string>

#include "testing/cardsim/SecurityCommands.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

// FromHex gives an optional, so value() throws on a malformed literal and a typing error stops the
// test instead of sending a damaged APDU.
Bytes Hex(std::string_view text) { return FromHex(text).value(); }

// Sends one command and splits the raw answer: the last two bytes become the status word, high
// byte first (6A 88 gives 0x6A88), and what precedes them is the data. An answer shorter than two
// bytes has no status word and comes back as a default ResponseApdu. A reset or removal is
// reported as a failure, but the test goes on.
ResponseApdu Send(SimulatedCard& card, std::string_view command) {
    const Exchange e = card.Transmit(Hex(command));
    EXPECT_EQ(e.event, ExchangeEvent::None);
    ResponseApdu response;
    if (e.response.size() < 2) return response;
    response.data.assign(e.response.begin(), e.response.end() - 2);
    response.sw = static_cast<std::uint16_t>(e.response[e.response.size() - 2] << 8 | e.response.back());
    return response;
}

// One row of an APDU script: the hex command, the status word it must get, and a description that
// is printed when they differ.
struct Step {
    const char* what;
    std::string command;
    std::uint16_t sw;
};

// The steps share one card, so try counters, verified PINs and the key environment carry over from
// row to row. Moving or dropping a row can change the status words expected after it. Response
// data is not looked at here.
void RunSteps(SimulatedCard& card, const std::vector<Step>& steps) {
    for (const Step& step : steps) EXPECT_EQ(Send(card, step.command).sw, step.sw) << step.what;
}

// The key operations without a secure channel, so that plain APDUs reach them.
CardProfile WithoutSecureMessagingForKeys() {
    // A copy, so the flag changes for this one card and not for other tests that use the same
    // profile.
    CardProfile profile = Profiles::OrvEidCard();
    profile.keyOperationsNeedSecureMessaging = false;
    return profile;
}

TEST(SecurityCommandsTest, ConfiguredProfilesHoldPinsAndKeys) {
    // The PIN that guards each private key, by profile: the configured cards' own PIN sets.
    using KeyPins = std::map<std::uint8_t, std::uint8_t>;
    // Inner maps go from private key reference to PIN reference. On NalCorporateCard both keys
    // hang on PIN 02, so the checks below also demand that this card has no PIN 01.
    const std::map<std::string, KeyPins> expected = {
        {"OrvEidCard", {{0x01, 0x02}, {0x02, 0x01}}},
        {"PevCorporateCard", {{0x01, 0x02}, {0x02, 0x01}}},
        {"TovCorporateCard", {{0x01, 0x02}, {0x02, 0x01}}},
        {"NalCorporateCard", {{0x01, 0x02}, {0x02, 0x02}}},
        {"OrvEidHealthCard", {{0x01, 0x02}, {0x03, 0x02}}},
    };
    for (const CardProfile& profile : Profiles::All()) {
        SCOPED_TRACE(profile.name);
        const bool configured = profile.secureMessaging && !profile.deviceKeys.empty();
        const SecurityObjectStore& store = profile.securityObjects;
        const auto found = expected.find(profile.name);
        // Works in both directions: a profile with secure messaging and device keys must have a
        // row in the table, and any other profile must have none. It has to be fatal, because the
        // next line dereferences the iterator.
        ASSERT_EQ(found != expected.end(), configured);
        // For an unconfigured profile the expected map is empty, so the same checks then require
        // no private keys and neither of the two PINs.
        const KeyPins keyPins = configured ? found->second : KeyPins{};
        EXPECT_EQ(profile.keyPins, keyPins);
        EXPECT_EQ(profile.privateKeys.size(), keyPins.size());
        // A PIN belongs on the card exactly when some key is guarded by it.
        const auto guards = [&](std::uint8_t pin) {
            return std::any_of(keyPins.begin(), keyPins.end(),
                               [pin](const auto& k) { return k.second == pin; });
        };
        EXPECT_EQ(store.PinValue(0x01).has_value(), guards(0x01));
        EXPECT_EQ(store.PinValue(0x02).has_value(), guards(0x02));
        if (!configured) continue;
        if (guards(0x01)) {
            EXPECT_EQ(*store.PinValue(0x01), Profiles::kDefaultPin01);
        }
        // Needs no guard like the one above: each row of the table has a key under PIN 02.
        EXPECT_EQ(*store.PinValue(0x02), Profiles::kDefaultPin02);
        for (const auto& [key, pin] : keyPins) {
            EXPECT_TRUE(store.Find(SdoClassByte::kPrivateKey, key));
            // Each key's certificate file certifies that key.
            EXPECT_EQ(profile.certificateKeys.count(key), 1u);
        }
        for (int reference : {0x0C, 0x0A, 0x10})
            EXPECT_TRUE(store.Find(SdoClassByte::kSecretKey, static_cast<std::uint8_t>(reference)));
    }
    // One key pair per reference for the whole process, 2048 bits.
    const auto key = Profiles::OrvEidCard().privateKeys.at(0x01).Get();
    // This compares pointers, so two profiles must hand out the very same key object, not just
    // keys with equal contents.
    EXPECT_EQ(key, Profiles::NalCorporateCard().privateKeys.at(0x01).Get());
    EXPECT_NE(key, Profiles::OrvEidCard().privateKeys.at(0x02).Get());
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

TEST(SecurityCommandsTest, PinAnswers) {
    SimulatedCard card(Profiles::OrvEidCard());
    // Follows the try counter of PIN 01, which starts at 3. A wrong value leaves 2 (63C2), and the
    // two length errors cost nothing, since asking the state still gives 63C2. The right value
    // restores 3, so the change with a wrong old value shows 63C2 again; two more wrong values
    // lead to 0. A change command carries old and new value without a separator: the stored length
    // of 4 splits 3132333435 into "1234" and "5", which is too short.
    RunSteps(card,
             {
                 {"wrong value", "00200001 04 39393939 00", 0x63C2},
                 {"blanks longer than the maximum cost no try", "00200001 09 202020202020202020 00", 0x6700},
                 {"too short", "00200001 03 313233 00", 0x6700},
                 {"state asked, not verified", "00200001 00", 0x63C2},
                 {"right value", "00200001 04 31323334 00", 0x9000},
                 {"state asked, verified", "00200001 00", 0x9000},
                 {"no such PIN", "00200009 04 31323334 00", 0x6A88},
                 {"P1 other than 00", "00200101 04 31323334 00", 0x6A86},
                 {"change that cannot be split", "00240001 04 31323334 00", 0x6700},
                 {"change to a too short value", "00240001 05 3132333435 00", 0x6700},
                 {"change with a wrong old value", "00240001 08 3939393935363738 00", 0x63C2},
                 {"unblock without a channel", "002C0201 04 35363738 00", 0x6982},
                 {"wrong", "00200001 04 39393939 00", 0x63C1},
                 {"wrong, last try", "00200001 04 39393939 00", 0x63C0},
                 {"blocked", "00200001 04 31323334 00", 0x6983},
                 {"blocked, state asked", "00200001 00", 0x6983},
                 {"blocked, change", "00240001 08 3132333435363738 00", 0x6983},
             });
    // Blocking leaves the value in place: the correct PIN was refused because of the counter
    // alone, and the refused change wrote nothing.
    EXPECT_EQ(card.Profile().securityObjects.RemainingTries(0x01), 0);
    EXPECT_EQ(card.Profile().securityObjects.PinValue(0x01), "1234");

    CardProfile loose = Profiles::OrvEidCard();
    loose.resetRetryCounterNeedsSecureMessaging = false;
    SimulatedCard unblockable(loose);
    // Blocks PIN 02 directly, without spending its tries on wrong values first.
    unblockable.Profile().securityObjects.SetRemainingTries(0x02, 0);
    // Unblocking replaces the eight-digit PIN with "5678" and makes it usable again. The change
    // that follows must split its ten bytes after the four of the new value, giving "5678" and
    // "123456"; splitting by the earlier length of eight would fail.
    RunSteps(unblockable,
             {
                 {"unblock with a too long value", "002C0202 09 313233343536373839 00", 0x6700},
                 {"unblock with a resetting code", "002C0002 04 35363738 00", 0x6A86},
                 {"unblock", "002C0202 04 35363738 00", 0x9000},
                 {"new value", "00200002 04 35363738 00", 0x9000},
                 {"change splits by the stored length", "00240002 0A 35363738 313233343536 00", 0x9000},
                 {"changed value", "00200002 06 313233343536 00", 0x9000},
             });
}

TEST(SecurityCommandsTest, KeyOperationsNeedTheEnvironmentAndThePin) {
    SimulatedCard card(WithoutSecureMessagingForKeys());
    // Begins with Lc (hex 14, 20 bytes) and ends with Le, so that it can follow any four-byte
    // header.
    const std::string data20 = " 14 000102030405060708090A0B0C0D0E0F10111213 00";
    // The order shows which check comes first: without an environment the answer is 6985 even
    // though no PIN is verified, and only with one does the missing PIN give 6982. In the template
    // data, 80 carries the algorithm and 84 the key. Key 01 is guarded by PIN 02, so PIN 01 does
    // not open it; key 02 is guarded by PIN 01, verified by then, so the last two rows fail on
    // their data alone.
    RunSteps(card, {
                       {"signature without an environment", ("00880000" + data20), 0x6985},
                       {"decipherment without an environment", "002A8086 02 8101 00", 0x6985},
                       {"environment for an unknown key", "002241A4 06 800102840107 00", 0x6A88},
                       {"wrong algorithm for a signature", "002241A4 06 80011A840101 00", 0x6A80},
                       {"unknown template", "002241B6 06 800102840101 00", 0x6A86},
                       {"signature environment", "002241A4 06 800102840101 00", 0x9000},
                       {"signature without PIN 02", ("00880000" + data20), 0x6982},
                       {"PIN 01", "00200001 04 31323334 00", 0x9000},
                       {"signature with the other key's PIN", ("00880000" + data20), 0x6982},
                       {"PIN 02", "00200002 08 3132333435363738 00", 0x9000},
                       {"decipherment environment", "002241B8 06 80011A840102 00", 0x9000},
                       {"decipherment without the padding indicator", "002A8086 02 0001 00", 0x6A80},
                       {"cryptogram of the wrong length", "002A8086 03 810102 00", 0x6700},
                   });
    // No signature environment is set again here, so the one from before must have survived the
    // decipherment environment. The signature is as long as the 2048-bit modulus, 256 bytes.
    const ResponseApdu signature = Send(card, "00880000" + data20);
    EXPECT_EQ(signature.sw, 0x9000);
    EXPECT_EQ(signature.data.size(), 256u);

    // A reset forgets the environment and the verifications.
    card.Reset();
    // Two losses need two probes: the first row fails for want of an environment, and once that is
    // set again, the second reaches the PIN check.
    RunSteps(card, {
                       {"after a reset", ("00880000" + data20), 0x6985},
                       {"environment again", "002241A4 06 800102840101 00", 0x9000},
                       {"PIN no longer verified", ("00880000" + data20), 0x6982},
                   });
}

TEST(SecurityCommandsTest, PutDataCreatesAndMergesGetDataHidesSecrets) {
    SimulatedCard card(Profiles::OrvEidCard());
    // Inside the 70 template, BF8105 addresses PIN 05. Template A0 creates it with both counters
    // at 5; template 7F41 alone cannot, as the first row shows. Later writes merge: the row with
    // element 82 alone replaces the value and keeps the lengths. The old value then gets 63C4, one
    // try less than the 5 written at creation.
    RunSteps(
        card,
        {
            {"values of a missing object", "00DB3FFF 0B 7009BF8105057F41028200 00", 0x6A88},
            {"create PIN 05", "00DB3FFF 0E 700CBF810508A0069A01059B0105 00", 0x9000},
            {"its lengths and value", "00DB3FFF 15 7013BF81050F7F410C800106810104820430303030 00", 0x9000},
            {"a template of another class", "00DB3FFF 0B 7009BF8105057F49028200 00", 0x6A80},
            {"unparsable value", "00DB3FFF 09 7007BF8105037F4105 00", 0x6A80},
            {"other P1 P2", "00DB3FFE 0E 700CBF810508A0069A01059B0105 00", 0x6A86},
            {"PIN 05 works", "00200005 04 30303030 00", 0x9000},
            {"new value alone", "00DB3FFF 0F 700DBF8105097F4106820431313131 00", 0x9000},
            {"old value gone", "00200005 04 30303030 00", 0x63C4},
            {"new value", "00200005 04 31313131 00", 0x9000},
            {"GET DATA of a missing object", "00CB3FFF 0A 4D087006BF810902A080 00", 0x6A88},
            {"GET DATA that does not parse", "00CB3FFF 05 4D03700100 00", 0x6A80},
            {"GET DATA of a private key's values", "00CB3FFF 0B 4D097007BF9001037F4880 00", 0x6A88},
        });
    // The lengths stayed when the value alone was written; the value is never read out.
    EXPECT_EQ(ToHex(Send(card, "00CB3FFF 0B 4D097007BF8105037F4180 00").data),
              "700DBF8105097F4106800106810104");
    // Both counters read 05 again: the old value had cost one try, and the right value after it
    // gave the try back.
    EXPECT_EQ(ToHex(Send(card, "00CB3FFF 0A 4D087006BF810502A080 00").data), "700CBF810508A0069A01059B0105");

    // One element of a template.
    card.Profile().securityObjects.Put(SdoClassByte::kDiffieHellman, 0x01,
                                       {Hex("80020080"), {{Hex("A3"), Hex("9701AA9801BB9901CC")}}});
    // The request names element 98 within A3, so the answer holds 9801BB and omits its neighbours
    // 97 and 99, with the enclosing lengths recomputed for what is left.
    EXPECT_EQ(ToHex(Send(card, "00CB3FFF 0C 4D0A7008BFA10104A3029800 00").data), "7009BFA10105A3039801BB");
}

}  // namespace
}  // namespace Orv::CardSim
