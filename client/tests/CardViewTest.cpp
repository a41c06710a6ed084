// The card view against simulated cards in the scripted PC/SC: reader and card events, loading at each applet
// status, the PIN boxes and actions, failures in the middle of a load, the conversions, the status table and
// the per-class profiles.
#include <QBuffer>
#include <QDialog>
#include <QGroupBox>
#include <QSpinBox>
#include <QTest>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "CardConfigurator.h"
#include "ModalBoxes.h"
#include "QInfoBox.h"
#include "TestCertificates.h"
#include "platform/testing/FakePcsc.h"
#include "terminal/TerminalException.h"
#include "testing/cardsim/CardFiles.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/DeliveredSignalSpy.h"
#include "testing/support/TestKeyFile.h"

using namespace Orv::Middleware;
using Orv::CardSim::CardProfile;
using Orv::CardSim::SimulatedCard;
using Platform::Testing::FakePcsc;
namespace Profiles = Orv::CardSim::Profiles;
namespace CardFiles = Orv::CardSim::CardFiles;

namespace {

// Runs a real CardConfigurator window against simulated cards in a fake PC/SC layer and checks
// what the window shows, enables and stores. Some tests show the window, change readers and cards
// from outside and wait for the load tasks to end; others take a card through a CardContext of
// their own, set the window's fields by hand and call one method directly. Both kinds start from
// the same fixture, built anew for each test row: the fake PC/SC and the key file first, then the
// window. The count of handled task ends ties the worker threads to the checks.
constexpr const char* kReader0 = "Reader 0";
constexpr const char* kReader1 = "Reader 1";
// Upper limit in milliseconds for each wait. The waits end as soon as their condition holds, so
// only a failing run takes this long.
constexpr int kWait = 15000;

// Builds the four-byte path from the two identifiers, high byte first: 0xC000 and 0xC001 give C0
// 00 C0 01. The result points into the profile's own file tree, so a change through it must be
// made before the profile is handed to Insert. Callers write through the pointer at once, so the
// file has to exist in the profile.
Orv::CardSim::CardFile* FindFile(CardProfile& profile, std::uint16_t df, std::uint16_t ef) {
    const Orv::CardSim::Bytes path{static_cast<std::uint8_t>(df >> 8), static_cast<std::uint8_t>(df),
                                   static_cast<std::uint8_t>(ef >> 8), static_cast<std::uint8_t>(ef)};
    return CardFiles::Find(*profile.masterFile, path);
}

// Looks up the folder by its two-byte path and erases the children whose identifier is `ef`. A
// folder without such a child stays as it was, but the folder itself must exist, because the
// lookup result is used directly.
void RemoveFile(CardProfile& profile, std::uint16_t df, std::uint16_t ef) {
    const Orv::CardSim::Bytes path{static_cast<std::uint8_t>(df >> 8), static_cast<std::uint8_t>(df)};
    auto* folder = CardFiles::Find(*profile.masterFile, path);
    auto& children = folder->children;
    children.erase(
        std::remove_if(children.begin(), children.end(), [ef](const auto& f) { return f.id == ef; }),
        children.end());
}

// Takes the profile by value and returns it, so a call can wrap a profile function inside the
// argument list of Insert.
CardProfile WithStatus(CardProfile profile, std::optional<std::uint8_t> status) {
    profile.appletStatus = status;
    return profile;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, takes a slot ending in _data as
// the source of rows for the slot of the same name, and calls init and cleanup around each row. No
// window, card or counter therefore carries over from one row to the next. The helpers above the
// slots section are ordinary methods, so they are not run as tests.
class CardViewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakePcsc> pcsc;
    std::unique_ptr<Terminal::Testing::TestKeyFile> keys;
    // Held through pointers so that the references Insert returns stay valid while the vector
    // grows. The pull-at-each-command test adds one card per round, and the earlier ones stay here
    // until cleanup.
    std::vector<std::unique_ptr<SimulatedCard>> cards;
    std::unique_ptr<CardConfigurator> window;
    // Keeps the arguments of each TaskFinished: the first is true when the task ended in an error,
    // the second is a text that is empty when there was none.
    std::unique_ptr<Orv::Testing::DeliveredSignalSpy> finished;
    // Presses Ok on modal boxes, so that none blocks the test, and keeps their titles and texts.
    // An empty Seen() is how the tests check that the user was shown no error.
    std::unique_ptr<ModalBoxAnswerer> boxes;
    // Calls of finishCardRequestHandler. A load is expected to make one call from status 3 upwards
    // and none below.
    int finishCardRequests = 0;
    int handledFinishes = 0;
    QStringList cardActionCalls;

    // Moves the profile into a new card, which the fixture owns until cleanup, and puts it into a
    // reader that must already have been added. The returned reference lets a test script the card
    // while it sits in the reader, for example to pull it at a given command or to answer an
    // instruction with an error.
    SimulatedCard& Insert(const char* reader, CardProfile profile) {
        cards.push_back(std::make_unique<SimulatedCard>(std::move(profile)));
        Orv::CardSim::InsertSimulatedCard(*pcsc, reader, *cards.back());
        return *cards.back();
    }
    // Null while the window has no menu entry for the reader, which is what the tests poll for
    // when a reader comes or goes.
    QAction* Entry(const char* reader) { return window->readerActions.value(reader, nullptr); }
    // Waits until the window has handled that many task ends, and so every update posted before them.
    void WaitForLoads(int count) { QTRY_COMPARE_WITH_TIMEOUT(handledFinishes, count, kWait); }
    // A hidden QAction counts as disabled, whatever the window set. The status tests make every
    // entry visible first, so that isEnabled shows the decision of RefreshStatus and not that of
    // the card profile.
    void ShowAllCardActions() {
        for (QAction* action : window->ui.menuCard->actions()) action->setVisible(true);
    }
    // Asks for the widget's own hidden flag. isVisible would also need every ancestor to be shown,
    // and so would be false for a box on a tab that is not in front or in a window that was never
    // shown.
    bool Visible(QWidget* widget) { return !widget->isHidden(); }
    // Gives an empty string when the notice is not on screen, so one comparison covers both its
    // presence and its text. It relies on isVisible, so the window has to be shown before a notice
    // can be read.
    QString Notice() { return window->infoBox->isVisible() ? window->infoBox->text() : QString(); }

private slots:
    // Builds the fake PC/SC and the key file before the window, and leaves the window hidden, so
    // that a test can place its readers and cards before calling show. The language is fixed
    // because the tests compare literal English texts.
    void init() {
        pcsc = std::make_unique<FakePcsc>();
        keys = std::make_unique<Terminal::Testing::TestKeyFile>();
        window = std::make_unique<CardConfigurator>();
        window->SetLanguage("en");
        finished =
            std::make_unique<Orv::Testing::DeliveredSignalSpy>(window.get(), &CardConfigurator::TaskFinished);
        handledFinishes = 0;
        // The queued connection makes the count go up in the test thread's event loop, even when
        // the signal comes from a worker. Events for one thread are delivered in the order they
        // were posted, so what the worker posted before the signal has been handled once the count
        // rises. A direct connection would count too early, and from the wrong thread.
        connect(
            window.get(), &CardConfigurator::TaskFinished, this, [this] { ++handledFinishes; },
            Qt::QueuedConnection);
        boxes = std::make_unique<ModalBoxAnswerer>(ModalBoxAnswerer::ClickOk);
        finishCardRequests = 0;
        cardActionCalls.clear();
        window->finishCardRequestHandler = [this](bool) { ++finishCardRequests; };
        // Records each call as name/number, for example OrvEidCard/112233445. Returning false ends
        // the refresh there; true makes RefreshStatus read the card again, as
        // CardActionsRefreshAgain shows.
        window->cardActionsHandler = [this](const QString& name, const QString& number) {
            cardActionCalls << name + "/" + number;
            return false;
        };
    }
    // Lets the workers end first, then runs the event loop until the window is enabled again, so
    // that what they posted is handled while the window still exists. Only then is the window
    // destroyed, and after it the cards, the keys and the fake PC/SC, which it was using.
    void cleanup() {
        QThreadPool::globalInstance()->waitForDone(kWait);
        QTRY_VERIFY_WITH_TIMEOUT(window->isEnabled(), kWait);
        window.reset();
        boxes.reset();
        cards.clear();
        keys.reset();
        pcsc.reset();
    }

    // --- reader and card events
    void NoReaderThenOne() {
        // The first notice is checked without waiting, so it has to be up by the time show
        // returns. The arrival of a reader is noticed later, which is why the entry and the
        // changed notice are polled, each by itself. A reader without a card gets an entry, but a
        // disabled one.
        window->show();
        QCOMPARE(Notice(), QString("Please connect smart card reader to the workstation"));
        QVERIFY(window->ui.menuReader->actions().isEmpty());
        QVERIFY(!window->ui.actionImportCertificates->isEnabled());
        pcsc->AddReader(kReader0);
        QTRY_VERIFY_WITH_TIMEOUT(Entry(kReader0) != nullptr, kWait);
        QCOMPARE(Entry(kReader0)->objectName(), QString(kReader0));
        QCOMPARE(Entry(kReader0)->shortcut(), QKeySequence(Qt::Key_F1));
        QTRY_COMPARE_WITH_TIMEOUT(Notice(), QString("Please insert the card into reader"), kWait);
        QVERIFY(!Entry(kReader0)->isEnabled());
        QVERIFY(Entry(kReader0)->statusTip().endsWith(" - Card not present"));
    }

    void SupportedCardAtStartAndRemovalAndReinsertion() {
        pcsc->AddReader(kReader0);
        Insert(kReader0, Profiles::OrvEidCard());
        window->show();
        WaitForLoads(1);
        QAction* entry = Entry(kReader0);
        QVERIFY(entry->isEnabled() && entry->isChecked() && entry->font().bold());
        QCOMPARE(entry->statusTip(), QString("Reader Reader 0 - ORV eID Card"));
        QVERIFY(window->ui.actionImportCertificates->isEnabled());
        QVERIFY(window->currentCard != nullptr);
        QVERIFY(!window->infoBox->isVisible());
        QTRY_COMPARE(window->ui.leFirstName->text(), QString("ANA"));
        QVERIFY(window->ui.frameCardToolbar->layout()->count() > 0);
        QCOMPARE(window->ui.menuReader->actions().size(), 1);

        // Stands for any dialog the user has open when the card goes. The window is its parent and
        // must hide it on removal but not delete it, since the test still asks the pointer whether
        // it is visible; it is freed with the window.
        auto* dialog = new QDialog(window.get());
        dialog->show();
        pcsc->RemoveCard(kReader0);
        // The checks after this one do not wait. The entry, the toolbar, the menu, the dialog and
        // the notice must therefore all be updated by the time currentCard is seen to be empty.
        QTRY_VERIFY_WITH_TIMEOUT(window->currentCard == nullptr, kWait);
        QVERIFY(!entry->isEnabled() && !entry->isChecked() && !entry->font().bold());
        QCOMPARE(entry->statusTip(), QString("Reader Reader 0 - Card not present"));
        QCOMPARE(window->ui.frameCardToolbar->layout()->count(), 0);
        for (QAction* action : window->ui.menuCard->actions())
            if (!action->isSeparator()) QVERIFY(!action->isVisible());
        QVERIFY(!dialog->isVisible());
        QCOMPARE(Notice(), QString("Please insert the card into reader"));

        // The same card object goes back in, and the count of 2 shows that it is loaded afresh:
        // one task end for the first insertion and one for this.
        Orv::CardSim::InsertSimulatedCard(*pcsc, kReader0, *cards.back());
        WaitForLoads(2);
        QVERIFY(entry->isChecked());
        QVERIFY(window->currentCard != nullptr);
    }

    // A card the window does not know is treated like an empty reader: the entry stays disabled,
    // the notice still asks for a card and no load task ends. Only the status tip tells the two
    // apart.
    void UnsupportedCard() {
        pcsc->AddReader(kReader0);
        Insert(kReader0, Profiles::PlainCard());
        window->show();
        QTRY_VERIFY_WITH_TIMEOUT(
            Entry(kReader0) != nullptr && Entry(kReader0)->statusTip().endsWith("Card not known"), kWait);
        QVERIFY(!Entry(kReader0)->isEnabled());
        QVERIFY(!Entry(kReader0)->isChecked());
        QCOMPARE(Notice(), QString("Please insert the card into reader"));
        QCOMPARE(finished->count(), 0);
    }

    void OtherReaderRemovedAndSelectedReaderRemoved() {
        pcsc->AddReader(kReader0);
        pcsc->AddReader(kReader1);
        Insert(kReader0, Profiles::OrvEidCard());
        Insert(kReader1, Profiles::NalCorporateCard());
        window->show();
        WaitForLoads(1);
        // The second card makes its entry usable but does not take over the selection, so the
        // profile name still belongs to the first card.
        QTRY_VERIFY_WITH_TIMEOUT(Entry(kReader1) != nullptr && Entry(kReader1)->isEnabled(), kWait);
        QVERIFY(Entry(kReader0)->isChecked());
        QCOMPARE(Entry(kReader1)->shortcut(), QKeySequence(Qt::Key_F2));
        QVERIFY(!Entry(kReader1)->isChecked());
        QCOMPARE(window->ui.lProfileName->text(), QString("ORV eID Card"));

        // Minimising and restoring adds nothing twice.
        window->showMinimized();
        window->showNormal();
        QTest::qWait(50);
        QCOMPARE(window->ui.menuReader->actions().size(), 2);

        // The selected reader goes: the other card is selected and loaded.
        pcsc->RemoveReader(kReader0);
        // The second task end is the load of the card in the remaining reader, started by the
        // window itself. The profile name is polled after it, because it has to change from the
        // eID card's to the corporate card's.
        WaitForLoads(2);
        QTRY_VERIFY_WITH_TIMEOUT(Entry(kReader0) == nullptr, kWait);
        QVERIFY(Entry(kReader1)->isChecked());
        QTRY_COMPARE(window->ui.lProfileName->text(), QString("NAL Corporate Card"));

        // Another reader comes and goes: the selection stays.
        pcsc->AddReader(kReader0);
        QTRY_VERIFY_WITH_TIMEOUT(Entry(kReader0) != nullptr, kWait);
        QCOMPARE(Entry(kReader0)->shortcut(), QKeySequence(Qt::Key_F2));  // entries are never renumbered
        pcsc->RemoveReader(kReader0);
        QTRY_VERIFY_WITH_TIMEOUT(Entry(kReader0) == nullptr, kWait);
        QVERIFY(Entry(kReader1)->isChecked());
        QVERIFY(window->currentCard != nullptr);
        // Two loads for the whole test, one for each card that became the selected one. Restoring
        // the window and the later coming and going of the other reader started none.
        QCOMPARE(finished->count(), 2);
    }

    // --- loading
    void LoadingAtEachStatus_data() {
        QTest::addColumn<int>("status");
        for (int status = 0; status <= 5; ++status)
            QTest::newRow(qPrintable(QString::number(status))) << status;
    }
    // Checks how much is loaded as the status rises. The reader name, the ATR and the profile name
    // are there at each status; serial number, version, UUID and the signature PIN box need 1;
    // personal data, picture and certificates need 2; the finish-card request needs 3. At status
    // 1, for example, the serial number is filled in while the card number is still empty.
    void LoadingAtEachStatus() {
        QFETCH(int, status);
        pcsc->AddReader(kReader0);
        Insert(kReader0, WithStatus(Profiles::OrvEidCard(), static_cast<std::uint8_t>(status)));
        window->show();
        WaitForLoads(1);
        QTRY_VERIFY(!window->isLoading);
        QCOMPARE(finished->first().at(0).toBool(), false);
        auto& ui = window->ui;
        QCOMPARE(ui.lReaderName->text(), QString(kReader0));
        QVERIFY(ui.lCardAtr->text().startsWith("3BFF13"));
        QCOMPARE(ui.lProfileName->text(), QString("ORV eID Card"));
        QVERIFY(window->ui.frameCardToolbar->layout()->count() > 0);
        QCOMPARE(window->appletStatus, status);
        QCOMPARE(ui.lCardSerialNumber->text().isEmpty(), status == 0);
        QCOMPARE(ui.lCardVersion->text().isEmpty(), status == 0);
        QCOMPARE(ui.lCardUUID->text().isEmpty(), status == 0);
        QCOMPARE(Visible(ui.gbSignPin), status >= 1);
        QCOMPARE(ui.lCardNumber->text(), status >= 2 ? QString("112233445") : QString());
        QCOMPARE(ui.leLastName->text(), status >= 2 ? QString("HORVAT") : QString());
        QCOMPARE(Visible(ui.gbAuthCert), status >= 2);
        QCOMPARE(window->isDataLoaded, status >= 2);
        QCOMPARE(finishCardRequests, status >= 3 ? 1 : 0);
        if (status >= 2) {
            QCOMPARE(ui.lIssueDate->text(), QLocale().toString(QDate(2023, 1, 15), QLocale::ShortFormat));
            QCOMPARE(ui.leBirthDate->text(), QLocale().toString(QDate(1980, 2, 14), QLocale::ShortFormat));
            QCOMPARE(ui.lPictureSize->text(), QString("1.17 KB"));
            QCOMPARE(ui.lPicture->pixmap(Qt::ReturnByValue).width(), 142);
            QCOMPARE(ui.lAuthCertCertificateStatus->text(), QString("Exists"));
            QCOMPARE(ui.lAuthCertType->text(), QString("RSA 2048"));
            QVERIFY(ui.cbAuthPinEnabled->isChecked() && ui.cbSignPinEnabled->isChecked());
            QVERIFY(!Visible(ui.gbAddCert));
            QVERIFY(!Visible(ui.bAuthCertPreview));
        } else {
            // Below status 2 no picture is read, and the label shows the same placeholder that
            // ToQPixmap gives for a picture it cannot decode.
            QCOMPARE(ui.lPicture->pixmap(Qt::ReturnByValue).toImage(),
                     QPixmap(":/CardConfigurator/Images/Delete_32.png").toImage());
        }
        // Indexed by the status itself, so the order matters: entry 4 is "Activated" and entry 5
        // is "Locked". The data rows run from 0 to 5 and must not go beyond this table.
        const QString statusTexts[] = {"Not Installed", "Not Configured", "Not Personalized",
                                       "Not Activated", "Activated",      "Locked"};
        QTRY_COMPARE(ui.lCardStatusIconText->text(), statusTexts[status]);
        QVERIFY(boxes->Seen().isEmpty());
    }

    void BlankCardAfterConfiguredCard() {
        // A configured card, then a card whose applet is not configured: the card-actions step must not ask
        // for a card-information file the blank card cannot have.
        pcsc->AddReader(kReader0);
        SimulatedCard& configured = Insert(kReader0, Profiles::OrvEidCard());
        window->show();
        WaitForLoads(1);
        QCOMPARE(cardActionCalls, QStringList({"OrvEidCard/112233445"}));
        pcsc->RemoveCard(kReader0);
        QTRY_VERIFY_WITH_TIMEOUT(window->currentCard == nullptr, kWait);
        (void)configured;
        Insert(kReader0, WithStatus(Profiles::OrvEidBaseCard(), 1));
        WaitForLoads(2);
        QCOMPARE(finished->last().at(0).toBool(), false);
        QVERIFY(boxes->Seen().isEmpty());
        QCOMPARE(window->appletStatus, 1);
        // Still the single call made for the first card. A second one would mean that the
        // card-actions step had also run for the card that is not configured.
        QCOMPARE(cardActionCalls.size(), 1);
    }

    // The generic applet as the simulator plays it, installed and not configured with only its serial-number
    // file, loads as far as such a card goes, without an error.
    void GenericApplet() {
        pcsc->AddReader(kReader0);
        Insert(kReader0, Profiles::OrvEidBaseCard());
        window->show();
        WaitForLoads(1);
        QCOMPARE(finished->first().at(0).toBool(), false);
        QVERIFY(boxes->Seen().isEmpty());
        auto& ui = window->ui;
        QVERIFY(ui.lCardAtr->text().startsWith("3BF913"));
        QCOMPARE(ui.lCardStatusIconText->text(), QString("Not Configured"));
        QCOMPARE(ui.lCardSerialNumber->text(), QString("00000000000000004F52560012345678"));
        QVERIFY(ui.lCardVersion->text().startsWith("1.2.0.0"));
        QVERIFY(ui.lCardNumber->text().isEmpty());
        // Status 1 offers initialization and data import, the same pair that StatusTable expects
        // at 0 and 2.
        QVERIFY(ui.actionInitializeCard->isEnabled() && ui.actionImportData->isEnabled());
    }

    void CertificatePresenceSwitchesPinBoxes_data() {
        QTest::addColumn<bool>("auth");
        QTest::addColumn<bool>("sign");
        QTest::addColumn<bool>("additional");
        QTest::newRow("none") << false << false << false;
        QTest::newRow("additional only") << false << false << true;
        QTest::newRow("signature only") << false << true << false;
        QTest::newRow("authentication only") << true << false << false;
        QTest::newRow("both") << true << true << false;
    }
    // Checks which PINs the certificates switch on: the authentication certificate brings its PIN
    // and the PUK, the signature certificate brings the signature PIN, and the additional
    // certificate brings none. In the "signature only" row, for example, hasSignPin is true while
    // hasAuthPin and hasPuk are false.
    void CertificatePresenceSwitchesPinBoxes() {
        QFETCH(bool, auth);
        QFETCH(bool, sign);
        QFETCH(bool, additional);
        CardProfile profile = Profiles::OrvEidCard();
        // The PUK object is added in every row, so the rows differ in their certificates alone and
        // a PUK box that is off cannot be put down to a card without a PUK.
        profile.securityObjects.AddPin(0x05, {"12345678", 10, 8, 8});
        if (!auth) RemoveFile(profile, 0xC000, 0xC001);
        if (!sign) RemoveFile(profile, 0xC000, 0xC002);
        // Adds the third certificate file to the folder that already holds the other two. The file
        // is allocated with 0x0800, or 2048, bytes and holds a certificate that is valid for
        // another 365 days, so that expiry plays no part here.
        if (additional) {
            auto* folder = CardFiles::Find(*profile.masterFile, Orv::CardSim::Bytes{0xC0, 0x00});
            folder->children.push_back(CardFiles::Allocated(
                0xC003, 0x0800, CardFiles::Element(0x03, MakeTestCertificate(365L * 86400)), 0, {}));
        }
        pcsc->AddReader(kReader0);
        Insert(kReader0, profile);
        window->show();
        WaitForLoads(1);
        auto& ui = window->ui;
        QTRY_COMPARE(ui.cbAuthPinEnabled->isChecked(), auth);
        QCOMPARE(ui.cbPukEnabled->isChecked(), auth);
        QCOMPARE(ui.cbSignPinEnabled->isChecked(), sign);
        QCOMPARE(window->hasAuthPin, auth);
        QCOMPARE(window->hasPuk, auth);
        QCOMPARE(window->hasSignPin, sign);
        QCOMPARE(Visible(ui.gbAddCert), additional);
        // Activated card with its PINs unblocked: each PIN entry follows the flags the rule left, so a card
        // without a certificate for a PIN offers nothing for it (with no certificate at all, none). The eID
        // card's generic "Change PIN" entry is hidden, and so never enabled.
        QVERIFY(!ui.actionChangePin->isEnabled());
        QCOMPARE(ui.actionChangeIdentPin->isEnabled(), auth);
        QCOMPARE(ui.actionChangeSignPin->isEnabled(), sign);
        QCOMPARE(ui.actionChangePuk->isEnabled(), auth);
        QVERIFY(!ui.actionActivateCard->isEnabled());
        QVERIFY(!ui.actionUnlockIdentPin->isEnabled());
        QVERIFY(!ui.actionUnlockSignPin->isEnabled());
        QVERIFY(ui.actionLockCard->isEnabled());
    }

    // Pulls the card at its 14th command, after the ATR has been shown but before the load is
    // complete. A card that leaves is not an error: the task ends with the flag false, an empty
    // text and no box, and what was already on screen stays.
    void RemovedInTheMiddleOfALoad() {
        pcsc->AddReader(kReader0);
        SimulatedCard& card = Insert(kReader0, Profiles::OrvEidCard());
        card.RemoveAt(14);
        window->show();
        WaitForLoads(1);
        QCOMPARE(finished->first().at(0).toBool(), false);
        QVERIFY(finished->first().at(1).toString().isEmpty());
        QVERIFY(boxes->Seen().isEmpty());
        QVERIFY(window->ui.lCardAtr->text().startsWith("3BFF"));  // what was posted stays
        QTRY_VERIFY(!window->isLoading);
    }

    // The card leaves after its load was started and before the loading worker began: the worker loads the
    // card it was handed, which is gone, while the window's thread empties its current card. The worker is
    // held in its first step (TaskStarting, run on its own thread) until the window has handled the removal;
    // the flags are relaxed atomics, which order nothing between the two threads, so that ThreadSanitizer
    // reports any access both make to the window's current card.
    void CardLeavesBeforeTheLoadingWorkerBegins() {
        std::atomic<bool> workerHeld{false};
        std::atomic<bool> removalHandled{false};
        connect(
            window.get(), &CardConfigurator::TaskStarting, this,
            [&] {
                // exchange returns the previous value, so only the first task is held; a later one
                // finds the flag already set and goes straight on.
                if (workerHeld.exchange(true, std::memory_order_relaxed)) return;
                // The deadline frees the worker even if the removal is never handled, so a failure
                // cannot leave it waiting for good.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
                while (!removalHandled.load(std::memory_order_relaxed) &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            Qt::DirectConnection);
        pcsc->AddReader(kReader0);
        Insert(kReader0, Profiles::OrvEidCard());
        window->show();
        // The card may be pulled only once the worker is known to be held. Pulled earlier, it
        // could be gone before any load was started, and the case would not be tested.
        QTRY_VERIFY_WITH_TIMEOUT(workerHeld.load(std::memory_order_relaxed), kWait);
        pcsc->RemoveCard(kReader0);
        QTRY_VERIFY_WITH_TIMEOUT(window->currentCard == nullptr, kWait);
        removalHandled.store(true, std::memory_order_relaxed);
        WaitForLoads(1);
        QCOMPARE(finished->first().at(0).toBool(), false);
        QVERIFY(boxes->Seen().isEmpty());
        QCOMPARE(Notice(), QString("Please insert the card into reader"));
        QVERIFY(!Entry(kReader0)->isChecked());
    }

    // The card is pulled at each command of a load in turn, from the first one (the UID read when the card
    // is taken from the reader) to the last: each time the window ends in the removed-card state and shows
    // no error; the same window then loads the card in full once the pull comes after its last command.
    void CardPulledAtEachCommandOfTheLoad() {
        pcsc->AddReader(kReader0);
        window->show();
        QTRY_COMPARE_WITH_TIMEOUT(Notice(), QString("Please insert the card into reader"), kWait);
        int started = 0;
        connect(
            window.get(), &CardConfigurator::TaskStarting, this, [&] { ++started; }, Qt::QueuedConnection);
        // Compares the tasks started with those finished, and does not expect one load per round,
        // because a card pulled at its first command may be gone before a load starts. Both
        // counters rise through queued connections on the test's thread, so they can be compared
        // without locking.
        const auto settled = [&] {
            return started == handledFinishes && window->isEnabled() && !window->isLoading;
        };
        // The loop has no upper bound. It ends in the round where the load needs fewer than n
        // commands and the card survives: with a load of 30 commands, rounds 1 to 30 pull the card
        // and round 31 loads it in full. Each round inserts a new card, since the previous one was
        // pulled.
        for (std::size_t n = 1;; ++n) {
            SimulatedCard& card = Insert(kReader0, Profiles::OrvEidCard());
            card.RemoveAt(n);
            const int before = handledFinishes;
            // Waits for whichever comes first, the card being gone or a load being finished, as it
            // is not known beforehand which way the round goes.
            QTRY_VERIFY_WITH_TIMEOUT(!card.IsPresent() || handledFinishes > before, kWait);
            if (card.IsPresent()) {
                // The pull came after the load's last command: the card was loaded in full.
                QTRY_COMPARE(window->ui.leLastName->text(), QString("HORVAT"));
                QCOMPARE(finished->last().at(0).toBool(), false);
                // Guards against a loop that ends too soon, for example because the load stopped
                // early, and so tried only a few of the pull points.
                QVERIFY2(n > 20, "the load sends more commands than that");
                QVERIFY(boxes->Seen().isEmpty());
                break;
            }
            // The reader has seen the card leave (the window hears of it in turn).
            QTRY_VERIFY_WITH_TIMEOUT(!window->cardContext.GetReader(kReader0)->IsCardPresent(), kWait);
            QTRY_VERIFY2_WITH_TIMEOUT(window->currentCard == nullptr && settled() &&
                                          Notice() == QString("Please insert the card into reader"),
                                      qPrintable(QString("pulled at command %1").arg(n)), kWait);
            // Whatever the load's worker still posted is delivered before the window is judged.
            QVERIFY(QThreadPool::globalInstance()->waitForDone(kWait));
            QCoreApplication::sendPostedEvents();
            // Checked again because the events just delivered could have started a task or changed
            // the window's state after the wait above had passed.
            QVERIFY(settled());
            QVERIFY2(boxes->Seen().isEmpty(), qPrintable(QString("pulled at command %1").arg(n)));
            // Goes through the task ends of all rounds so far, not just the last one, since a
            // round can add none.
            for (const auto& end : *finished)
                QVERIFY2(!end.at(0).toBool(), qPrintable(QString("pulled at command %1").arg(n)));
            QVERIFY(!Entry(kReader0)->isChecked() && !Entry(kReader0)->isEnabled());
        }
    }

    // The counterpart of the pulled card: here the card stays in the reader and answers with an
    // error status, so the load must report it. One box appears, the task ends with the flag true,
    // and the window must be usable again afterwards.
    void CardErrorInTheMiddleOfALoad() {
        pcsc->AddReader(kReader0);
        SimulatedCard& card = Insert(kReader0, Profiles::OrvEidCard());
        card.AnswerIns(0x81, 0x6F00);  // the applet status cannot be read
        window->show();
        WaitForLoads(1);
        QCOMPARE(finished->first().at(0).toBool(), true);
        QTRY_COMPARE(boxes->Seen().size(), 1);
        QCOMPARE(boxes->Seen().first().text,
                 QString("Error loading data. Please reinsert the card into reader."));
        QCOMPARE(boxes->Seen().first().title, QString("Error"));
        QTRY_VERIFY(window->isEnabled());
        QVERIFY(!window->isLoading);
    }

    // --- conversions
    void Dates_data() {
        // The rows fix the form that is accepted: ten characters with the year first, separated by
        // dashes or slashes. Anything shorter, in another order or not in the calendar gives an
        // invalid QDate and not a nearby day; 30 February, for example, is not moved into March.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDate>("date");
        QTest::newRow("card form") << "2016-09-30" << QDate(2016, 9, 30);
        QTest::newRow("other separators") << "2016/09/30" << QDate(2016, 9, 30);
        QTest::newRow("nine characters") << "2016-9-30" << QDate();
        QTest::newRow("empty") << "" << QDate();
        QTest::newRow("no such day") << "2016-02-30" << QDate();
        QTest::newRow("day first") << "30.09.2016" << QDate();
        QTest::newRow("eight digits") << "19800214" << QDate();
    }
    void Dates() {
        QFETCH(QString, text);
        QFETCH(QDate, date);
        QCOMPARE(window->ToQDate(text.toStdString()), date);
        const QString shown = window->DisplayDate(text.toStdString());
        // The expected text is made with the default QLocale, so this also checks that the window
        // formats dates in the language it was set to. An invalid date is shown as an empty text.
        QCOMPARE(shown, date.isValid() ? QLocale().toString(date, QLocale::ShortFormat) : QString());
        if (date.isValid()) {
            // The English short date has a two-digit year, so only month and day come back unchanged.
            QVERIFY(QString::fromStdString(window->FromQDate(shown)).endsWith(date.toString("-MM-dd")));
            // The Croatian short form keeps all four digits of the year, so here the whole date
            // must survive the way to the screen and back. The language is then set back to
            // English, the one the fixture starts with.
            window->SetLanguage("hr");
            QCOMPARE(QString::fromStdString(window->FromQDate(window->DisplayDate(text.toStdString()))),
                     date.toString("yyyy-MM-dd"));
            window->SetLanguage("en");
        }
        QCOMPARE(window->FromQDate("not a date"), std::string());
    }

    void FormatDouble_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QString>("text");
        // A whole number keeps a single decimal (3.0 gives "3.0"), any other value is written with
        // the full precision (1.2 gives "1.20"), and precision 0 drops the decimals. The byte rows
        // divide by 1024.0 because integer division would turn 1536 / 1024 into 1 and lose the
        // half.
        QTest::newRow("3.0") << 3.0 << 2 << "3.0";
        QTest::newRow("12.5") << 12.5 << 2 << "12.50";
        QTest::newRow("0.0") << 0.0 << 2 << "0.0";
        QTest::newRow("1.25") << 1.25 << 2 << "1.25";
        QTest::newRow("1.2") << 1.2 << 2 << "1.20";
        QTest::newRow("2048 bytes") << 2048 / 1024.0 << 2 << "2.0";
        QTest::newRow("1536 bytes") << 1536 / 1024.0 << 2 << "1.50";
        QTest::newRow("no decimals") << 7.0 << 0 << "7";
    }
    void FormatDouble() {
        QFETCH(double, value);
        QFETCH(int, precision);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(CardConfigurator::FormatDouble(value, precision)), text);
    }

    void Pictures_data() {
        QTest::addColumn<QSize>("stored");
        QTest::addColumn<QSize>("shown");
        // Pictures are scaled to a width of 142 with the proportions kept, the smaller ones
        // enlarged. For 60 by 80 the height is 80 * 142 / 60 = 189.3, shown as 189; for 200 by 100
        // it is 100 * 142 / 200 = 71.
        QTest::newRow("portrait") << QSize(60, 80) << QSize(142, 189);
        QTest::newRow("landscape") << QSize(200, 100) << QSize(142, 71);
        QTest::newRow("square") << QSize(300, 300) << QSize(142, 142);
    }
    void Pictures() {
        QFETCH(QSize, stored);
        QFETCH(QSize, shown);
        // The picture is made in memory and encoded as JPG, so that ToQPixmap has to decode real
        // file bytes and the test needs no picture file. The colour does not matter, as only the
        // size is compared.
        QImage image(stored, QImage::Format_RGB32);
        image.fill(Qt::gray);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG");
        const QPixmap pixmap = window->ToQPixmap(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        QCOMPARE(pixmap.size(), shown);
        QVERIFY(boxes->Seen().isEmpty());
    }

    // Bytes that cannot be decoded must not throw: the caller gets the placeholder picture, and
    // the user is told in one box.
    void UnreadablePicture() {
        const QPixmap pixmap = window->ToQPixmap({0xFF, 0xD8, 0x01, 0x02, 0x03});
        QCOMPARE(pixmap.toImage(), QPixmap(":/CardConfigurator/Images/Delete_32.png").toImage());
        QTRY_COMPARE(boxes->Seen().size(), 1);
        QCOMPARE(boxes->Seen().first().text,
                 QString("Unable to display picture. Picture format not supported. Error code [-1]"));
    }

    // With false, ClearLayout empties the personal data and hides the PIN boxes but leaves the
    // ATR; with true, the ATR goes as well. Fixed captions such as the ATR title and the tab names
    // must survive both.
    void ClearLayoutKeepsBasicDataWhenAsked() {
        window->ui.lCardAtr->setText("3B00");
        window->ui.leFirstName->setText("ANA");
        window->ui.gbAuthPin->show();
        window->ClearLayout(false);
        QCOMPARE(window->ui.lCardAtr->text(), QString("3B00"));
        QVERIFY(window->ui.leFirstName->text().isEmpty());
        QVERIFY(window->ui.gbAuthPin->isHidden());
        window->ClearLayout(true);
        QVERIFY(window->ui.lCardAtr->text().isEmpty());
        QCOMPARE(window->ui.lCardAtrTitle->text(), QString("ATR"));
        QCOMPARE(window->ui.tabRoot->tabText(1), QString("Certificates"));
    }

    // --- status view
    void StatusTable_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("flags");         // 1 auth, 2 sign, 4 PUK
        QTest::addColumn<QList<int>>("tries");  // PIN 02, PIN 01, PUK
        QTest::addColumn<QStringList>("enabled");
        // In the order the test sets them: the authentication PIN, the signature PIN, then the
        // PUK. In the status 4 rows a PIN with tries left can be changed, and one with none left
        // can be unlocked if the PUK flag is set. The PUK's own tries do not matter for that: {0,
        // 3, 0} still offers actionUnlockIdentPin. Without the PUK flag, neither blocked PIN can
        // be unlocked.
        const QList<int> full{3, 3, 10};
        QTest::newRow("0") << 0 << 7 << full << QStringList{"actionInitializeCard", "actionImportData"};
        QTest::newRow("2") << 2 << 7 << full << QStringList{"actionInitializeCard", "actionImportData"};
        QTest::newRow("3 no flags") << 3 << 0 << full
                                    << QStringList{"actionInitializeCard", "actionLockCard"};
        QTest::newRow("3 flags") << 3 << 1 << full
                                 << QStringList{"actionInitializeCard", "actionActivateCard",
                                                "actionLockCard"};
        QTest::newRow("4 sign blocked")
            << 4 << 7 << QList<int>{3, 0, 10}
            << QStringList{"actionInitializeCard", "actionChangePin",      "actionChangeIdentPin",
                           "actionUnlockSignPin",  "actionChangeAdminPin", "actionChangePuk",
                           "actionLockCard"};
        QTest::newRow("4 auth and PUK blocked")
            << 4 << 7 << QList<int>{0, 3, 0}
            << QStringList{"actionInitializeCard", "actionUnlockIdentPin", "actionChangeSignPin",
                           "actionChangeAdminPin", "actionLockCard"};
        QTest::newRow("4 no PUK") << 4 << 3 << QList<int>{0, 0, 10}
                                  << QStringList{"actionInitializeCard", "actionChangeAdminPin",
                                                 "actionLockCard"};
        QTest::newRow("5") << 5 << 7 << full << QStringList{"actionInitializeCard", "actionUnlockCard"};
    }
    // Skips the load and sets by hand the fields that a finished load would have left, so that
    // each row tests RefreshStatus alone, including combinations of flags that no ready-made
    // profile has.
    void StatusTable() {
        QFETCH(int, status);
        QFETCH(int, flags);
        QFETCH(QList<int>, tries);
        QFETCH(QStringList, enabled);
        CardProfile profile = WithStatus(Profiles::OrvEidCard(), static_cast<std::uint8_t>(status));
        profile.securityObjects.AddPin(0x05, {"12345678", 10, 8, 8});
        profile.securityObjects.SetRemainingTries(0x02, static_cast<std::uint8_t>(tries[0]));
        profile.securityObjects.SetRemainingTries(0x01, static_cast<std::uint8_t>(tries[1]));
        profile.securityObjects.SetRemainingTries(0x05, static_cast<std::uint8_t>(tries[2]));
        pcsc->AddReader(kReader0);
        Insert(kReader0, profile);
        // Created after the reader and the card are in place, so that the card can be taken from
        // it straight away, without waiting for the window's own reader events.
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        window->hasAuthPin = flags & 1;
        window->hasSignPin = flags & 2;
        window->hasPuk = flags & 4;
        window->isDataLoaded = true;
        // Set to the status the card will report. RefreshStatus runs the card actions when the two
        // differ, so an equal value must leave cardActionCalls empty at the end.
        window->appletStatus = status;
        ShowAllCardActions();
        window->RefreshStatus(window->currentCard, true);
        QStringList actual;
        for (QAction* action : window->ui.menuCard->actions())
            if (!action->isSeparator() && action->isEnabled()) actual << action->objectName();
        // Both lists are sorted because the menu's order is not that of the table; only the set of
        // enabled entries counts.
        enabled.sort();
        actual.sort();
        QCOMPARE(actual, enabled);
        if (status == 4) {
            if (flags & 1) QCOMPARE(window->ui.sbAuthPinRemTries->value(), tries[0]);
            if (flags & 2) QCOMPARE(window->ui.sbSignPinRemTries->value(), tries[1]);
            // Without the PUK flag the box must show 0 and not the card's real count: the "4 no
            // PUK" row has 10 tries on the card and still expects 0.
            QCOMPARE(window->ui.sbPukRemTries->value(), flags & 4 ? tries[2] : 0);
        }
        QVERIFY(cardActionCalls.isEmpty());  // unchanged status after a complete load
        // The window lets go of the card here, while the local context it was taken from still
        // exists.
        window->currentCard.reset();
    }

    // Covers two inputs outside the table: no card at all, which must do nothing, and status 7,
    // which has no text. For 7 the number is stored and initialization is offered before the
    // exception is thrown, while the status label keeps its old text.
    void StatusEdgeCases() {
        window->RefreshStatus(nullptr, true);  // nothing at all
        pcsc->AddReader(kReader0);
        Insert(kReader0, WithStatus(Profiles::OrvEidCard(), 7));
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        window->ui.lCardStatusIconText->setText("Activated");
        ShowAllCardActions();
        try {
            window->RefreshStatus(window->currentCard, true);
            QFAIL("no exception");
        } catch (const Terminal::TerminalException& e) {
            QCOMPARE(e.GetCode(), -1);
        }
        QCOMPARE(window->appletStatus, 7);
        QVERIFY(window->ui.actionInitializeCard->isEnabled());
        QCOMPARE(window->ui.lCardStatusIconText->text(), QString("Activated"));
        window->currentCard.reset();
    }

    // Follows a card action that changes the card. The window holds 4 and the card says 3, so the
    // handler runs; it sets the card to 5 and returns true, so the status is read again. As 5
    // differs from 3, the handler runs a second time, now returns false, and the refresh ends at
    // 5. That makes two calls.
    void CardActionsRefreshAgain() {
        pcsc->AddReader(kReader0);
        SimulatedCard& card = Insert(kReader0, WithStatus(Profiles::OrvEidCard(), 3));
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        window->isDataLoaded = true;
        window->appletStatus = 4;
        ShowAllCardActions();
        window->cardActionsHandler = [&](const QString&, const QString&) {
            cardActionCalls << "run";
            card.Profile().appletStatus = 5;  // the service's action locked the card
            return cardActionCalls.size() == 1;
        };
        window->RefreshStatus(window->currentCard, true);
        QCOMPARE(window->appletStatus, 5);
        QCOMPARE(window->ui.lCardStatusIconText->text(), QString("Locked"));
        QVERIFY(window->ui.actionUnlockCard->isEnabled());
        QCOMPARE(cardActionCalls.size(), 2);
        window->currentCard.reset();
    }

    // A refresh that fails after it read the status still shows that status and the entries it allows; one
    // that could not read the status offers nothing and keeps the header.
    void FailedRefreshShowsTheStatusItRead() {
        pcsc->AddReader(kReader0);
        SimulatedCard& card = Insert(kReader0, WithStatus(Profiles::OrvEidCard(), 3));
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        window->isDataLoaded = true;
        // Must differ from the card's status 3, as otherwise the handler that throws would not be
        // called.
        window->appletStatus = 2;
        window->ui.lCardStatusIconText->setText("Not Personalized");
        ShowAllCardActions();
        // The return type is written out because the body only throws. It would otherwise be
        // deduced as void, which does not fit a handler that returns bool.
        window->cardActionsHandler = [](const QString&, const QString&) -> bool {
            throw Terminal::TerminalException(-1, "Error calling GetCardAction.");
        };
        const auto enabled = [this] {
            QStringList names;
            for (QAction* action : window->ui.menuCard->actions())
                if (!action->isSeparator() && action->isEnabled()) names << action->objectName();
            return names;
        };
        QVERIFY_EXCEPTION_THROWN(window->RefreshStatus(window->currentCard, true),
                                 Terminal::TerminalException);
        QCOMPARE(window->appletStatus, 3);
        QCOMPARE(window->ui.lCardStatusIconText->text(), QString("Not Activated"));
        QCOMPARE(enabled(), (QStringList{"actionInitializeCard", "actionLockCard"}));

        // With the card gone even the status cannot be read, so the second refresh fails earlier
        // than the first: the label keeps the last known text and all entries are turned off.
        card.Remove();
        QVERIFY_EXCEPTION_THROWN(window->RefreshStatus(window->currentCard, true),
                                 Terminal::TerminalException);
        QCOMPARE(window->ui.lCardStatusIconText->text(), QString("Not Activated"));
        QCOMPARE(enabled(), QStringList());
        window->currentCard.reset();
    }

    // --- certificate view
    void CertificateExpiryWarning_data() {
        QTest::addColumn<long>("seconds");
        QTest::addColumn<bool>("warning");
        // The limit for the warning lies between 21 and 42 days, and a certificate that has
        // already expired warns as well. The values carry the suffix L because Qt Test requires
        // the type of a value to match that of its column, which is long.
        QTest::newRow("three weeks") << 21L * 86400 << true;
        QTest::newRow("six weeks") << 42L * 86400 << false;
        QTest::newRow("expired") << -86400L << true;
    }
    void CertificateExpiryWarning() {
        QFETCH(long, seconds);
        QFETCH(bool, warning);
        CardProfile profile = Profiles::OrvEidHealthCard();
        FindFile(profile, 0xC000, 0xC001)->content = CardFiles::Element(0x03, MakeTestCertificate(seconds));
        pcsc->AddReader(kReader0);
        Insert(kReader0, profile);
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        // The first argument is the file's path in hex, C000 followed by C001. The second is the
        // stem of the widget names to fill: AuthCert stands for gbAuthCert, lAuthCertType,
        // bAuthCertBrowse and so on.
        QVERIFY(window->LoadCertificate("C000C001", "AuthCert", true));
        // The window is never shown in this test, so isVisible would be false in every row.
        // isVisibleTo asks whether the label would appear if the group box did.
        QCOMPARE(window->ui.lAuthCertValidToWarning->isVisibleTo(window->ui.gbAuthCert), warning);
        QCOMPARE(window->ui.lAuthCertType->text(), QString("RSA 1024"));
        QVERIFY(!window->ui.lAuthCertValidTo->text().isEmpty());
        QVERIFY(window->ui.bAuthCertBrowse->isEnabled());
        QVERIFY(window->ui.bAuthCertDelete->isEnabled() && !window->ui.bAuthCertDelete->isHidden());
        QVERIFY(window->ui.bAuthCertPreview->isHidden());
        window->currentCard.reset();
    }

    void EmptyCertificateFiles_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("key");
        QTest::newRow("size 4") << 4 << false << "Exists";
        QTest::newRow("other size") << 0x800 << true << "Not Exists";
    }
    // A file without a certificate gives false in both rows, yet the group stays visible because
    // the file exists. Its allocated size decides the rest: with 4 bytes the box is unchecked and
    // the private key counts as present; with 0x800 the box is checked, the key is missing and the
    // type is shown as "?".
    void EmptyCertificateFiles() {
        QFETCH(int, size);
        QFETCH(bool, enabled);
        QFETCH(QString, key);
        CardProfile profile = Profiles::OrvEidCard();
        *FindFile(profile, 0xC000, 0xC001) =
            CardFiles::Allocated(0xC001, static_cast<std::size_t>(size), {}, 0, {});
        pcsc->AddReader(kReader0);
        Insert(kReader0, profile);
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        QVERIFY(!window->LoadCertificate("C000C001", "AuthCert", false));
        QVERIFY(!window->ui.gbAuthCert->isHidden());
        QCOMPARE(window->ui.cbAuthCertEnabled->isChecked(), enabled);
        QCOMPARE(window->ui.lAuthCertCertificateStatus->text(), QString("Not Exists"));
        QCOMPARE(window->ui.lAuthCertPrivateKeyStatus->text(), key);
        QCOMPARE(window->ui.lAuthCertType->text(), key == "Exists" ? QString() : QString("?"));
        QVERIFY(!window->ui.bAuthCertBrowse->isEnabled());
        QVERIFY(!window->LoadCertificate("C000C005", "AddCert", false));  // no such file: group hidden
        QVERIFY(window->ui.gbAddCert->isHidden());
        window->currentCard.reset();
    }

