// Security data objects, PINs and key operations of the host against the simulated card (in-process, under a
// secure channel where the card demands one), and the exact bytes of the commands against a scripted
// connection.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/EidSecureChannel.h"
#include "terminal/card/KeyCommands.h"
#include "terminal/card/PinCommands.h"
#include "terminal/card/SecurityDataObjectCommands.h"
#include "terminal/card/tests/CardTestDoubles.h"
#include "terminal/card/tests/SimulatorKeyedCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/support/Raised.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;
using Testing::RandomBytes;
using Testing::SimulatorKeyedCard;

// The literals are spaced to set off header, length, data and Le; the blanks carry no meaning and
// do not count as bytes.
ByteVector Hex(std::string_view text) { return Sim::FromHex(text).value(); }

using Testing::Raised;

// An omitted detail is still checked: it must be empty. In these tests -4 is a refusal by the host
// before anything is sent, -5 carries the card's status word as message, -6 is a wrong PIN with
// the tries left as two hex digits in the detail, and -1 is a failed key operation.
void ExpectFailure(const TerminalException& e, int code, const std::string& message,
                   const std::string& detail = {}) {
    EXPECT_EQ(e.GetCode(), code);
    EXPECT_EQ(e.GetMessage(), message);
    EXPECT_EQ(e.GetDetail(), detail);
}

// The host's card over the simulated OrvEid card (PINs 01 and 02, private keys 01 and 02).
class SimulatedCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        card = std::make_unique<SimulatorKeyedCard>(std::make_shared<Sim::SimulatedCardHandler>(simulated),
                                                    simulated);
        simulated.ClearTrace();
    }

    void OpenChannel() { card->SetSecureChannel(SecureChannelType::BuiltInKeys); }

    // The plain commands the card received (protected ones as they were before wrapping), without the GET
    // RESPONSE commands that fetch long answers.
    std::vector<Sim::CommandApdu> Received() const {
        std::vector<Sim::CommandApdu> commands;
        for (const auto& entry : simulated.Trace()) {
            // Only protected exchanges have an unwrapped form; plain ones are parsed from the
            // bytes on the wire.
            auto command = entry.unwrapped ? *entry.unwrapped : Sim::ParseCommandApdu(entry.command).value();
            // Without this filter the number of commands would depend on how long an answer is.
            // Pieces of a chain are not joined here: a chained command counts once for each piece.
            if (command.ins != 0xC0) commands.push_back(std::move(command));
        }
        return commands;
    }

    // Read from the card's own store at the time of the call, so after a successful change it
    // gives the new value. That lets a test check what the card holds without asking the host.
    std::string Pin01() const { return simulated.Profile().securityObjects.PinValue(0x01).value(); }
    std::string Pin02() const { return simulated.Profile().securityObjects.PinValue(0x02).value(); }

    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidCard()};
    std::unique_ptr<SimulatorKeyedCard> card;
};

// The host's card over a connection that answers 9000 to everything, for the exact bytes on the wire.
class ScriptedCardTest : public ::testing::Test {
protected:
    // The card member is constructed before this runs, so anything its constructor sent is
    // discarded and Wire(0) is the first command of the test.
    void SetUp() override { connection->sent.clear(); }

    // Lays the command out as a short APDU: four header bytes, a length byte only when there is
    // data, and Le in every case. The length is one byte, so this suits data of up to 255 bytes.
    // Asking for a command that was not sent throws instead of reading past the end.
    ByteVector Wire(std::size_t index) const {
        const ApduCommand& c = connection->sent.at(index);
        ByteVector bytes{c.GetCla(), c.GetIns(), c.GetP1(), c.GetP2()};
        if (!c.GetData().empty()) {
            bytes.push_back(static_cast<std::uint8_t>(c.GetData().size()));
            bytes.insert(bytes.end(), c.GetData().begin(), c.GetData().end());
        }
        bytes.push_back(c.GetLe());
        return bytes;
    }

    // Has to stay above the card, whose initializer uses it: members are initialized in the order
    // of their declaration.
    std::shared_ptr<Testing::ScriptedConnection> connection = std::make_shared<Testing::ScriptedConnection>();
    Card card{"Reader", "3B00", connection, false, "OrvEidCard"};
};

// --- Security data objects ---------------------------------------------------------------------------------

