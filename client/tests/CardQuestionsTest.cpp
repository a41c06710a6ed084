// The window's three questions about the card (lock it, personalize it, remove a certificate from it) on a
// real X server, with the card swapped for another while the question is open: the question goes with its
// card, as the window's other dialogs do, and whatever the user answers acts on the card it asked about or on
// none. The other card, loaded in its place, is never locked, personalized or asked to remove a certificate.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <memory>

#include "CardConfigurator.h"
#include "client/tests/TestCardManagementService.h"
#include "platform/testing/FakePcsc.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/DeliveredSignalSpy.h"
#include "testing/support/TestKeyFile.h"

using namespace Orv::Middleware;
using Orv::CardSim::SimulatedCard;
using Platform::Testing::FakePcsc;

namespace {

constexpr const char* kReader = "Reader 0";
constexpr int kWait = 20000;

enum class Question { Lock, Personalize, DeleteCertificate };

// Waits, running the event loop, until `done` holds or the time is up; whether it holds.
bool WaitFor(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < kWait) QTest::qWait(5);
    return done();
}

// The commands that change a card or spend a PIN try: VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER,
// UPDATE BINARY, PUT DATA, CREATE FILE, DELETE FILE, the applet status change. A load sends none of them.
bool ChangesTheCard(const Orv::CardSim::TraceEntry& entry) {
    if (entry.command.size() < 2) return false;
    for (const std::uint8_t ins : {0x20, 0x24, 0x2C, 0xD6, 0xDB, 0xE0, 0xE4, 0x80})
        if (entry.command[1] == ins) return true;
    return false;
}

}  // namespace

class CardQuestionsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakePcsc> pcsc;
    std::unique_ptr<Terminal::Testing::TestKeyFile> keys;
    std::unique_ptr<SimulatedCard> asked;  // the card the question is about
    std::unique_ptr<SimulatedCard> other;  // the card put in its place
    std::unique_ptr<CardConfigurator> window;
    std::unique_ptr<Orv::Testing::DeliveredSignalSpy> started;
    int handledFinishes = 0;
    // Every other message box (a task's outcome), answered Ok so that no run hangs on one: none is expected.
    QStringList otherBoxes;
    QTimer otherBoxAnswerer;

    void Ask(Question question) {
        switch (question) {
            case Question::Lock:
                window->LockCard();
                break;
            case Question::Personalize:
                window->PersonalizeCard();
                break;
            case Question::DeleteCertificate:
                window->DeleteCertificate("C000C001", "Authentication Certificate");
                break;
        }
    }
    QMessageBox* OpenQuestion(const QString& title) {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        return box != nullptr && box->isVisible() && box->windowTitle() == title ? box : nullptr;
    }
    // Puts the other card into the reader and waits until the window has loaded it.
    bool OtherCardLoaded(int finishesBefore) {
        Orv::CardSim::InsertSimulatedCard(*pcsc, kReader, *other);
        return WaitFor([&] { return window->currentCard != nullptr && handledFinishes > finishesBefore; });
    }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under an X server (xvfb-run)");
        connect(&otherBoxAnswerer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible() || box->icon() == QMessageBox::Question) return;
            otherBoxes << box->text();
            box->button(QMessageBox::Ok)->click();
        });
        otherBoxAnswerer.start(10);
        // The service that opens the card-management channel of the lock and of the removal.
        Client::Testing::TestCardManagementService::Instance();
    }

    void init() {
        pcsc = std::make_unique<FakePcsc>();
        keys = std::make_unique<Terminal::Testing::TestKeyFile>();
        asked = std::make_unique<SimulatedCard>(Orv::CardSim::Profiles::OrvEidCard());
        other = std::make_unique<SimulatedCard>(Orv::CardSim::Profiles::OrvEidCard());
        pcsc->AddReader(kReader);
        Orv::CardSim::InsertSimulatedCard(*pcsc, kReader, *asked);
        window = std::make_unique<CardConfigurator>();
        window->SetLanguage("en");
        window->cardActionsHandler = [](const QString&, const QString&) { return false; };
        window->finishCardRequestHandler = [](bool) {};
        started =
            std::make_unique<Orv::Testing::DeliveredSignalSpy>(window.get(), &CardConfigurator::TaskStarting);
        handledFinishes = 0;
        connect(
            window.get(), &CardConfigurator::TaskFinished, this, [this] { ++handledFinishes; },
            Qt::QueuedConnection);
        window->show();
        QTRY_COMPARE_WITH_TIMEOUT(handledFinishes, 1, kWait);
        QVERIFY(window->currentCard != nullptr);
        started->clear();
        otherBoxes.clear();
        asked->ClearTrace();
    }

    void cleanup() {
        QThreadPool::globalInstance()->waitForDone(kWait);
        QTRY_VERIFY_WITH_TIMEOUT(window->isEnabled(), kWait);
        window.reset();
        started.reset();
        other.reset();
        asked.reset();
        keys.reset();
        pcsc.reset();
    }

    // The card is taken out while the question is open and another one put in: the question closes as the
    // window hears of the removal. Should it still be up once the other card is loaded, a user would answer
    // it: Yes, which must not reach the other card either.
    void QuestionGoesWithItsCard_data() {
        QTest::addColumn<int>("question");
        QTest::addColumn<QString>("title");
        QTest::newRow("lock") << int(Question::Lock) << "Confirm Card Locking";
        QTest::newRow("personalize") << int(Question::Personalize) << "Confirm Personalization";
        QTest::newRow("remove certificate")
            << int(Question::DeleteCertificate) << "Confirm Certificate Removal";
    }
    void QuestionGoesWithItsCard() {
        QFETCH(int, question);
        QFETCH(QString, title);
        bool seen = false;
        bool closedWithItsCard = false;
        bool otherLoaded = false;
        QTimer driver;
        connect(&driver, &QTimer::timeout, this, [&] {
            QPointer<QMessageBox> box = OpenQuestion(title);
            if (seen || box == nullptr) return;
            seen = true;
            const int finishes = handledFinishes;
            pcsc->RemoveCard(kReader);
            (void)WaitFor([&] { return window->currentCard == nullptr; });
            closedWithItsCard = box.isNull() || !box->isVisible();
            otherLoaded = OtherCardLoaded(finishes);
            if (box && box->isVisible()) box->button(QMessageBox::Yes)->click();
        });
        driver.start(10);
        Ask(Question(question));
        driver.stop();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(kWait));
        QCoreApplication::processEvents();

        QVERIFY(seen);
        QVERIFY(otherLoaded);
        for (const QList<QVariant>& task : *started)
            QVERIFY2(task.at(0).toString().startsWith("Loading"),
                     "a task on the other card: " + task.at(0).toString().toUtf8());
        QCOMPARE(otherBoxes, QStringList());
        for (const auto& entry : other->Trace()) QVERIFY(!ChangesTheCard(entry));
        for (const auto& entry : asked->Trace()) QVERIFY(!ChangesTheCard(entry));
        QVERIFY2(closedWithItsCard, "the question stayed up after its card was taken out");
    }

    // The user answers Yes just as the card is taken out, before the window has heard of it: the answer was
    // about the card that left, so nothing is done; the card put in next is only loaded.
    void YesForACardThatLeftDoesNothing_data() { QuestionGoesWithItsCard_data(); }
    void YesForACardThatLeftDoesNothing() {
        QFETCH(int, question);
        QFETCH(QString, title);
        bool seen = false;
        QTimer driver;
        connect(&driver, &QTimer::timeout, this, [&] {
            QMessageBox* box = OpenQuestion(title);
            if (seen || box == nullptr) return;
            seen = true;
            pcsc->RemoveCard(kReader);
            box->button(QMessageBox::Yes)->click();
        });
        driver.start(10);
        Ask(Question(question));
        driver.stop();
        QVERIFY(seen);
        QVERIFY(WaitFor([&] { return window->currentCard == nullptr; }));
        QVERIFY(OtherCardLoaded(handledFinishes));
        QVERIFY(QThreadPool::globalInstance()->waitForDone(kWait));
        QCoreApplication::processEvents();

        for (const QList<QVariant>& task : *started)
            QVERIFY2(task.at(0).toString().startsWith("Loading"),
                     "a task after the card left: " + task.at(0).toString().toUtf8());
        QCOMPARE(otherBoxes, QStringList());
        for (const auto& entry : other->Trace()) QVERIFY(!ChangesTheCard(entry));
        for (const auto& entry : asked->Trace()) QVERIFY(!ChangesTheCard(entry));
    }
};

QTEST_MAIN(CardQuestionsTest)
#include "CardQuestionsTest.moc"
