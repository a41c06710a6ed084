// The card work behind the PIN dialog and the card lock, against the simulated card through the scripted
// PC/SC: which PINs the lock blocks and how often it presents a wrong value, the status check that decides
// the lock, and the unlock and activation steps with what they leave behind when they fail part way.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/PinOperations.h"
#include "client/tests/SimulatedClientCard.h"
#include "client/tests/TestCardManagementService.h"
#include "terminal/TerminalException.h"
#include "terminal/card/CardBase.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "testing/support/Raised.h"

namespace Orv::Middleware::Client {
namespace {

using Terminal::SecureChannelType;
using Terminal::TerminalException;
using Terminal::Testing::Raised;
using Testing::SimulatedClientCard;
namespace Sim = Orv::CardSim;

// These tests run the PIN blocking, card unlock, activation and card lock functions, then judge
// them by the simulated card's own PIN values, tries, status and count of presentations.
// BlockPins, UnlockLockedCard and ActivatePins work in a transaction and secure channel that the
// test opens first, in that order, while LockCard is given the card without either. Failures
// arrive as TerminalException through Raised. The PartialChange argument starts as NotUndone, so
// reading None afterwards proves that the function set it. Each test has a fresh card, but the
// card-management service is shared by the whole process.
TEST(PinBlockingTest, EveryPinWithAttributeTwoGetsRemainingTriesPlusOnePresentations) {
    SimulatedClientCard sim;
    sim.SetPinAttribute(0x01, 2);
    sim.SetPinAttribute(0x02, 2);
    sim.SetPinAttribute(0x05, 2);
    sim.SetTries(0x02, 2);
    {
        Terminal::TransactionScope transaction(sim.card);
        Terminal::SecureChannelScope channel(sim.card, SecureChannelType::BuiltInKeys);
        BlockPins(*sim.card);
    }
    EXPECT_EQ(sim.verifies[0x01], 4);
    EXPECT_EQ(sim.verifies[0x02], 3) << "RemTries read once: 2 + 1";
    EXPECT_EQ(sim.verifies[0x05], 4);
    EXPECT_EQ(sim.verifies.count(0x03), 0u) << "the card holds no admin PIN: skipped";
    for (std::uint8_t reference : {std::uint8_t{0x01}, std::uint8_t{0x02}, std::uint8_t{0x05}})
        EXPECT_EQ(sim.Tries(reference), 0) << int(reference);
    EXPECT_EQ(sim.Status(), 5);
}

// Only PIN 01 has attribute 2, and it starts at 0 tries: 0 + 1 gives the single presentation. PINs
// 02 and 05 are not presented at all and keep their 3 tries.
TEST(PinBlockingTest, PinsWithOtherAttributesAreLeftAloneAndABlockedPinStillGetsOnePresentation) {
    SimulatedClientCard sim;
    sim.SetPinAttribute(0x01, 2);
    sim.SetTries(0x01, 0);
    {
        Terminal::TransactionScope transaction(sim.card);
        Terminal::SecureChannelScope channel(sim.card, SecureChannelType::BuiltInKeys);
        BlockPins(*sim.card);
    }
    EXPECT_EQ(sim.verifies[0x01], 1);
    // count() is used because operator[] would add an entry of 0 to the map for a reference that
    // was never presented.
    EXPECT_EQ(sim.verifies.count(0x02), 0u);
    EXPECT_EQ(sim.verifies.count(0x05), 0u);
    EXPECT_EQ(sim.Tries(0x02), 3);
    EXPECT_EQ(sim.Tries(0x05), 3);
}

// A count of zero and an unreadable value are different answers: "00" gives 0, an empty text gives
// nullopt. The length is fixed too: "100" is valid hexadecimal but has three digits, so it is
// refused, and "0A" shows that the base is 16.
TEST(TriesLeftTest, ReadsTwoHexadecimalDigits) {
    EXPECT_EQ(TriesLeft("02"), 2);
    EXPECT_EQ(TriesLeft("0A"), 10);
    EXPECT_EQ(TriesLeft("00"), 0);
    EXPECT_EQ(TriesLeft(""), std::nullopt);
    EXPECT_EQ(TriesLeft("G1"), std::nullopt);
    EXPECT_EQ(TriesLeft("100"), std::nullopt);
}

// The value that the cached authentication PIN object of the card still holds, as text.
std::string CachedPinValue(const SimulatedClientCard& sim) {
    const auto pin = sim.card->GetObject<Terminal::Pin>(AuthenticationPinId, Terminal::CacheFlags::FromCache);
    // Kept apart from an empty result, so that a test expecting "" also proves that the object is
    // still in the cache.
    if (!pin) return "<not cached>";
    const std::optional<Terminal::ByteVector>& value = pin->GetValue();
    return value ? std::string(value->begin(), value->end()) : std::string();
}

TEST(UnlockLockedCardTest, SetsStatusThreeAndTheNewAuthenticationPin) {
    SimulatedClientCard sim;
    sim.SetStatus(5);
    PartialChange left = PartialChange::NotUndone;
    {
        // The inner block ends the channel and then the transaction, in reverse order of
        // construction, before the card is checked.
        Terminal::TransactionScope transaction(sim.card);
        Terminal::SecureChannelScope channel(sim.card, SecureChannelType::BuiltInKeys);
        UnlockLockedCard(*sim.card, "24681357", left);
    }
    EXPECT_EQ(left, PartialChange::None);
    EXPECT_EQ(sim.Status(), 3);
    EXPECT_EQ(sim.PinValue(0x02), "24681357");
    // The card's PIN object stays in its cache for the window: once the value is on the card, it holds none.
    EXPECT_EQ(CachedPinValue(sim), "");
}

// The applet takes "Not Activated" (80 80 00 00 01 03) before the new PIN is written (PUT DATA), and the
// status is read back (80 81) after it.
TEST(UnlockLockedCardTest, WritesTheStatusBeforeThePinAndReadsItBackAfter) {
    SimulatedClientCard sim;
    sim.SetStatus(5);
    PartialChange left = PartialChange::NotUndone;
    {
        Terminal::TransactionScope transaction(sim.card);
        Terminal::SecureChannelScope channel(sim.card, SecureChannelType::BuiltInKeys);
        // Cleared once the channel is open, so the commands that set it up are not in the trace.
        sim.simulated.ClearTrace();
        UnlockLockedCard(*sim.card, "24681357", left);
    }
    std::vector<std::pair<int, Sim::Bytes>> steps;  // INS and data of the status and PIN commands
    // Only commands that went over the secure channel have an unwrapped form. The filter keeps the
    // three instructions whose order matters and drops the rest.
    for (const auto& entry : sim.simulated.Trace())
        if (entry.unwrapped &&
            (entry.unwrapped->ins == 0x80 || entry.unwrapped->ins == 0xDB || entry.unwrapped->ins == 0x81))
            steps.emplace_back(entry.unwrapped->ins, entry.unwrapped->data);
    while (!steps.empty() && steps.front().first == 0x81) steps.erase(steps.begin());  // the earlier status
    // The checks below index the first two steps and read the last, so a shorter list must stop
    // the test here.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], (std::pair<int, Sim::Bytes>{0x80, {0x03}}));
    EXPECT_EQ(steps[1].first, 0xDB);
    const Sim::Bytes pin{'2', '4', '6', '8', '1', '3', '5', '7'};
    // The PIN is searched for inside the PUT DATA body, so the test does not depend on the bytes
    // that surround it.
    EXPECT_NE(std::search(steps[1].second.begin(), steps[1].second.end(), pin.begin(), pin.end()),
              steps[1].second.end());
    // Looks at the last step and not at steps[2], so further status or PIN commands may come
    // between the write and the final read.
    EXPECT_EQ(steps.back().first, 0x81);
}

// The status is written before the PIN, so when PUT DATA is refused the card has already left
// status 5. The unlock has to write 5 again, or the card would count as unlocked while still
// holding the old PIN.
TEST(UnlockLockedCardTest, AFailedPinWriteGivesTheCardItsStatusBack) {
    SimulatedClientCard sim;
    sim.SetStatus(5);
    sim.answerIns[0xDB] = 0x6A80;  // PUT DATA refused
    PartialChange left = PartialChange::NotUndone;
    // The scopes live inside the lambda, so the exception closes the channel and the transaction
    // before the checks run.
    const TerminalException e = Raised([&] {
        Terminal::TransactionScope transaction(sim.card);
        Terminal::SecureChannelScope channel(sim.card, SecureChannelType::BuiltInKeys);
        UnlockLockedCard(*sim.card, "24681357", left);
    });
    EXPECT_EQ(e.GetCode(), -5);
    EXPECT_EQ(left, PartialChange::None);
    EXPECT_EQ(sim.Status(), 5) << "the card is locked, as the holder is told";
    EXPECT_EQ(sim.PinValue(0x02), Sim::Profiles::kDefaultPin02);
    EXPECT_EQ(CachedPinValue(sim), "");
}

TEST(UnlockLockedCardTest, AStatusThatDoesNotFollowFailsWithCardStateNotValid) {
    SimulatedClientCard sim;
    sim.SetStatus(5);
    // An applet that takes the PIN but keeps its status: SET APPLET STATUS answers 9000 and changes nothing.
    sim.answerIns[0x80] = 0x9000;
    PartialChange left = PartialChange::NotUndone;
    const TerminalException e = Raised([&] {
        Terminal::TransactionScope transaction(sim.card);
        Terminal::SecureChannelScope channel(sim.card, SecureChannelType::BuiltInKeys);
        UnlockLockedCard(*sim.card, "24681357", left);
    });
    // The lock test below gets the same message with code -1, so callers can tell the two failures
    // apart only by the code.
    EXPECT_EQ(e.GetCode(), -12);
    EXPECT_EQ(e.GetMessage(), "Card state not valid");
    EXPECT_EQ(sim.Status(), 5);
}

// Each test starts from status 3, the one an unlock leaves behind, and gets a card of its own
// because the framework builds a new fixture for every test. A successful activation moves the
// card to status 4.
class ActivatePinsTest : public ::testing::Test {
protected:
    void SetUp() override { sim.SetStatus(3); }
    // An exception from ActivatePins passes through after both scopes have closed. The outcome in
    // left is a reference, so the caller can still read it then.
    void Activate(const ActivationValues& values, PartialChange& left) {
        Terminal::TransactionScope transaction(sim.card);
        Terminal::SecureChannelScope channel(sim.card, SecureChannelType::BuiltInKeys);
        ActivatePins(*sim.card, values, left);
    }
    SimulatedClientCard sim;
};

// With signaturePin and puk left empty, PINs 01 and 05 each receive eight filler characters, so
// the values they had before no longer apply.
TEST_F(ActivatePinsTest, HiddenRowsGetTheFillerAndTheAppletIsActivated) {
    ActivationValues values;
    values.initialPin = Sim::Profiles::kDefaultPin02;
    values.authenticationPin = "11223344";
    PartialChange left = PartialChange::NotUndone;
    Activate(values, left);
    EXPECT_EQ(left, PartialChange::None);
    EXPECT_EQ(sim.PinValue(0x02), "11223344");
    EXPECT_EQ(sim.PinValue(0x01), std::string(8, ActivationFillerCharacter));
    EXPECT_EQ(sim.PinValue(0x05), std::string(8, ActivationFillerCharacter));
    EXPECT_EQ(sim.Status(), 4);
}

TEST_F(ActivatePinsTest, ShownRowsSetTheirValues) {
    ActivationValues values;
    values.initialPin = Sim::Profiles::kDefaultPin02;
    values.authenticationPin = "11223344";
    values.signaturePin = "5566";
    values.puk = "99887766";
    PartialChange left = PartialChange::NotUndone;
    Activate(values, left);
    EXPECT_EQ(sim.PinValue(0x01), "5566");
    EXPECT_EQ(sim.PinValue(0x05), "99887766");
    EXPECT_EQ(sim.Status(), 4);
}

// With no PUK object on the card its filler has nowhere to go. That must not stop the activation,
// because the holder did not ask for a PUK value.
TEST_F(ActivatePinsTest, AFillerThatCannotBeSetIsPassedOver) {
    sim.simulated.Profile().securityObjects.All().erase({0x81, 0x05});  // the card holds no PUK
    ActivationValues values;
    values.initialPin = Sim::Profiles::kDefaultPin02;
    values.authenticationPin = "11223344";
    PartialChange left = PartialChange::NotUndone;
    Activate(values, left);
    EXPECT_EQ(sim.Status(), 4);
}

// PIN 02 is changed first, then the refused command stops the signature PIN from being set. As the
// holder gave that value, the failure is not passed over like a filler's, and PIN 02 has to return
// to its initial value.
TEST_F(ActivatePinsTest, AFailureAfterTheChangeGivesTheInitialPinBack) {
    sim.answerIns[0x2C] = 0x6A80;  // RESET RETRY COUNTER refused
    ActivationValues values;
    values.initialPin = Sim::Profiles::kDefaultPin02;
    values.authenticationPin = "11223344";
    values.signaturePin = "5566";
    PartialChange left = PartialChange::NotUndone;
    EXPECT_EQ(Raised([&] { Activate(values, left); }).GetCode(), -5);
    EXPECT_EQ(left, PartialChange::None);
    EXPECT_EQ(sim.PinValue(0x02), Sim::Profiles::kDefaultPin02) << "the holder can start again";
    EXPECT_EQ(sim.Status(), 3);
}

// A card that answers the change of PIN "02" but keeps the initial value: the new value does not verify, so
// the card is not activated.
TEST_F(ActivatePinsTest, ACardThatDoesNotTakeTheNewPinIsNotActivated) {
    // The layer sees each command before the card does. It answers only INS 0x24 itself and hands
    // the others on, so verification still runs against the old value.
    sim.simulated.AddLayer(
        [](Sim::SimulatedCard&, const Sim::CommandApdu& command, const Sim::NextStage& next) {
            if (command.ins == 0x24) return Sim::ResponseApdu{{}, 0x9000};  // CHANGE REFERENCE DATA ignored
            return next(command);
        });
    ActivationValues values;
    values.initialPin = Sim::Profiles::kDefaultPin02;
    values.authenticationPin = "11223344";
    values.signaturePin = "5566";
    PartialChange left = PartialChange::NotUndone;
    // The same code as for a wrong initial PIN, since here too a presented value is refused.
    EXPECT_EQ(Raised([&] { Activate(values, left); }).GetCode(), -6);
    EXPECT_EQ(sim.Status(), 3);
    // The signature PIN is untouched, which shows that the new PIN 02 is verified before other
    // PINs are set.
    EXPECT_EQ(sim.PinValue(0x01), Sim::Profiles::kDefaultPin01);
}

TEST_F(ActivatePinsTest, AWrongInitialPinChangesNothing) {
    ActivationValues values;
    values.initialPin = "00000000";
    values.authenticationPin = "11223344";
    PartialChange left = PartialChange::NotUndone;
    const TerminalException e = Raised([&] { Activate(values, left); });
    EXPECT_EQ(e.GetCode(), -6);
    // The detail carries the reference of the PIN that was refused, so a caller can look up the
    // tries left for it.
    EXPECT_EQ(e.GetDetail(), "02");
    EXPECT_EQ(sim.PinValue(0x02), Sim::Profiles::kDefaultPin02);
    EXPECT_EQ(sim.Status(), 3);
}

// The lock through the test card-management service (type 5), then the built-in keys (type 4). The test
// that stops the service comes last: the settings are read once per process.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::TestCardManagementService::Instance(); }
    void Lock() {
        // The callback compares the number of ended transactions with the number noted before the
        // lock. Equal counts mean that the transaction is still open when it runs. The flag also
        // stays false when the callback is never called.
        LockCard(sim.card, [this] {
            refreshedInsideTransaction =
                sim.pcsc.CallCount(Platform::Testing::PcscFunction::EndTransaction) == endsBefore;
        });
    }
    SimulatedClientCard sim;
    std::size_t endsBefore = 0;
    bool refreshedInsideTransaction = false;
};

TEST_F(LockTest, BlocksEveryBlockablePinAndChecksTheLockedStatus) {
    sim.SetPinAttribute(0x01, 2);
    sim.SetPinAttribute(0x02, 2);
    sim.SetPinAttribute(0x05, 2);
    const int authenticationsBefore = Testing::TestCardManagementService::Instance().Authentications();
    // Noted just before Lock(), because transactions ended earlier would otherwise count as the
    // lock's own.
    endsBefore = sim.pcsc.CallCount(Platform::Testing::PcscFunction::EndTransaction);
    Lock();
    // The service counts for the whole process, so the test checks the increase and not the total.
    EXPECT_EQ(Testing::TestCardManagementService::Instance().Authentications(), authenticationsBefore + 1);
    // Comparing the whole map also proves that no other PIN was presented. Each count is 3 tries +
    // 1.
    EXPECT_EQ(sim.verifies, (std::map<int, int>{{0x01, 4}, {0x02, 4}, {0x05, 4}}));
    EXPECT_EQ(sim.Status(), 5);
    EXPECT_TRUE(refreshedInsideTransaction);
    EXPECT_EQ(sim.pcsc.CallCount(Platform::Testing::PcscFunction::EndTransaction), endsBefore + 1);
    EXPECT_EQ(sim.card->GetSecureChannelType(), SecureChannelType::None);
}

// No PIN has attribute 2 here, so nothing is presented. Status 5 alone is enough for the lock to
// succeed.
TEST_F(LockTest, ACardAlreadyLockedPassesWhateverTheBlockingDid) {
    sim.SetStatus(5);
    Lock();
    EXPECT_TRUE(sim.verifies.empty());
}

// The card stays at status 4 because there is nothing to block. The lock must then fail, and
// without running the callback, or a card still in use would be reported as locked.
TEST_F(LockTest, NoBlockablePinAndNoLockedStatusFails) {
    const TerminalException e = Raised([&] { Lock(); });
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_EQ(e.GetMessage(), "Card state not valid");
    EXPECT_TRUE(sim.verifies.empty());
    EXPECT_FALSE(refreshedInsideTransaction);
    EXPECT_EQ(sim.Status(), 4);
    EXPECT_EQ(sim.card->GetSecureChannelType(), SecureChannelType::None);
}

// PIN 02 is made blockable on purpose: its 3 remaining tries and the empty map show that the lock
// gave up before it presented anything.
TEST_F(LockTest, ZzWithoutTheServiceNoPinIsTouched) {
    sim.SetPinAttribute(0x02, 2);
    Testing::TestCardManagementService::Instance().Stop();
    const TerminalException e = Raised([&] { Lock(); });
    EXPECT_EQ(e.GetCode(), -8);
    EXPECT_TRUE(sim.verifies.empty());
    EXPECT_EQ(sim.Tries(0x02), 3);
    EXPECT_EQ(sim.card->GetSecureChannelType(), SecureChannelType::None);
}

}  // namespace
}  // namespace Orv::Middleware::Client