TEST_F(SimulatedCardTest, ReadsAPinWithTwoGetDataCommands) {
    const auto pin = ReadPinSdo(*card, "02");

    const auto received = Received();
    // The header template A0 is asked for first, then the value template 7F41. In BF 81 02 the
    // middle byte selects the kind of object and the last one is its reference.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].Encode(), Hex("00CB3FFF 0A 4D087006BF810202A080 00"));
    EXPECT_EQ(received[1].Encode(), Hex("00CB3FFF 0B 4D097007BF8102037F4180 00"));
    EXPECT_EQ(pin->GetIdentifier(), "02");
    EXPECT_EQ(pin->GetMaxTries(), 3);
    EXPECT_EQ(pin->GetRemainingTries(), 3);
    EXPECT_EQ(pin->GetMaxLength(), 8);
    EXPECT_EQ(pin->GetMinLength(), 4);
    EXPECT_EQ(pin->GetWord9C(), 0xFF00);
    EXPECT_EQ(pin->GetWord9D(), 0xFF00);
    // The value template holds 80 with the maximum length 8 and 81 with the minimum 4, but no 82,
    // the element UpdatePinSdo writes a PIN value to. The host's object then has no value, which
    // differs from an empty one.
    EXPECT_FALSE(pin->GetValue());
    EXPECT_FALSE(pin->IsChanged());
    EXPECT_EQ(pin->GetA5Byte01(), 0x01);
    EXPECT_EQ(pin->GetA5Byte02(), 0x02);
    EXPECT_EQ(pin->GetA5Byte03(), 0x01);
    EXPECT_FALSE(pin->GetAccessRules().empty());

    // The card never gives the value out.
    const ByteVector values = GetSdoData(*card, "4D097007BF8102037F4180");
    EXPECT_EQ(values, Hex("700D BF810209 7F4106 800108 810104"));
}

TEST_F(SimulatedCardTest, SparseAnswersGiveZeroFields) {
    // A PIN whose header holds only its access rules and whose value template is empty.
    Sim::SecurityObject sparse;
    // Only A1 with the access rule 01 is present; the elements for the tries are absent, and
    // reading has to turn that into 0 instead of failing.
    sparse.header = Hex("A1038C0101");
    sparse.values[Hex("7F41")] = {};
    simulated.Profile().securityObjects.Put(0x81, 0x07, sparse);

    const auto pin = ReadPinSdo(*card, "07");
    EXPECT_EQ(pin->GetMaxTries(), 0);
    EXPECT_EQ(pin->GetRemainingTries(), 0);
    EXPECT_EQ(pin->GetMaxLength(), 0) << "present, 0";
    EXPECT_EQ(pin->GetMinLength(), 0);
    EXPECT_EQ(pin->GetAccessRules(), Hex("01"));
}

// Two commands are sent all the same: the header, then the value template. A 6A88 to the second
// means that the card keeps the components to itself, and the key is returned without them.
TEST_F(SimulatedCardTest, PrivateKeyIsReadFromItsHeaderAlone) {
    const auto key = ReadPrivateKeySdo(*card, "01");  // the card refuses the value template with 6A88
    EXPECT_EQ(key->GetKeySize(), 256);
    EXPECT_EQ(key->GetByte9E(), 0x01);
    EXPECT_FALSE(key->GetAccessRules().empty());
    EXPECT_EQ(key->GetMaxTries(), 0);
    EXPECT_FALSE(key->GetP() || key->GetQ() || key->GetQInv() || key->GetDp() || key->GetDq());
    EXPECT_EQ(Received().size(), 2u);

    // Any other refusal of the value request fails the read.
    simulated.AnswerAt(2, 0x6A82);
    ExpectFailure(Raised([&] { ReadPrivateKeySdo(*card, "01"); }), -5, "6A82");
    // No key 09 exists, so the 6A88 already answers the header request. There it is an error: the
    // tolerance covers the value request alone.
    ExpectFailure(Raised([&] { ReadPrivateKeySdo(*card, "09"); }), -5, "6A88");
}

// The length is checked before the digits: 001 is refused for its size, and only 0G, which has the
// right size, gets as far as the check of its characters.
TEST_F(SimulatedCardTest, IdentifiersThatAreNotTwoHexDigitsAreRefusedBeforeAnyCommand) {
    const std::pair<const char*, const char*> cases[] = {
        {"1", "Input size different than expected."},
        {"001", "Input size different than expected."},
        {"0102", "Input size different than expected."},
        {"0G", "Input value not supported."},
    };
    for (const auto& entry : cases) {
        const std::string identifier = entry.first;
        const std::string message = entry.second;
        SCOPED_TRACE(identifier);
        ExpectFailure(Raised([&] { ReadPinSdo(*card, identifier); }), -4, message);
        ExpectFailure(Raised([&] { ReadDiffieHellmanSdo(*card, identifier); }), -4, message);
        // The constructor accepts a bad identifier; the refusal comes when the object is used.
        // Creating and verifying must therefore check it as the readers do.
        auto pin = std::make_shared<Pin>(card.get(), identifier, ByteVector{}, 3, 3, 0xFF00, 0xFF00, 1, 2, 1);
        ExpectFailure(Raised([&] { CreatePinSdo(*card, pin); }), -4, message);
        ExpectFailure(Raised([&] { pin->Verify("1234"); }), -4, message);
    }
    EXPECT_TRUE(simulated.Trace().empty());
}

