// The ATR registry and what the card classes add to a plain card.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "terminal/card/AtrRegistry.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/File.h"
#include "terminal/card/tests/CardTestDoubles.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::ScriptedConnection;
namespace Sim = Orv::CardSim;

// True for classes derived from T as well, and false for a null card. The exact class is therefore
// pinned by the type name next to it, not by this check.
template <typename T>
bool IsA(const std::shared_ptr<Card>& card) {
    return dynamic_cast<T*>(card.get()) != nullptr;
}

// Mirrors the registry's table row by row, order included. An ATR added to the registry needs a
// row at the same position here.
TEST(AtrRegistryTest, EveryRegisteredAtrBuildsItsClass) {
    struct Case {
        const char* atr;
        const char* typeName;
        // One instantiation of IsA per row, so that the loop can check a different class each
        // time.
        bool (*isA)(const std::shared_ptr<Card>&);
    };
    const Case cases[] = {
        {"3BF91300008131FE454A434F503234325233A2", "OrvEidBaseCard", IsA<OrvEidBaseCard>},
        {"3BFE9100FF918171FE400041380011F7B14A434F503234325211", "OrvEidBaseCard", IsA<OrvEidBaseCard>},
        {"0E78F7B1024A434F503234325233", "OrvEidBaseCard", IsA<OrvEidBaseCard>},
        {"0E7880B1024A434F503234325233", "OrvEidBaseCard", IsA<OrvEidBaseCard>},
        {"3BFF1300008131FE450031B9640444ECC17394018082900012", "OrvEidCard", IsA<OrvEidCard>},
        {"3BFF1300008131FE450031B9640401ECC17394018082900057", "NalCorporateCard", IsA<NalCorporateCard>},
        {"3B8F80010031B9640401ECC173940180829000BE", "NalCorporateCard", IsA<NalCorporateCard>},
        {"1478F7B1020031B9640401ECC173940180829000", "NalCorporateCard", IsA<NalCorporateCard>},
        {"3BFF1300008131FE450031B9640402ECC17394018082900054", "OrvEidHealthCard", IsA<OrvEidHealthCard>},
        {"3B8F80010031B9640402ECC173940180829000BD", "OrvEidHealthCard", IsA<OrvEidHealthCard>},
        {"1478F7B1020031B9640402ECC173940180829000", "OrvEidHealthCard", IsA<OrvEidHealthCard>},
        {"3BFF1300008131FE450031B9640403ECC17394018082900055", "PevCorporateCard", IsA<PevCorporateCard>},
        {"3BFF1300008131FE450031B9640404ECC17394018082900052", "TovCorporateCard", IsA<TovCorporateCard>},
    };
    const auto& entries = AtrRegistry::Instance().GetEntries();
    // Must end the test on a mismatch, since the loop indexes entries by the position in cases.
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.atr);
        EXPECT_EQ(entries[i].first, c.atr) << "table order";
        // A new connection for each row keeps the count of sent commands to this one card.
        auto connection = std::make_shared<ScriptedConnection>();
        const auto card = AtrRegistry::Instance().CreateCard("Reader", c.atr, connection, true);
        EXPECT_EQ(card->GetTypeName(), c.typeName);
        EXPECT_TRUE(card->IsSupported());
        EXPECT_TRUE(c.isA(card));
        EXPECT_EQ(card->GetAtr(), c.atr);
        ASSERT_EQ(connection->sent.size(), 1u) << "only the UID is read";
        EXPECT_EQ(connection->sent[0].GetCla(), 0xFF);
    }
    // Pev is a Tov card, as far as keys and scripts go.
    const auto pev =
        AtrRegistry::Instance().CreateCard("Reader", "3BFF1300008131FE450031B9640403ECC17394018082900055",
                                           std::make_shared<ScriptedConnection>(), true);
    EXPECT_TRUE(IsA<TovCorporateCard>(pev));
}