    // --- profiles
    void Profiles_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QStringList>("titles");  // auth cert, sign cert, reference caption
        QTest::addColumn<bool>("addImport");
        const QStringList national{"actionActivateCard",  "actionChangeIdentPin", "actionUnlockIdentPin",
                                   "actionChangeSignPin", "actionUnlockSignPin",  "actionChangePuk"};
        const QStringList pinOnly{"actionActivateCard", "actionChangePin"};
        const QStringList defaults{"Authentication Certificate", "Signature Certificate", "Reference Number"};
        QTest::newRow("OrvEidCard") << "OrvEidCard"
                                    << "ORV eID Card"
                                    << QStringList{"leFirstName", "leBirthDate", "leResidence",
                                                   "leNationality", "framePicture"}
                                    << national
                                    << QStringList{"Identification Certificate", "Signature Certificate",
                                                   "Reference Number"}
                                    << false;
        QTest::newRow("PevCorporateCard")
            << "PevCorporateCard"
            << "ePEV Card" << QStringList{"leReferenceNumber", "leAdditional", "framePicture"} << national
            << QStringList{"Identification Certificate", "Signature Certificate", "Member Number"} << false;
        QTest::newRow("TovCorporateCard")
            << "TovCorporateCard"
            << "Vestrima Card" << QStringList{"leAdditional", "leNationality", "framePicture"} << national
            << QStringList{"Identification Certificate", "Signature Certificate", "Reference Number"}
            << false;
        QTest::newRow("NalCorporateCard")
            << "NalCorporateCard"
            << "NAL Corporate Card" << QStringList{"lProfileImage", "leOib", "line"} << pinOnly
            << QStringList{"Authentication Certificate", "Encryption Certificate", "Reference Number"}
            << false;
        QTest::newRow("OrvEidHealthCard")
            << "OrvEidHealthCard"
            << "ORV eID Health Card" << QStringList{"leReferenceNumber", "leOib"} << pinOnly
            << QStringList{"Authentication Certificate", "Signature Certificate", "MBO"} << true;
        QTest::newRow("OrvEidBaseCard") << "OrvEidBaseCard"
                                        << "" << QStringList{"leEmployer",   "leDepartment", "leFunction",
                                                             "leBirthPlace", "leAdditional", "lineAdditional"}
                                        << QStringList{} << defaults << false;
        // The class name is matched with its exact case, so this spelling gets no name, no fields
        // and no actions, only the default captions.
        QTest::newRow("lower case") << "orveidcard"
                                    << "" << QStringList{} << QStringList{} << defaults << false;
    }
    void Profiles() {
        QFETCH(QString, profile);
        QFETCH(QString, name);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, actions);
        QFETCH(QStringList, titles);
        QFETCH(bool, addImport);
        pcsc->AddReader(kReader0);
        const std::string className = profile.toStdString();
        // Qualified lookup before :: considers only namespaces, types and templates, so Profiles
        // here is the namespace alias and not the method of the same name it is used in. A name
        // without a simulated profile still gets a card in the reader, an eID card.
        auto found = Profiles::Find(className);
        Insert(kReader0, found ? *found : Profiles::OrvEidCard());
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        // Cleared first, so that the true expected for the health card can only come from
        // SetProfile.
        window->isAddCertImportEnabled = false;
        window->SetProfile(profile);
        auto& ui = window->ui;
        QCOMPARE(ui.lProfileName->text(), name);
        int visibleFields = 0;
        for (QWidget* widget : ui.frameUserData->findChildren<QWidget*>()) {
            // The lists name only the fields that are typical of a profile. A listed field must be
            // shown, whereas an unlisted one that is shown is merely counted and does not fail the
            // row. The count then tells a profile with fields from one without.
            const bool expected = shown.contains(widget->objectName());
            if (expected) QVERIFY2(!widget->isHidden(), qPrintable(widget->objectName()));
            if (!widget->isHidden()) ++visibleFields;
        }
        QCOMPARE(visibleFields > 0, !shown.isEmpty());
        // Searches the whole window, because a listed widget need not lie inside the user data
        // frame that the loop above goes through.
        for (const QString& object : shown)
            QVERIFY2(!window->findChild<QWidget*>(object)->isHidden(), qPrintable(object));
        if (!shown.contains("framePicture")) QVERIFY(ui.framePicture->isHidden());
        if (!shown.contains("lProfileImage")) QVERIFY(ui.lProfileImage->isHidden());
        QStringList visibleActions;
        // Unlike the fields, the actions must match exactly, and in this order, so the lists in
        // the data rows have to follow it. No row lists actionChangeAdminPin, so it has to be
        // hidden for every profile tested here.
        for (QAction* action :
             {ui.actionActivateCard, ui.actionChangePin, ui.actionChangeIdentPin, ui.actionUnlockIdentPin,
              ui.actionChangeSignPin, ui.actionUnlockSignPin, ui.actionChangePuk, ui.actionChangeAdminPin})
            if (action->isVisible()) visibleActions << action->objectName();
        QCOMPARE(visibleActions, actions);
        QCOMPARE(ui.gbAuthCert->title(), titles[0]);
        QCOMPARE(ui.gbSignCert->title(), titles[1]);
        QCOMPARE(ui.lReferenceNumberTitle->text(), titles[2]);
        QCOMPARE(ui.gbAddCert->title(), QString("Additional Certificate"));
        QCOMPARE(ui.gbAuthPin->title(), QString("User PIN"));
        QCOMPARE(window->isAddCertImportEnabled, addImport);
        for (QPushButton* button : ui.frameCertificates->findChildren<QPushButton*>())
            QVERIFY(!button->isEnabled());
        QVERIFY(ui.bAuthCertDelete->isHidden());
        window->currentCard.reset();
    }

    // An empty name, with a card of no known kind in the reader, gives the title "Unknown Card"
    // and hides every input field. A class name that is merely not recognised gives an empty title
    // instead, as the "lower case" row of Profiles shows.
    void UnsupportedCardProfile() {
        pcsc->AddReader(kReader0);
        Insert(kReader0, Profiles::PlainCard());
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        window->SetProfile("");
        QCOMPARE(window->ui.lProfileName->text(), QString("Unknown Card"));
        QVERIFY(window->ui.framePicture->isHidden());
        for (QLineEdit* edit : window->ui.frameUserData->findChildren<QLineEdit*>())
            QVERIFY(edit->isHidden());
        window->currentCard.reset();
    }

    void TovCardPicture_data() {
        QTest::addColumn<QString>("card");
        QTest::addColumn<bool>("frame");
        QTest::newRow("with picture") << "picture" << true;
        QTest::newRow("without picture") << "none" << false;
        QTest::newRow("card pulled out") << "removed" << false;
    }
    // For this profile SetProfile looks on the card itself for the picture file CD00/CD02 and
    // shows the frame only if it is there. A card that cannot be asked counts as one without a
    // picture, and the profile name is set all the same.
    void TovCardPicture() {
        QFETCH(QString, card);
        QFETCH(bool, frame);
        CardProfile profile = Profiles::TovCorporateCard();
        if (card == "none") RemoveFile(profile, 0xCD00, 0xCD02);
        pcsc->AddReader(kReader0);
        SimulatedCard& simulated = Insert(kReader0, profile);
        Terminal::WinSCard::CardContext context(true, false);
        window->currentCard = context.GetReader(kReader0)->GetCard();
        // Set only after GetCard, which already sends a command to the card (the UID read), so
        // that the pull falls within SetProfile.
        if (card == "removed") simulated.RemoveAt(1);
        window->SetProfile("TovCorporateCard");  // never throws
        QCOMPARE(!window->ui.framePicture->isHidden(), frame);
        QCOMPARE(window->ui.lProfileName->text(), QString("Vestrima Card"));
        window->currentCard.reset();
    }
};

// Supplies a main with a QApplication, which widgets need. The moc output is included below it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(CardViewTest)
#include "CardViewTest.moc"