// Each object goes through the same steps: create writes the header, the setters fill the host's
// copy only, update sends the values, and a fresh read builds a second object from the card.
// Comparing with that second object is what proves the values reached the card.
TEST_F(SimulatedCardTest, ObjectsCreatedAndFilledOnTheCardReadBack) {
    OpenChannel();
    // A public key with a 2048-bit modulus: its value template is chained, its answer comes in pieces.
    auto publicKey = std::make_shared<PublicKey>(card.get(), "03", Hex("0102"), 256, 0xFF00, 0xFF00);
    CreatePublicKeySdo(*card, publicKey);
    const ByteVector modulus = RandomBytes(256);
    publicKey->SetModulus(modulus);
    publicKey->SetExponent(Hex("010001"));
    UpdatePublicKeySdo(*card, publicKey);
    const auto readKey = ReadPublicKeySdo(*card, "03");
    EXPECT_EQ(readKey->GetModulus(), modulus);
    EXPECT_EQ(readKey->GetExponent(), Hex("010001"));
    EXPECT_EQ(readKey->GetKeySize(), 256);
    EXPECT_EQ(readKey->GetAccessRules(), Hex("0102"));

    auto dh = std::make_shared<DiffieHellman>(card.get(), "04", Hex("03"), 128);
    CreateDiffieHellmanSdo(*card, dh);
    dh->SetValue97(Hex("97979797"));
    dh->SetValue98(Hex("98"));
    // Set to an empty value instead of being left unset, so it is written and has to come back as
    // present and empty.
    dh->SetValue99({});
    UpdateDiffieHellmanSdo(*card, dh);
    simulated.ClearTrace();
    const auto readDh = ReadDiffieHellmanSdo(*card, "04");
    // One command for the header, then 97, 98 and 99 each on its own: the second command names
    // only 97 inside A3.
    EXPECT_EQ(Received().size(), 4u);
    EXPECT_EQ(Received()[1].Encode(), Hex("00CB3FFF 0C 4D0A7008BFA10404A3029700 00"));
    EXPECT_EQ(readDh->GetSize(), 128);
    EXPECT_EQ(readDh->GetValue97(), Hex("97979797"));
    EXPECT_EQ(readDh->GetValue98(), Hex("98"));
    EXPECT_EQ(readDh->GetValue99(), ByteVector{});

    auto environment = std::make_shared<SecurityEnvironment>(card.get(), "05", Hex("04"), Hex("8001028401"));
    CreateSecurityEnvironmentSdo(*card, environment);
    environment->SetValue7B(Hex("800102"));
    UpdateSecurityEnvironmentSdo(*card, environment);
    const auto readEnvironment = ReadSecurityEnvironmentSdo(*card, "05");
    EXPECT_EQ(readEnvironment->GetCrtData(), Hex("8001028401"));
    EXPECT_EQ(readEnvironment->GetValue7B(), Hex("800102"));

    // A secret key's values are written but never read back.
    auto secret = std::make_shared<SecretKey>(card.get(), "20", Hex("05"), 32, 0xFF00, 0xFF00);
    CreateSecretKeySdo(*card, secret);
    secret->SetValue90(RandomBytes(16));
    secret->SetValue91(RandomBytes(16));
    UpdateSecretKeySdo(*card, secret);
    const auto readSecret = ReadSecretKeySdo(*card, "20");
    EXPECT_EQ(readSecret->GetKeySize(), 32);
    EXPECT_FALSE(readSecret->GetValue90());
    // The value template comes back with length 0 instead of being refused, so reading a secret
    // key needs no special case for 6A88 as the private key does.
    EXPECT_EQ(GetSdoData(*card, SdoHeaderList(0x8A, "20", "A280")), Hex("7006 BF8A2002 A200"));
}

