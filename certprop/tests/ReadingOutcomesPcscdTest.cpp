// Every kind of outcome a card can give at each step of its reading, met by CertPropagation and the card
// module's watcher inside it, against the private pcscd: the card answers with an error, fails in passing,
// leaves the reader, or another program holds it as it comes in. Whatever the step and the outcome, the user
// ends up with the card's certificates in "MY" without inserting it again (after a removal, once it is back),
// never loses them while the card is in, and loses them once it is taken out.
//
// The commands of the first reading are counted from the program's start: the serial-number read at 2 to 4,
// before the card module registers the card, so before the watcher can look at it. The later steps are
// counted among the commands under secure messaging, which only a reading sends (the watcher's look reads the
// serial number in the clear): the applet status is the first of them, the probe for PIN 01 that names the
// signature certificate's container the 22nd, and the READ BINARYs of the first certificate begin at the
// 27th. So every fault meets the row's own step. A refusal of the serial number meets the reading once, and
// the card answers when asked again (a refusal the card repeats is its answer for the insertion: see
// CertPropagationTest). The watcher's own look at a card (its serial number) is met with a passing failure
// on every READ BINARY while the card comes in, lifted once both the reading and the look have met it; a
// second card in the other reader keeps the watcher running meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "certprop/tests/CertPropagationFixture.h"
#include "testing/cardsim/CardApdu.h"
#include "testing/support/CardIds.h"
#include "testing/support/SessionPrograms.h"

namespace Orv::Middleware::CertPropagation::Testing {
namespace {

using Orv::Testing::kSecondSerial;

enum class Step { SerialNumber, AppletStatus, ContainerMap, CertificateFiles };
enum class Kind { CardAnswer, PassingFailure, Removal, ReaderBusy };

struct Row {
    const char* name;
    Step step;
    Kind kind;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The fault command that disturbs the first reading at each step's command: the serial-number read among all
// commands, the others among the commands under secure messaging.
std::string FaultAt(Step step, const std::string& removeOrAnswer) {
    switch (step) {
        case Step::SerialNumber:
            return removeOrAnswer + "-at 4";
        case Step::AppletStatus:
            return removeOrAnswer + "-sm-at 1";
        case Step::ContainerMap:
            return removeOrAnswer + "-sm-at 22";
        case Step::CertificateFiles:
            return removeOrAnswer + "-sm-at 29";
    }
    return {};
}

// A refusal that says something of the card, and a failure without diagnosis.
const char* StatusWordOf(Kind kind) { return kind == Kind::CardAnswer ? "6982" : "6F00"; }

class ReadingOutcomesTest : public CertPropagationSessionTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        CertPropagationSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cardId_ = CardId(CardSim::Profiles::OrvEidCard().serialNumber);
    }

    // Polls `condition`, noting meanwhile whether the card's certificates, once propagated, went from the
    // store while the card was in.
    bool Watch(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        return WaitUntil(
            [&] {
                const std::size_t stored = StoredOf(cardId_);
                if (stored == 2) propagated_ = true;
                if (stored < 2 && propagated_ && cardIn_) deletedWhileIn_ = true;
                return condition();
            },
            bound);
    }

    bool ReaderIsEmpty() {
        SCARD_READERSTATE state{};
        state.szReader = Rig().ReaderName().c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        return SCardGetStatusChange(Context(), 0, &state, 1) == SCARD_S_SUCCESS &&
               (state.dwEventState & SCARD_STATE_EMPTY) != 0;
    }

    // The first reading meets the fault at its step's command.
    void DisturbTheFirstReading(const Row& row) {
        if (row.kind == Kind::Removal) {
            Rig().BridgeCommand(FaultAt(row.step, "remove"));
        } else {
            Rig().BridgeCommand(FaultAt(row.step, "answer") + " " + StatusWordOf(row.kind));
        }
        StartCertPropagation();
        if (row.kind == Kind::Removal) {
            ASSERT_TRUE(WaitUntil([&] { return ReaderIsEmpty(); })) << "the card never left";
            cardIn_ = false;
            EXPECT_EQ(StoredOf(cardId_), 0u) << "a reading cut short by the removal stored certificates";
            Rig().InsertCard();
            cardIn_ = true;
            return;
        }
        // A fault of the first certificate's reading costs that certificate; any other fault the container
        // map.
        const std::string failed =
            row.step == Step::CertificateFiles
                ? "The certificate kxc00 of the card in reader " + Rig().ReaderName() + " was not stored"
                : FailedReading();
        ASSERT_TRUE(Watch([&] { return CountInLog(failed) >= 1; }))
            << "the fault did not cost the program a reading";
        if (row.step == Step::AppletStatus) {
            EXPECT_GE(CountInLog("The applet status could not be read"), 1u) << "the fault missed the status";
        }
    }

