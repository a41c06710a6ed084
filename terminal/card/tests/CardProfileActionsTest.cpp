/*
 * Runs the typed get, create, delete and existence actions of an OrvEidCard against a simulated
 * card instead of a reader. A call goes from the card object through a SimulatedCardHandler to the
 * SimulatedCard, whose trace shows whether a command got that far. The trace is emptied before
 * each test, so an empty one after a refusal proves that the argument checks stopped the call. The
 * remaining tests compare the returned objects with the simulated profile or with fixed
 * identifiers, and read one PIN twice to see the cached object come back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "terminal/card/AppletObjects.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/File.h"
#include "terminal/card/SecurityDataObject.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/cardsim/SimulatedCardHandler.h"

namespace Orv::Middleware::Terminal {
namespace {

namespace Sim = Orv::CardSim;

constexpr CacheFlags kBoth = CacheFlags::FromCache | CacheFlags::FromCard;

// The simulated card has to be declared first: members are initialised in declaration order, and
// the card takes both its ATR and its command handler from it.
struct CardProfileActionsTest : ::testing::Test {
    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidCard()};
    OrvEidCard card{"Reader", Sim::ToHex(simulated.Atr()),
                    std::make_shared<Sim::SimulatedCardHandler>(simulated), true, "OrvEidCard"};

    // Drops whatever building the card put in the trace, so a test sees its own commands only.
    void SetUp() override { simulated.ClearTrace(); }
};

TEST_F(CardProfileActionsTest, ArgumentChecksComeBeforeAnyCommand) {
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
        std::string message;
    };
    // The last two cases pair an action with a type that does not support it. They compile, and
    // the refusal comes at run time with the same code -4 as a bad argument.
    const Case cases[] = {
        {"Get Pin without identifier", [&] { card.GetObject<Pin>("", kBoth); }, -4,
         "Empty identifier is not allowed."},
        {"Get identity with identifier", [&] { card.GetObject<FileIdentity>("CD00CD01", kBoth); }, -4,
         "Identifier has to be empty."},
        {"Create identity elsewhere",
         [&] { card.CreateObject(std::make_shared<FileIdentity>(&card, "CD00CD02", 0, ByteVector{}, 0)); },
         -4, "Invalid identifier."},
        {"Create secret key without object",
         [&] { card.ExecuteAction<ActionType::Create, SecretKey>(std::shared_ptr<SecretKey>()); }, -4,
         "Invalid SymmetricKey pointer."},
        {"Create PIN without object",
         [&] { card.ExecuteAction<ActionType::Create, Pin>(std::shared_ptr<Pin>()); }, -4,
         "Invalid Pin pointer."},
        {"Delete file without identifier", [&] { card.DeleteObject<File>(""); }, -4,
         "Empty identifier is not allowed."},
        {"Picture test with identifier",
         [&] { card.ExecuteAction<ActionType::Exists, FilePicture>(std::string("CD00CD02")); }, -4,
         "Identifier has to be empty."},
        {"Get applet status with identifier", [&] { card.GetObject<AppletStatus>("01", kBoth); }, -4,
         "Identifier has to be empty."},
        {"Delete Pin", [&] { card.DeleteObject<Pin>("01"); }, -4, "Action not found."},
        {"Update applet status",
         [&] { card.ExecuteAction<ActionType::Update, AppletStatus>(std::shared_ptr<AppletStatus>()); }, -4,
         "Action not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
        // Checked after every case, so the first call that lets a command through is named by the
        // scoped trace.
        EXPECT_TRUE(simulated.Trace().empty());
    }
}

TEST_F(CardProfileActionsTest, TypedFilesAndTheCertificateSetAreReadFromTheCard) {
    auto identity = card.GetObject<FileIdentity>("", kBoth);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->GetIdentifier(), "CD00CD01");
    EXPECT_FALSE(identity->GetContent().empty());

    auto serial = card.GetObject<FileSerialNumber>("", kBoth);
    EXPECT_EQ(serial->GetContent(), simulated.Profile().serialNumber);

    // C001 and C002 are on the card, C003 to C005 are not and are left out.
    auto certificates = card.GetObject<SmartObjectCollection<FileCertificate>>("", kBoth);
    // Must be an ASSERT: with fewer than two items the indexing below would run past the end.
    ASSERT_EQ(certificates->GetItems().size(), 2u);
    EXPECT_EQ(certificates->GetItems()[0]->GetIdentifier(), "C000C001");
    EXPECT_EQ(certificates->GetItems()[1]->GetIdentifier(), "C000C002");
    EXPECT_FALSE(certificates->GetItems()[0]->GetCertificate().empty());

    auto fingerprint = card.GetObject<CertificatesVersion>("", kBoth);
    ASSERT_TRUE(fingerprint);
    auto version = card.GetObject<AppletVersion>("", kBoth);
    EXPECT_FALSE(version->GetValue().ToString().empty());
}

TEST_F(CardProfileActionsTest, PictureTestAndUncheckedDeletionReachTheCard) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_TRUE((card.ExecuteAction<ActionType::Exists, FilePicture>(std::string())));
    // The typed files' deletion checks nothing: an empty identifier goes to the card, which refuses it.
    EXPECT_THROW(card.DeleteObject<FileIdentity>(""), TerminalException);
    EXPECT_FALSE(simulated.Trace().empty());

    card.DeleteObject<FilePicture>("CD00CD02");
    // A picture that is gone makes the existence test return false; it does not throw.
    EXPECT_FALSE((card.ExecuteAction<ActionType::Exists, FilePicture>(std::string())));
}

TEST_F(CardProfileActionsTest, PinObjectsAreReadThroughTheirSecurityDataObject) {
    auto pin = card.GetObject<Pin>("02", kBoth);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->GetMaxTries(), 3);
    // Compares shared pointers, so an equal but newly read Pin would fail here.
    EXPECT_EQ(card.GetObject<Pin>("02", kBoth), pin) << "served from the cache";
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