// All elements, the access rules in A1 and the A5 block too, sit inside A0, so each outer length
// depends on the inner ones. For the PIN, A0 holds 32 bytes (0x20), BF8102 holds 34 (0x22), 70
// holds 38 (0x26) and the data field is 40 (0x28). The two 0xFF00 words are written for the PIN
// only, not for the private or the secret key.
TEST_F(ScriptedCardTest, CreatorsWriteTheHeaderInTheirFixedOrder) {
    auto pin = std::make_shared<Pin>(&card, "02", Hex("010203"), 6, 6, 0xFF00, 0xFF00, 0x01, 0x02, 0x01);
    CreatePinSdo(card, pin);
    EXPECT_EQ(Wire(0), Hex("00DB3FFF 28 7026BF810222A0209A01069B01069C02FF009D02FF00A1058C03010203"
                           "A50901010102010203010100"));

    CreatePrivateKeySdo(card,
                        std::make_shared<PrivateKey>(&card, "01", Hex("AA"), 256, 0x43, 0xFF00, 0xFF00));
    EXPECT_EQ(Wire(1), Hex("00DB3FFF 14 7012BF90010EA00C9E0143A1038C01AA80020100 00"));
    CreateSecretKeySdo(card, std::make_shared<SecretKey>(&card, "0C", Hex("AA"), 32, 0xFF00, 0xFF00));
    EXPECT_EQ(Wire(2), Hex("00DB3FFF 17 7015BF8A0C11A00F9A01009B0100A1038C01AA80020020 00"));
}