// The ATR is compared as a whole, without regard to case, and the card keeps it in upper case
// whatever the caller passed. An ATR that is not in the table still gives a usable Card, with an
// empty type name and not supported, instead of an error.
TEST(AtrRegistryTest, MatchIgnoresCaseButNothingElse) {
    const auto lower = AtrRegistry::Instance().CreateCard(
        "Reader", "3b8f80010031b9640402ecc173940180829000bd", std::make_shared<ScriptedConnection>(), true);
    EXPECT_EQ(lower->GetTypeName(), "OrvEidHealthCard");
    EXPECT_EQ(lower->GetAtr(), "3B8F80010031B9640402ECC173940180829000BD");

    // Near misses of the health card's ATR: the last byte BE instead of BD, the last byte left
    // out, and one byte too many. The fourth is a short text with spaces. None may match by prefix
    // or likeness.
    for (const char* atr :
         {"3B8F80010031B9640402ECC173940180829000BE", "3B8F80010031B9640402ECC173940180829000",
          "3B8F80010031B9640402ECC173940180829000BD00", "3B 8F 80 01"}) {
        SCOPED_TRACE(atr);
        const auto plain =
            AtrRegistry::Instance().CreateCard("Reader", atr, std::make_shared<ScriptedConnection>(), true);
        EXPECT_EQ(plain->GetTypeName(), "");
        EXPECT_FALSE(plain->IsSupported());
        EXPECT_FALSE(IsA<OrvEidBaseCard>(plain));
        // A plain card answers a request for a channel with null; it does not throw.
        EXPECT_EQ(plain->OpenSecureChannel(SecureChannelType::BuiltInKeys), nullptr);
    }
}

// The serial number is the content of file D003 written out byte by byte. The leading 00 must
// survive, so 00 1A BC FF becomes "001ABCFF" and not "1ABCFF".
TEST(CardClassesTest, SerialNumberIsTheSerialFileInUpperCaseHex) {
    Sim::SimulatedCard simulated(Sim::Profiles::OrvEidBaseCard());
    const std::uint8_t serialPath[] = {0xD0, 0x03};
    Sim::CardFiles::Find(*simulated.Profile().masterFile, serialPath)->content = {0x00, 0x1A, 0xBC, 0xFF};
    auto connection = std::make_shared<Sim::SimulatedCardHandler>(simulated);
    OrvEidBaseCard card("Reader", Sim::ToHex(simulated.Atr()), connection, true, "OrvEidBaseCard");
    EXPECT_EQ(card.ReadSerialNumber(), "001ABCFF");

    // A failed read passes on and leaves nothing behind: the next call reads the card again.
    const std::uint16_t failures[] = {0x6A82, 0x6982, 0x6F00};
    for (std::uint16_t sw : failures) {
        SCOPED_TRACE(sw);
        // A new card for each status word, so that a serial number obtained in an earlier round
        // cannot hide the fault.
        OrvEidBaseCard failing("Reader", Sim::ToHex(simulated.Atr()), connection, true, "OrvEidBaseCard");
        // The fault sits on INS A4, the SELECT command, so the read fails before any content
        // arrives. It stays in force until ClearFaults, after which the same card object has to
        // succeed.
        simulated.AnswerIns(0xA4, sw);
        EXPECT_THROW(failing.GetSerialNumber(), TerminalException);
        simulated.ClearFaults();
        EXPECT_EQ(failing.GetSerialNumber(), "001ABCFF");
    }
}

// Setting a channel type on the base class only records the choice. No command goes out, and the
// data size stays at the full 255 bytes because no channel takes a share of it.
TEST(CardClassesTest, GenericAppletOpensNoChannel) {
    auto connection = std::make_shared<ScriptedConnection>();
    OrvEidBaseCard card("Reader", "3B", connection, true, "OrvEidBaseCard");
    // Forgets whatever building the card sent, so that the empty list at the end speaks for
    // SetSecureChannel alone.
    connection->sent.clear();
    card.SetSecureChannel(SecureChannelType::BuiltInKeys);
    EXPECT_EQ(card.GetSecureChannelType(), SecureChannelType::BuiltInKeys);
    EXPECT_EQ(card.GetMaxDataSize(), 255);
    EXPECT_TRUE(connection->sent.empty());
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