    // The watcher's first look at the card (its serial number) meets a passing failure, and so does the
    // reading's; the fault is lifted once both have failed. A second card keeps the watcher running before
    // this one comes in.
    void DisturbTheWatchersLook(const Row& row) {
        Rig().RemoveCard();
        cardIn_ = false;
        InsertSecondCard();
        if (row.kind == Kind::ReaderBusy) {
            Rig().InsertCard();
            cardIn_ = true;
            ASSERT_TRUE(Orv::Testing::HoldCard(holder_, CARD_HOLDER, Rig().ReaderName(), "transaction",
                                               folder_ + "/holder.out"));
        }
        StartCertPropagation();
        ASSERT_TRUE(WaitUntil([&] { return StoredOf(CardId(kSecondSerial)) == 2; }))
            << "the second card was not propagated";
        const std::string note = "The card in reader " + Rig().ReaderName() + " ";
        if (row.kind == Kind::ReaderBusy) {
            ASSERT_TRUE(Watch([&] { return CountInLog(note + "cannot be read now") >= 1; }))
                << "the watcher never found the card busy";
            holder_.reset();
            return;
        }
        Rig().BridgeCommand(std::string("answer-ins B0 ") + StatusWordOf(row.kind));
        Rig().InsertCard();
        cardIn_ = true;
        // A failure that may pass leaves the card busy for the look.
        const std::string looked = note + "cannot be read now";
        ASSERT_TRUE(Watch([&] { return CountInLog(FailedReading()) >= 1 && CountInLog(looked) >= 1; }))
            << "the fault missed the watcher's look or the reading";
        Rig().BridgeCommand("clear-faults");
    }

    std::string FailedReading() {
        return "The containers of the card in reader " + Rig().ReaderName() + " cannot be read";
    }

    std::string cardId_;
    bool cardIn_ = true;
    bool propagated_ = false;
    bool deletedWhileIn_ = false;
};

TEST_P(ReadingOutcomesTest, CertificatesArePropagatedKeptWhileInAndDeletedOnceGone) {
    const Row& row = GetParam();
    const bool watchersLook =
        row.step == Step::SerialNumber && (row.kind == Kind::PassingFailure || row.kind == Kind::ReaderBusy);
    if (watchersLook) {
        DisturbTheWatchersLook(row);
    } else {
        DisturbTheFirstReading(row);
    }
    if (HasFatalFailure()) return;

    const std::string identified = "The card in reader " + Rig().ReaderName() + " is identified.";
    EXPECT_TRUE(Watch([&] { return propagated_; }))
        << "the store holds " << StoredOf(cardId_) << " of the card's 2 certificates";
    // The watcher has looked at the card and found it in: from then on it keeps the certificates.
    EXPECT_TRUE(Watch([&] { return CountInLog(identified) >= 1; }))
        << "the watcher never identified the card";
    EXPECT_FALSE(deletedWhileIn_) << "the certificates were deleted while the card was in";
    EXPECT_EQ(StoredOf(cardId_), 2u);

    Rig().RemoveCard();
    cardIn_ = false;
    EXPECT_TRUE(WaitUntil([&] { return StoredOf(cardId_) == 0; }))
        << "the store still holds " << StoredOf(cardId_) << " certificates of the removed card";
}

// The device key file is refused (others may read it) when the card comes in: no secure channel can be set
// up, so the applet status cannot be read. Once the file is put right, the card is read again and propagated.
TEST_F(ReadingOutcomesTest, ADeviceKeyFileRefusedThenPutRightCostsOnlyAReading) {
    const std::string keys = ReadText(keys_.Path());
    ASSERT_FALSE(keys.empty());
    keys_.Write(keys, 0604);
    StartCertPropagation();
    const bool failed = Watch([&] { return CountInLog(FailedReading()) >= 1; });
    keys_.Write(keys, 0600);
    ASSERT_TRUE(failed) << "the refused key file did not cost a reading";
    EXPECT_TRUE(Watch([&] { return propagated_; }))
        << "the store holds " << StoredOf(cardId_) << " of the card's 2 certificates";
    Rig().RemoveCard();
    cardIn_ = false;
    EXPECT_TRUE(WaitUntil([&] { return StoredOf(cardId_) == 0; }));
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    EachStepAndOutcome, ReadingOutcomesTest,
    ::testing::Values(Row{"SerialNumberCardAnswer", Step::SerialNumber, Kind::CardAnswer},
                      Row{"SerialNumberPassingFailure", Step::SerialNumber, Kind::PassingFailure},
                      Row{"SerialNumberRemoval", Step::SerialNumber, Kind::Removal},
                      Row{"SerialNumberReaderBusy", Step::SerialNumber, Kind::ReaderBusy},
                      Row{"AppletStatusCardAnswer", Step::AppletStatus, Kind::CardAnswer},
                      Row{"AppletStatusPassingFailure", Step::AppletStatus, Kind::PassingFailure},
                      Row{"AppletStatusRemoval", Step::AppletStatus, Kind::Removal},
                      Row{"ContainerMapCardAnswer", Step::ContainerMap, Kind::CardAnswer},
                      Row{"ContainerMapPassingFailure", Step::ContainerMap, Kind::PassingFailure},
                      Row{"ContainerMapRemoval", Step::ContainerMap, Kind::Removal},
                      Row{"CertificateFilesCardAnswer", Step::CertificateFiles, Kind::CardAnswer},
                      Row{"CertificateFilesPassingFailure", Step::CertificateFiles, Kind::PassingFailure},
                      Row{"CertificateFilesRemoval", Step::CertificateFiles, Kind::Removal}),
    RowName);

}  // namespace
}  // namespace Orv::Middleware::CertPropagation::Testing