TEST_F(ScriptedCardTest, UpdatersWriteOnlyThePresentFields) {
    struct Case {
        const char* name;
        std::function<void()> update;
        // A null pointer marks the case that is sent in two pieces and is therefore checked by
        // hand in the loop.
        const char* wire;  // empty: nothing is sent
    };
    auto pin = std::make_shared<Pin>(&card, "02", ByteVector{}, 3, 3, 0xFF00, 0xFF00, 1, 2, 1);
    auto emptyPin = std::make_shared<Pin>(&card, "02", ByteVector{}, 3, 3, 0xFF00, 0xFF00, 1, 2, 1);
    auto publicKey = std::make_shared<PublicKey>(&card, "03", ByteVector{}, 256, 0xFF00, 0xFF00);
    auto privateKey = std::make_shared<PrivateKey>(&card, "01", ByteVector{}, 256, 0, 0xFF00, 0xFF00);
    auto environment = std::make_shared<SecurityEnvironment>(&card, "05", ByteVector{}, ByteVector{});
    // The order of the cases matters, because they share the objects above and the values add up.
    // The environment has to be sent without 7B before a later case sets it, and the second public
    // key case still contains the 5F4C of the first.
    const Case cases[] = {
        {"PIN value only",
         [&] {
             pin->SetValue(Hex("31323334"));
             UpdatePinSdo(card, pin);
         },
         "00DB3FFF 0F 700DBF8102097F4106820431323334 00"},
        {"PIN value present and empty",
         [&] {
             // Present and empty is written as 82 00; a value that was never set leaves no element
             // at all.
             emptyPin->SetValue({});
             UpdatePinSdo(card, emptyPin);
         },
         "00DB3FFF 0B 7009BF8102057F41028200 00"},
        {"public key 5F4C only",
         [&] {
             publicKey->SetValue5F4C(Hex("0102"));
             UpdatePublicKeySdo(card, publicKey);
         },
         "00DB3FFF 0E 700CBFA003087F49055F4C020102 00"},
        {"public key 5F20 before 5F4C",
         [&] {
             // Set after 5F4C but sent before it: the order on the wire belongs to the updater,
             // not to the calls of the setters.
             publicKey->SetValue5F20(Hex("AA"));
             UpdatePublicKeySdo(card, publicKey);
         },
         "00DB3FFF 12 7010BFA0030C7F49095F2001AA5F4C020102 00"},
        {"private key components in order",
         [&] {
             // The setters are called in the reverse of the order on the wire, where P comes first
             // as 92, then Dq as 96, and the template byte last as 80. The components in between
             // are unset and leave no gap.
             privateKey->SetValueTemplateByte(0x05);
             privateKey->SetDq(Hex("D0"));
             privateKey->SetP(Hex("A0"));
             UpdatePrivateKeySdo(card, privateKey);
         },
         "00DB3FFF 12 7010BF90010C7F480992 01A0 9601D0 800105 00"},
        {"environment without 7B", [&] { UpdateSecurityEnvironmentSdo(card, environment); }, ""},
        {"environment 7B as one element",
         [&] {
             environment->SetValue7B(Hex("AABB"));
             UpdateSecurityEnvironmentSdo(card, environment);
         },
         "00DB3FFF 0A 7008BFFB05047B02AABB 00"},
        {"public key of 256 bytes with 82 lengths",
         [&] {
             auto big = std::make_shared<PublicKey>(&card, "03", ByteVector{}, 256, 0xFF00, 0xFF00);
             big->SetModulus(ByteVector(256, 0x11));
             UpdatePublicKeySdo(card, big);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each update so that the counts and Wire(0) refer to this case alone.
        connection->sent.clear();
        c.update();
        if (c.wire == nullptr) {
            // 70 82 01 0F BF A0 03 82 01 09 7F 49 82 01 04 81 82 01 00 modulus: chained in two pieces.
            ASSERT_EQ(connection->sent.size(), 2u);
            // The headers are checked on the joined data: 19 bytes of tags and lengths plus 256 of
            // modulus make 275, sent as 255 and 20. The lengths nest as 0x100, 0x104, 0x109 and
            // 0x10F, each adding the tag and length bytes of the element inside.
            ByteVector all = connection->sent[0].GetData();
            all.insert(all.end(), connection->sent[1].GetData().begin(), connection->sent[1].GetData().end());
            EXPECT_EQ(ByteVector(all.begin(), all.begin() + 19),
                      Hex("7082010F BFA003820109 7F49820104 81820100"));
            EXPECT_EQ(all.size(), 19u + 256u);
            EXPECT_EQ(connection->sent[0].GetCla(), 0x10);
        } else if (*c.wire == '\0') {
            EXPECT_TRUE(connection->sent.empty());
        } else {
            ASSERT_EQ(connection->sent.size(), 1u);
            EXPECT_EQ(Wire(0), Hex(c.wire));
        }
    }
}

// --- PINs
// ----------------------------------------------------------------------------------------------------

TEST_F(SimulatedCardTest, WrongPinsCountDownToBlockedAndUnblockRestores) {
    // Needed for the unblocking further down, which the card refuses without a channel; the PIN
    // checks themselves also work in plain.
    OpenChannel();
    auto pin = ReadPinSdo(*card, "02");
    const char* tries[] = {"02", "01", "00"};
    for (const char* left : tries) {
        ExpectFailure(Raised([&] { pin->Verify("0000"); }), -6, "Wrong PIN value.", left);
        // The host's object takes the count from the failed answer itself, without reading the PIN
        // again.
        EXPECT_EQ(pin->GetRemainingTries(), HexTextToByte(left));
    }
    // Blocked: even the right value is refused, and the count stays.
    ExpectFailure(Raised([&] { pin->Verify(Pin02()); }), -5, "6983");
    EXPECT_EQ(pin->GetRemainingTries(), 0);

    simulated.ClearTrace();
    // Only the new value is sent, with the PIN's reference in P2; the old one is not needed. On
    // success the object sets its tries back to the maximum of 3.
    pin->Unblock("4321");
    EXPECT_EQ(Received().at(0).Encode(), Hex("002C0202 04 34333231 00"));
    EXPECT_EQ(pin->GetRemainingTries(), 3);
    pin->Verify("4321");
    // Read from the card anew, to confirm that the count kept by the host agrees with the card's.
    EXPECT_EQ(ReadPinSdo(*card, "02")->GetRemainingTries(), 3);
}

TEST_F(SimulatedCardTest, ASuccessfulVerificationRestoresTheTries) {
    OpenChannel();
    // The wrong try goes through a temporary object, so the count of 2 found below can only come
    // from the card.
    ExpectFailure(Raised([&] { ReadPinSdo(*card, "01")->Verify("9999"); }), -6, "Wrong PIN value.", "02");
    auto pin = ReadPinSdo(*card, "01");  // read with a try used
    EXPECT_EQ(pin->GetRemainingTries(), 2);
    simulated.ClearTrace();
    pin->Verify(Pin01());
    // A success answers with no count, so the host restores the tries to the maximum it read from
    // the header.
    EXPECT_EQ(pin->GetRemainingTries(), 3);
    EXPECT_EQ(Received().at(0).Encode(), Hex("00200001 04 31323334 00"));
}

TEST_F(SimulatedCardTest, AnEmptyPinIsSentAsBlanksAndCostsNoTry) {
    auto pin = ReadPinSdo(*card, "02");
    simulated.ClearTrace();
    // The card refuses a value longer than the PIN's maximum length without counting it.
    ExpectFailure(Raised([&] { pin->Verify(""); }), -5, "6700");
    // The maximum length of this PIN is 8 and nine blanks are sent, one more than it allows. With
    // eight or fewer the card could take them as a wrong PIN and use up a try.
    EXPECT_EQ(Received().at(0).Encode(), Hex("00200002 09 202020202020202020 00"));
    EXPECT_EQ(ReadPinSdo(*card, "02")->GetRemainingTries(), 3);

    // Without a known maximum length there is no blank value: nothing is sent.
    simulated.ClearTrace();
    // Built by hand and not read from the card, so its maximum length was never filled in and the
    // number of blanks cannot be worked out.
    Pin unread(card.get(), "02", {}, 3, 3, 0xFF00, 0xFF00, 1, 2, 1);
    ExpectFailure(Raised([&] { unread.Verify(""); }), -4, "Pin maximum length is unknown.");
    ExpectFailure(Raised([&] { unread.Unblock(""); }), -4, "Pin maximum length is unknown.");
    EXPECT_TRUE(simulated.Trace().empty());
}

TEST_F(SimulatedCardTest, ChangeVerifiesTheOldValueFirst) {
    auto pin = ReadPinSdo(*card, "01");
    simulated.ClearTrace();
    // Two commands: a VERIFY of the old value, then CHANGE REFERENCE DATA with old and new joined
    // without a separator. The second is sent only if the first succeeds.
    pin->Change(Pin01(), "5678");
    auto received = Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].Encode(), Hex("00200001 04 31323334 00"));
    EXPECT_EQ(received[1].Encode(), Hex("00240001 08 3132333435363738 00"));
    EXPECT_EQ(Pin01(), "5678");

    // A wrong old value stops after the VERIFY and counts.
    simulated.ClearTrace();
    ExpectFailure(Raised([&] { pin->Change("1234", "8765"); }), -6, "Wrong PIN value.", "02");
    EXPECT_EQ(Received().size(), 1u);
    EXPECT_EQ(pin->GetRemainingTries(), 2);

    // The card splits old || new by the stored value's length, also when the new one is longer.
    pin->Change("5678", "12345678");
    EXPECT_EQ(pin->GetRemainingTries(), 3);
    EXPECT_EQ(Pin01(), "12345678");

    simulated.ClearTrace();
    ExpectFailure(Raised([&] { pin->Change("", "1234"); }), -4, "Passed pin empty!");
    ExpectFailure(Raised([&] { pin->Change("1234", ""); }), -4, "Passed pin empty!");
    // Called directly, past the checks in Pin::Change: the command function has its own check for
    // an empty value and its own message.
    ExpectFailure(Raised([&] { ChangeReferenceData(*card, "1234", "", 0x01); }), -4, "Pin length is 0.");
    // Together 300 bytes, more than one command can hold. This is found before the VERIFY, so a
    // change that cannot be sent costs no try.
    ExpectFailure(Raised([&] { pin->Change(std::string(200, '1'), std::string(100, '2')); }), -4,
                  "Pin length exceeds the command size.");
    EXPECT_TRUE(simulated.Trace().empty());
}

TEST_F(SimulatedCardTest, UnblockNeedsASecureChannel) {
    auto pin = ReadPinSdo(*card, "01");
    ExpectFailure(Raised([&] { pin->Verify("0000"); }), -6, "Wrong PIN value.", "02");
    ExpectFailure(Raised([&] { pin->Unblock("4321"); }), -5, "6982");
    // The 2 comes from the wrong PIN above. The refused unblock must not touch the count, as 6982
    // says nothing about the tries.
    EXPECT_EQ(pin->GetRemainingTries(), 2);
    EXPECT_EQ(Pin01(), "1234");
}

// Only 63xx is turned into a wrong PIN, with the low four bits as the tries left: 63C2 gives 2 and
// 6300 gives 0. 6983 sets the count to 0 but stays a plain card error, and any unrelated status
// such as 6A88 leaves the count at 3.
TEST_F(ScriptedCardTest, WrongPinAnswersCarryTheLowNibbleAsDetail) {
    struct Case {
        std::uint16_t sw;
        int code;
        const char* message;
        const char* detail;
        std::uint8_t remaining;
    };
    const Case cases[] = {
        {0x63C2, -6, "Wrong PIN value.", "02", 2},
        {0x6300, -6, "Wrong PIN value.", "00", 0},
        {0x6983, -5, "6983", "", 0},  // blocked: no tries left, whoever used them
        {0x6A88, -5, "6A88", "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Pin pin(&card, "02", {}, 3, 3, 0xFF00, 0xFF00, 1, 2, 1);
        connection->script.push_back(Testing::Answer(c.sw));
        ExpectFailure(Raised([&] { pin.Verify("1234"); }), c.code, c.message, c.detail);
        EXPECT_EQ(pin.GetRemainingTries(), c.remaining);
    }
    // A change whose CHANGE REFERENCE DATA is answered 63C1.
    Pin pin(&card, "02", {}, 3, 3, 0xFF00, 0xFF00, 1, 2, 1);
    // The VERIFY succeeds and the change itself is refused, so the count has to follow the last
    // answer: 1, not the 3 that the success would have restored.
    connection->script = {Testing::Answer(0x9000), Testing::Answer(0x63C1)};
    ExpectFailure(Raised([&] { pin.Change("1234", "5678"); }), -6, "Wrong PIN value.", "01");
    EXPECT_EQ(pin.GetRemainingTries(), 1);
    // RESET RETRY COUNTER's refusals are plain card failures, and a blocked answer there concerns the
    // authentication the reset needs, not this PIN's tries.
    for (const std::uint16_t sw : {std::uint16_t{0x63C1}, std::uint16_t{0x6983}}) {
        connection->script = {Testing::Answer(sw)};
        // The same 63C1 that counts as a wrong PIN elsewhere is reported as -5 here. The count is
        // still 1 from the change above, also after 6983.
        ExpectFailure(Raised([&] { pin.Unblock("1234"); }), -5, sw == 0x6983 ? "6983" : "63C1");
        EXPECT_EQ(pin.GetRemainingTries(), 1);
    }
    // A change that finds the PIN blocked, at its VERIFY or at the CHANGE REFERENCE DATA.
    const std::vector<std::vector<std::uint16_t>> blockedChanges = {{0x6983}, {0x9000, 0x6983}};
    for (const auto& answers : blockedChanges) {
        // A new object with 3 tries for each row, so the 0 expected below can only come from this
        // row's 6983.
        Pin changed(&card, "02", {}, 3, 3, 0xFF00, 0xFF00, 1, 2, 1);
        connection->script.clear();
        for (const std::uint16_t sw : answers) connection->script.push_back(Testing::Answer(sw));
        ExpectFailure(Raised([&] { changed.Change("1234", "5678"); }), -5, "6983");
        EXPECT_EQ(changed.GetRemainingTries(), 0) << answers.size() << " commands";
    }
}

// --- Key operations
// ------------------------------------------------------------------------------------------

std::shared_ptr<EVP_PKEY> PublicKeyOf(Sim::SimulatedCard& simulated, std::uint8_t reference) {
    // An OpenSSL private key also contains its public half, so the tests can verify and encrypt
    // outside the card. A reference the card does not have throws here.
    return simulated.Profile().privateKeys.at(reference).Get();
}

// Key 01 is guarded by PIN 02, and the card wants the channel too. Signing takes two commands: one
// selects the key in the security environment, the other sends the input, which the card must get
// unchanged, 19 bytes of prefix and 32 of hash.
TEST_F(SimulatedCardTest, SignsWithTheKeyAfterItsPinIsVerified) {
    OpenChannel();
    ReadPinSdo(*card, "02")->Verify(Pin02());
    const auto key = ReadPrivateKeySdo(*card, "01");
    // A SHA-256 DigestInfo, as a PKCS#11 caller hands it in.
    ByteVector digestInfo = Hex("3031300D060960864801650304020105000420");
    const ByteVector hash = RandomBytes(32);
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
    simulated.ClearTrace();
    const ByteVector signature = key->SignWithKey(digestInfo);

    const auto received = Received();
    ASSERT_EQ(received.size(), 2u);
    // The element 84 01 01 names the key by its reference; the A4 in P2 selects the template for
    // authentication.
    EXPECT_EQ(received[0].Encode(), Hex("002241A4 06 800102840101 00"));
    EXPECT_EQ(received[1].ins, 0x88);
    EXPECT_EQ(received[1].data, digestInfo);
    ASSERT_EQ(signature.size(), 256u);

    const auto pkey = PublicKeyOf(simulated, 0x01);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    // No digest is set on the context on purpose: OpenSSL then compares the recovered block with
    // the whole DigestInfo. With SHA-256 set it would expect the bare 32-byte hash and add the
    // prefix itself.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(
        EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digestInfo.data(), digestInfo.size()),
        1);
}

// Here the pairing is crossed over: key 02 needs PIN 01. The cryptogram is made with OpenSSL from
// the public half, so the card's answer is checked against a message it never saw in clear.
TEST_F(SimulatedCardTest, DeciphersA2048BitCryptogramSentAsAChain) {
    OpenChannel();
    ReadPinSdo(*card, "01")->Verify(Pin01());
    const ByteVector message = RandomBytes(32);
    const auto pkey = PublicKeyOf(simulated, 0x02);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    // Goes in as the room in the buffer and comes back as the bytes written, which the check after
    // the encryption relies on.
    std::size_t length = 256;
    ByteVector cryptogram(length);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cryptogram.data(), &length, message.data(), message.size()), 1);
    ASSERT_EQ(length, 256u);

    simulated.ClearTrace();
    // Built from its reference alone and not read from the card, so the trace holds only the
    // commands of the deciphering.
    const auto key = std::make_shared<PrivateKey>(card.get(), "02", ByteVector{}, 256, 0, 0xFF00, 0xFF00);
    EXPECT_EQ(key->DecipherWithKey(cryptogram), message);

    const auto received = Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].Encode(), Hex("002241B8 06 80011A840102 00"));
    // 257 bytes: 81 || cryptogram, in pieces of 231 and 26 under the channel.
    EXPECT_EQ(received[1].cla, 0x10);
    EXPECT_EQ(received[1].data.size(), 231u);
    EXPECT_EQ(received[1].data[0], 0x81);
    EXPECT_EQ(received[2].cla, 0x00);
    EXPECT_EQ(received[2].data.size(), 26u);
    EXPECT_EQ(received[2].p1, 0x80);
    EXPECT_EQ(received[2].p2, 0x86);
}

TEST_F(SimulatedCardTest, KeysAreRefusedWithoutTheirPinOrChannel) {
    const ByteVector data = RandomBytes(20);
    struct Case {
        const char* name;
        bool channel;
        const char* pin;  // verified before the operation; nullptr: none
    };
    const Case cases[] = {
        {"no PIN", true, nullptr},
        {"the other key's PIN", true, "01"},
        {"PIN verified, no channel", false, "02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulated.Reset();  // forgets verifications and the channel
        // The host has to be told as well: the reset only clears the card's side, and a host that
        // still held its old channel would send protected commands the card can no longer read.
        card->SetSecureChannel(SecureChannelType::None);
        if (c.channel) OpenChannel();
        if (c.pin != nullptr)
            ReadPinSdo(*card, c.pin)->Verify(std::string(c.pin) == "01" ? Pin01() : Pin02());
        // Called below the key object, the command function lets the card's 6982 through. The
        // methods of PrivateKey replace it with -1 and a fixed text, so their callers cannot tell
        // a missing PIN from a missing channel.
        ExpectFailure(Raised([&] { InternalAuthenticate(*card, 0x01, data); }), -5, "6982");
        const auto key = std::make_shared<PrivateKey>(card.get(), "01", ByteVector{}, 256, 0, 0xFF00, 0xFF00);
        ExpectFailure(Raised([&] { key->SignWithKey(data); }), -1, "Unable to encrypt provided data.");
        ExpectFailure(Raised([&] { key->DecipherWithKey(ByteVector(256, 0x01)); }), -1,
                      "Unable to decrypt provided data.");
    }
}

// Both key operations select the key first. When this is refused, as for the unknown key 07, the
// data must not be sent: the card could otherwise use a key selected earlier.
TEST_F(SimulatedCardTest, ARefusedEnvironmentStopsThePair) {
    OpenChannel();
    simulated.ClearTrace();
    ExpectFailure(Raised([&] { InternalAuthenticate(*card, 0x07, Hex("01020304")); }), -5, "6A88");
    ExpectFailure(Raised([&] { PsoDecipher(*card, 0x07, ByteVector(256, 0x01)); }), -5, "6A88");
    const auto received = Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].ins, 0x22);
    EXPECT_EQ(received[1].ins, 0x22);

    for (const char* identifier : {"1", "001", "0G", "07"}) {
        SCOPED_TRACE(identifier);
        const auto key =
            std::make_shared<PrivateKey>(card.get(), identifier, ByteVector{}, 256, 0, 0xFF00, 0xFF00);
        // Bad identifiers and card refusals look the same to the caller here, unlike the -4 that
        // the object readers give for a bad identifier.
        ExpectFailure(Raised([&] { key->SignWithKey(Hex("01")); }), -1, "Unable to encrypt provided data.");
        ExpectFailure(Raised([&] { key->DecipherWithKey(Hex("01")); }), -1,
                      "Unable to decrypt provided data.");
    }
    // Two from the direct calls above, as the trace was not cleared in between, and two from key
    // 07, one for signing and one for deciphering. The three malformed identifiers add none.
    EXPECT_EQ(simulated.Trace().size(), 4u) << "only key 07 reached the card";
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
