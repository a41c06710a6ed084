// Online activation and the version check as the window runs them: a simulated card in the window, the
// activation service played by a fake HTTPS service with a test CA, and every dialog answered as a person
// would. The wire is checked against the request members and the decryption against openssl's own result.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "CardConfigurator.h"
#include "client/QActivationCodeDialog.h"
#include "client/QActivationInfoDialog.h"
#include "client/QPinDialog.h"
#include "client/tests/FakeJsonService.h"
#include "client/tests/ModalSequence.h"
#include "client/tests/SimulatedClientCard.h"
#include "client/tests/TestPki.h"
#include "client/tests/UrlRecorder.h"
#include "terminal/Logger.h"
#include "testing/support/DeliveredSignalSpy.h"
#include "testing/support/QtPrinters.h"

namespace {

namespace Terminal = Orv::Middleware::Terminal;
namespace CardSim = Orv::CardSim;
using ClientTesting::FakeJsonService;
using ClientTesting::ModalSequence;
using ClientTesting::Pki;
using ClientTesting::RunOpenSsl;
using ClientTesting::ScriptedReply;
using Orv::Middleware::Client::Testing::SimulatedClientCard;

// Values of the simulated eID card's files.
const char* const kOib = "12345678903";
// Number and OIB must equal the contents of the simulated card's files. They go into the key made
// by EncryptedPin and are compared with the requests the window sends.
const char* const kCardNumber = "112233445";
const char* const kInitialPin = CardSim::Profiles::kDefaultPin02;  // PIN "02" before activation
// Typed into the code dialog. It reaches the service as a SHA-512 digest and is also part of the
// key that protects the initial PIN.
const char* const kCode = "482915";
const char* const kTessen = "https://tessen.example.org/start";

// The encryptedValue the service would send: AES-256-ECB under MD5 hex of oib, card number and code.
QString EncryptedPin(const QByteArray& pin, const QByteArray& code = kCode) {
    // With -r openssl prints the digest first, so the leftmost 32 characters are the MD5 in
    // hexadecimal. Those 32 characters, taken as text, are the AES-256 key. The -K option wants
    // the key in hexadecimal, so toHex turns them into 64 digits.
    const QByteArray md5 = RunOpenSsl({"dgst", "-md5", "-r"}, QByteArray(kOib) + kCardNumber + code).left(32);
    QByteArray block = pin;
    // Padding is switched off, so the block must be filled to 16 bytes here: an eight-digit PIN
    // gets eight zero bytes. The PIN must not be longer than 16 characters.
    block.append(QByteArray(16 - pin.size(), '\0'));
    return QString::fromLatin1(
        RunOpenSsl({"enc", "-aes-256-ecb", "-nopad", "-K", md5.toHex()}, block).toBase64());
}

// The accepting answer to check_card. Its transaction TX-1 must come back in the later requests,
// and the method type chooses the sentence in the information dialog. ActivationFailureTest also
// compares replies with this object to know which dialogs to expect.
QJsonObject CheckCardYes(const QString& methodType = "sms") {
    return {{"checkCardResponse", QJsonObject{{"result", true},
                                              {"act_trans", "TX-1"},
                                              {"act_method_type", methodType},
                                              {"act_method_details", "+385 91 *** 4567"}}}};
}
// The default expiry is in the form the code dialog can show. A test passes another format to see
// the field left blank.
QJsonObject StartCardYes(const QString& expiry = "17.12.2026 05:30:00") {
    return {{"startCardResponse", QJsonObject{{"result", true}, {"act_expire", expiry}}}};
}
QJsonObject ExecCardYes(const QString& value) {
    return {{"execCardResponse", QJsonObject{{"result", true}, {"encryptedValue", value}}}};
}

// GoogleTest makes a new instance for each test, so each one gets its own service, card and
// window. A test first scripts the replies and queues the dialog handlers in driver, then starts
// the process and waits. The handlers run later, while the window's modal dialogs are open.
class CardConfiguratorActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The addresses and the CA file must be stored before the window is built, because its
        // constructor already sends the version check to this service.
        QSettings settings;
        settings.setValue("ActivationService/CaCertificates", Pki().CaFile());
        settings.setValue("ActivationService/BaseUrl", service.BaseUrl());
        settings.setValue("ActivationService/TessenPageUrl", kTessen);
        // The window does not exist yet at this point, which is why UseCard tests the pointer
        // before touching it.
        UseCard(CardSim::Profiles::OrvEidCard());
        window = std::make_unique<CardConfigurator>();
        // Waiting here puts the version check first in the list of requests. Tests count from
        // there: a full activation reaches five with check_version, check_card, start_card,
        // exec_card2 and finish_card.
        ASSERT_TRUE(service.WaitForRequests(1));  // the start-up version check
        ASSERT_EQ(service.RequestsTo("check_version").size(), 1);
        InsertIntoWindow();
    }
    void TearDown() override {
        // The window goes first because it holds a reference to the card. The settings are removed
        // so that a later test does not start with the address of a service that has gone.
        window.reset();
        card.reset();
        QSettings().remove("ActivationService");
    }

    // A card that has left personalization: status 3 ("Not Activated").
    void UseCard(CardSim::CardProfile profile) {
        // The window lets go of the old card before its simulator is destroyed. After this call
        // the window has no card until InsertIntoWindow is called again.
        if (window) window->currentCard.reset();
        card.reset();
        card = std::make_unique<SimulatedClientCard>(std::move(profile));
        card->SetStatus(3);
    }
    // Sets the fields directly, without a reader event. The three flags decide which PIN rows the
    // dialog offers; here it is the authentication PIN alone, and a test may change them before it
    // starts the process.
    void InsertIntoWindow() {
        window->currentCard = card->card;
        window->hasAuthPin = true;
        window->hasSignPin = false;
        window->hasPuk = false;
    }

    // Waits (bounded) for the end of the task and of the dialogs.
    void WaitForTaskEnd(Orv::Testing::DeliveredSignalSpy& finished, int count = 1) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished.size() >= count && driver.Done(); }, 30000))
            << "finished " << finished.size() << ", dialogs left: " << !driver.Done();
    }

    // The PIN dialog opened by the activation: checks the first row, then cancels or activates.
    void ExpectPinDialog(const QString& initialPin, bool activate, const QString& newPin = "87654321") {
        // The handler copies its arguments because it runs after this method has returned. The
        // first row tells online from offline: a PIN received from the service is filled in and
        // locked, while without one the field is empty and open for typing.
        driver.Expect<QPinDialog>([=](QPinDialog& dialog) {
            auto* current = dialog.findChild<QLineEdit*>("leCurrentPin");
            ASSERT_NE(current, nullptr);
            EXPECT_EQ(current->text(), initialPin);
            EXPECT_EQ(current->isEnabled(), initialPin.isEmpty());
            if (!activate) {
                dialog.reject();
                return;
            }
            // Offline, the holder types the initial PIN from the letter. Online, the field already
            // has it and must not be touched.
            if (initialPin.isEmpty()) current->setText(kInitialPin);
            dialog.findChild<QLineEdit*>("leAuthPin")->setText(newPin);
            dialog.findChild<QLineEdit*>("leAuthPinConf")->setText(newPin);
            auto* ok = dialog.findChild<QPushButton*>("bOk");
            // The button becomes usable once the fields are acceptable, so this check fails if the
            // dialog rejects the values entered above.
            ASSERT_TRUE(ok->isEnabled());
            ok->click();
        });
    }

    // Queues one message box with this exact text. The button passed as answer must exist in the
    // box, as it is clicked without a check.
    void ExpectMessage(const QString& text, QMessageBox::StandardButton answer = QMessageBox::Ok) {
        driver.Expect<QMessageBox>([=](QMessageBox& box) {
            EXPECT_EQ(box.text(), text);
            box.button(answer)->click();
        });
    }

    // Declared first, so the service is ready when SetUp asks for its address and is destroyed
    // after the window and the card.
    FakeJsonService service{Pki().ServerCertificate(), Pki().ServerKey()};
    std::unique_ptr<SimulatedClientCard> card;
    std::unique_ptr<CardConfigurator> window;
    ModalSequence driver;
    // Records the addresses the window opens, so a test can compare them.
    ClientTesting::UrlRecorder urls;
};

// Goes through the whole online path: check, code sent, code entered, PIN decrypted, new PIN
// written, finish reported. Afterwards it compares each request with the values the earlier steps
// produced.
TEST_F(CardConfiguratorActivationTest, OnlineActivationFromCheckToFinish) {
    service.Script("check_card", CheckCardYes());
    service.Script("start_card", StartCardYes());
    // The service returns the initial PIN encrypted under the key made from OIB, card number and
    // code. ExpectPinDialog then sees the clear PIN only if the window derived the same key.
    service.Script("exec_card2", ExecCardYes(EncryptedPin(kInitialPin)));
    driver.Expect<QActivationInfoDialog>([](QActivationInfoDialog& dialog) {
        EXPECT_EQ(dialog.findChild<QLabel*>("lInfoText")->text(),
                  "Your card has been configured for SMS activation");
        EXPECT_EQ(dialog.findChild<QLabel*>("lInfoReceiverText")->text(),
                  "Activation code will be sent to +385 91 *** 4567");
        dialog.findChild<QPushButton*>("bSendCode")->click();
    });
    driver.Expect<QActivationCodeDialog>([](QActivationCodeDialog& dialog) {
        EXPECT_EQ(dialog.findChild<QLabel*>("lSentTo")->text(), "Activation code sent to: +385 91 *** 4567");
        EXPECT_EQ(dialog.findChild<QLabel*>("lExpiresAt")->text(),
                  "Activation code expires at: 17.12.2026 05:30:00");
        // Sends single key events, as typing would, so input rules of the field apply. setText
        // would bypass them.
        QTest::keyClicks(dialog.findChild<QLineEdit*>("leCode"), kCode);
        dialog.findChild<QPushButton*>("bContinue")->click();
    });
    ExpectPinDialog(kInitialPin, true);
    driver.Expect<QMessageBox>([](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Information");
        EXPECT_EQ(box.text(),
                  QString("<p>The card has been successfully activated!</p><p>Please activate <b>Tessen</b> "
                          "service. In case of issues with activation please try reinserting the card into "
                          "reader.</p><a href='%1'>%1</a>")
                      .arg(kTessen));
        // Choosing Open is what makes the window open the address compared below.
        box.button(QMessageBox::Open)->click();
    });
    // Created before the process starts, so that no signal can be missed.
    Orv::Testing::DeliveredSignalSpy finished(window.get(), &CardConfigurator::TaskFinished);
    window->StartActivationProcess();
    WaitForTaskEnd(finished);

    ASSERT_EQ(finished.size(), 1);
    // The arguments say no error, with both texts empty.
    EXPECT_EQ(finished[0], (QVariantList{false, QString(), QString()}));
    EXPECT_EQ(card->Status(), 4);
    EXPECT_EQ(card->PinValue(0x02), "87654321");
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl(kTessen)});

    ASSERT_TRUE(service.WaitForRequests(5));
    // Compared as raw text, so spacing and key order count too. QJsonObject writes its keys
    // sorted, which gives this order.
    EXPECT_EQ(
        service.RequestsTo("check_card").value(0).body,
        R"({"card_serial":"112233445","card_type":"OrvEidCard","pin":"12345678903","pin_country":"HRV"})");
    EXPECT_EQ(service.RequestsTo("start_card").value(0).Json(),
              (QJsonObject{{"act_trans", "TX-1"}, {"lang", "en"}}));
    // A SHA-512 digest is 128 hexadecimal characters, and -r puts it first in the output. The
    // service is sent this value and not the code itself.
    const QString digest = QString::fromLatin1(RunOpenSsl({"dgst", "-sha512", "-r"}, kCode).left(128));
    EXPECT_EQ(service.RequestsTo("exec_card2").value(0).Json(),
              (QJsonObject{{"act_trans", "TX-1"}, {"value", digest}}));
    EXPECT_EQ(window->appletStatus, 4);
    EXPECT_EQ(service.RequestsTo("finish_card").value(0).Json(), (QJsonObject{{"act_trans", "TX-1"}}));
    // Transaction and code are wiped at the end, so the next activation cannot pick them up.
    EXPECT_TRUE(window->activationData.transactionId.isEmpty());
    EXPECT_TRUE(window->activationData.code.isEmpty());
}

// Each row: what the service answers, what the holder does, and what the window reports.
struct FailureRow {
    const char* name;
    std::optional<ScriptedReply> checkCard, startCard, execCard;
    QString error;         // the error box's text; empty: none
    bool offline = false;  // the PIN dialog opens without an initial PIN
    const char* lastEndPoint;
};

class ActivationFailureTest : public CardConfiguratorActivationTest,
                              public ::testing::WithParamInterface<FailureRow> {};

// The compact form is used both for scripting a reply and for comparing it in the test, so equal
// objects give equal bytes.
QByteArray Json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

const QString kAdvice = "Please try again.\nIf the error persist please contact your System Administrator.";
// Builds the text in the form the window uses for its errors. The advice is replaced in the row
// where the flow continues offline.
QString Error(const QString& what, const QString& advice = kAdvice) {
    return "<p>" + what + "</p><p>" + advice + "</p>";
}

// The dialogs to expect are derived from the replies: an accepted check brings the information
// dialog and an accepted start brings the code dialog. After these come the row's error box and
// the PIN dialog, in that order, because the driver answers in the order queued.
TEST_P(ActivationFailureTest, EndsAsTheTableSays) {
    const FailureRow& row = GetParam();
    if (row.checkCard) service.Script("check_card", *row.checkCard);
    if (row.startCard) service.Script("start_card", *row.startCard);
    if (row.execCard) service.Script("exec_card2", *row.execCard);
    const bool info = row.checkCard && row.checkCard->body == Json(CheckCardYes());
    if (info)
        driver.Expect<QActivationInfoDialog>(
            [](QActivationInfoDialog& d) { d.findChild<QPushButton*>("bSendCode")->click(); });
    if (row.startCard && row.startCard->body == Json(StartCardYes()))
        driver.Expect<QActivationCodeDialog>([](QActivationCodeDialog& d) {
            QTest::keyClicks(d.findChild<QLineEdit*>("leCode"), kCode);
            d.findChild<QPushButton*>("bContinue")->click();
        });
    if (!row.error.isEmpty()) ExpectMessage(row.error);
    if (row.offline) ExpectPinDialog(QString(), false);

    Orv::Testing::DeliveredSignalSpy finished(window.get(), &CardConfigurator::TaskFinished);
    window->StartActivationProcess();
    // A failed check request is the case with two signals: the first carries the error, the second
    // ends the offline activation when its PIN dialog is cancelled. Other rows end with one. The
    // checks below read the first signal.
    WaitForTaskEnd(finished, row.offline && !row.error.isEmpty() ? 2 : 1);
    EXPECT_EQ(finished.value(0).value(0).toBool(), !row.error.isEmpty());
    EXPECT_EQ(finished.value(0).value(1).toString(), row.error);
    EXPECT_EQ(driver.Unexpected(), 0);
    // None of these rows activates the card, so finish_card must not be sent.
    EXPECT_TRUE(service.RequestsTo("finish_card").isEmpty());
    EXPECT_EQ(QString::fromUtf8(service.Requests().last().path),
              QString("/vestrimaCard/") + row.lastEndPoint);
    if (!row.offline) {
        EXPECT_TRUE(window->activationData.transactionId.isEmpty());
    }
}

// A failed request, in contrast to a well-delivered answer that says no. The window reports the
// two differently.
const ScriptedReply kServerError{500, "{}"};
ScriptedReply Reply(const QJsonObject& object) { return {200, Json(object)}; }

// A refusal or an unreadable answer to check_card leads offline without an error box, while a
// failed request shows one first. Later failures end the process with an error. The text "true"
// does not count as the boolean true. In exec_short_value the reply decodes to 8 bytes, half an
// AES block, so there is no PIN to decrypt. The row names become test names and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ActivationFailureTest,
    ::testing::Values(
        FailureRow{"check_network",
                   kServerError,
                   {},
                   {},
                   Error("Card check request failed.",
                         "Fallback to offline activation.\nIf the error persist please contact your System "
                         "Administrator."),
                   true,
                   "check_card"},
        FailureRow{"check_false",
                   Reply({{"checkCardResponse", QJsonObject{{"result", false}}}}),
                   {},
                   {},
                   {},
                   true,
                   "check_card"},
        FailureRow{"check_text_true",
                   Reply({{"checkCardResponse", QJsonObject{{"result", "true"}}}}),
                   {},
                   {},
                   {},
                   true,
                   "check_card"},
        FailureRow{"check_no_wrapper", Reply({{"result", true}}), {}, {}, {}, true, "check_card"},
        FailureRow{"check_not_json", ScriptedReply{200, "<html>"}, {}, {}, {}, true, "check_card"},
        FailureRow{"start_network",
                   Reply(CheckCardYes()),
                   kServerError,
                   {},
                   Error("Card activation start request failed."),
                   false,
                   "start_card"},
        FailureRow{"start_false",
                   Reply(CheckCardYes()),
                   Reply({{"startCardResponse", QJsonObject{{"result", false}}}}),
                   {},
                   Error("Unable to send activation code."),
                   false,
                   "start_card"},
        FailureRow{"start_not_json",
                   Reply(CheckCardYes()),
                   ScriptedReply{200, "nope"},
                   {},
                   Error("Unable to send activation code."),
                   false,
                   "start_card"},
        FailureRow{"exec_network", Reply(CheckCardYes()), Reply(StartCardYes()), kServerError,
                   Error("Card validation request failed."), false, "exec_card2"},
        FailureRow{"exec_false", Reply(CheckCardYes()), Reply(StartCardYes()),
                   Reply({{"execCardResponse", QJsonObject{{"result", false}}}}),
                   Error("Invalid activation code."), false, "exec_card2"},
        FailureRow{"exec_text_true", Reply(CheckCardYes()), Reply(StartCardYes()),
                   Reply({{"execCardResponse", QJsonObject{{"result", "true"}}}}),
                   Error("Invalid activation code."), false, "exec_card2"},
        FailureRow{"exec_short_value", Reply(CheckCardYes()), Reply(StartCardYes()),
                   Reply(ExecCardYes(QByteArray(8, 'x').toBase64())), Error("Unable to validate card."),
                   false, "exec_card2"}),
    [](const ::testing::TestParamInfo<FailureRow>& row) { return std::string(row.param.name); });

TEST_F(CardConfiguratorActivationTest, WithoutACardNothingIsPosted) {
    window->currentCard.reset();
    ExpectMessage(Error("Unable to check card."));
    Orv::Testing::DeliveredSignalSpy finished(window.get(), &CardConfigurator::TaskFinished);
    window->StartActivationProcess();
    WaitForTaskEnd(finished);
    EXPECT_EQ(finished.value(0).value(0).toBool(), true);
    // The wait gives a request sent by mistake time to arrive, as the check for an empty list
    // would otherwise pass too early.
    QTest::qWait(50);
    EXPECT_TRUE(service.RequestsTo("check_card").isEmpty());
}

// Runs the process twice in one window, closing the first dialog and then the second. Neither
// counts as an error, and the transaction is cleared each time, so the second run starts afresh.
TEST_F(CardConfiguratorActivationTest, ClosingEitherDialogEndsQuietly) {
    service.Script("check_card", CheckCardYes("fax"));
    service.Script("start_card", StartCardYes("2026-12-17T05:30:00"));
    driver.Expect<QActivationInfoDialog>([](QActivationInfoDialog& dialog) {
        // Neither "sms" nor "email": the form's SMS sentence stays.
        EXPECT_EQ(dialog.findChild<QLabel*>("lInfoText")->text(),
                  "Your card has been configured for SMS activation");
        dialog.reject();
    });
    Orv::Testing::DeliveredSignalSpy finished(window.get(), &CardConfigurator::TaskFinished);
    window->StartActivationProcess();
    WaitForTaskEnd(finished);
    EXPECT_EQ(finished[0], (QVariantList{false, QString(), QString()}));
    // Closing the information dialog means that no code is requested, so start_card must not have
    // been called.
    EXPECT_TRUE(service.RequestsTo("start_card").isEmpty());
    EXPECT_TRUE(window->activationData.transactionId.isEmpty());

    // The check_card and start_card replies scripted above serve this second run, so only new
    // dialog handlers are needed.
    driver.Expect<QActivationInfoDialog>(
        [](QActivationInfoDialog& d) { d.findChild<QPushButton*>("bSendCode")->click(); });
    driver.Expect<QActivationCodeDialog>([](QActivationCodeDialog& dialog) {
        // An expiry in another format: nothing after the colon, and the flow goes on.
        EXPECT_EQ(dialog.findChild<QLabel*>("lExpiresAt")->text(), "Activation code expires at: ");
        dialog.reject();
    });
    window->StartActivationProcess();
    WaitForTaskEnd(finished, 2);
    EXPECT_EQ(finished[1], (QVariantList{false, QString(), QString()}));
    EXPECT_TRUE(service.RequestsTo("exec_card2").isEmpty());
    EXPECT_TRUE(window->activationData.transactionId.isEmpty());
}

TEST_F(CardConfiguratorActivationTest, OfflineActivationReachingActivatedSendsFinishWithoutTransaction) {
    UseCard(CardSim::Profiles::OrvEidHealthCard());
    // UseCard took the old card out of the window, so the new one has to be put in again.
    InsertIntoWindow();
    ASSERT_EQ(window->currentCard->GetTypeName(), "OrvEidHealthCard");
    service.Script("check_card", Reply({{"checkCardResponse", QJsonObject{{"result", false}}}}));
    ExpectPinDialog(QString(), true);
    // The health card gets a plain text without the Tessen link, which is why no address is opened
    // below.
    ExpectMessage("<p>The card has been successfully activated! Please reinsert the card into reader.</p>");
    Orv::Testing::DeliveredSignalSpy finished(window.get(), &CardConfigurator::TaskFinished);
    window->StartActivationProcess();
    WaitForTaskEnd(finished);
    EXPECT_EQ(card->Status(), 4);
    EXPECT_TRUE(urls.opened.isEmpty());
    EXPECT_EQ(window->appletStatus, 4);
    // The finish request travels separately from the end of the task and may arrive after it, so
    // the test waits for it. Its transaction is empty because the offline path never received one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.RequestsTo("finish_card").isEmpty(); }, 10000));
    EXPECT_EQ(service.RequestsTo("finish_card")[0].Json(), (QJsonObject{{"act_trans", ""}}));
}

// A card that shows no authentication PIN (it holds no authentication certificate): the holder is asked for
// the initial PIN and the signature PIN only, and PIN "02" takes the filler in place of a value from the
// letter.
TEST_F(CardConfiguratorActivationTest, ActivationWithoutAuthenticationPinRows) {
    window->hasAuthPin = false;
    window->hasSignPin = true;
    service.Script("check_card", Reply({{"checkCardResponse", QJsonObject{{"result", false}}}}));
    driver.Expect<QPinDialog>([](QPinDialog& dialog) {
        // isVisibleTo asks whether the field would be seen once the dialog is shown, so the answer
        // does not depend on the dialog being on screen already.
        EXPECT_FALSE(dialog.findChild<QLineEdit*>("leAuthPin")->isVisibleTo(&dialog));
        dialog.findChild<QLineEdit*>("leCurrentPin")->setText(kInitialPin);
        dialog.findChild<QLineEdit*>("leSignPin")->setText("9753");
        dialog.findChild<QLineEdit*>("leSignPinConf")->setText("9753");
        auto* ok = dialog.findChild<QPushButton*>("bOk");
        ASSERT_TRUE(ok->isEnabled());
        // The click is put off until this handler has returned. Clicked directly, a box opened by
        // it would have to be answered while the handler is still running.
        QTimer::singleShot(0, ok, &QPushButton::click);  // a box it shows is answered by the next step
    });
    driver.Expect<QMessageBox>([](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Information");
        EXPECT_TRUE(box.text().startsWith("<p>The card has been successfully activated!</p>"))
            << box.text().toStdString();
        // Closes the box without choosing Open. The activation still counts as complete.
        box.reject();
    });
    Orv::Testing::DeliveredSignalSpy finished(window.get(), &CardConfigurator::TaskFinished);
    window->StartActivationProcess();
    WaitForTaskEnd(finished);
    EXPECT_EQ(finished.value(0), (QVariantList{false, QString(), QString()}));
    EXPECT_EQ(driver.Unexpected(), 0);
    EXPECT_EQ(card->Status(), 4);
    // The signature PIN goes to reference 01. Reference 02, the authentication PIN, gets eight "#"
    // characters, which no holder was asked for.
    EXPECT_EQ(card->PinValue(0x01), "9753");
    EXPECT_EQ(card->PinValue(0x02), std::string(8, '#'));
    EXPECT_EQ(window->appletStatus, 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.RequestsTo("finish_card").isEmpty(); }, 10000));
}

// The card takes the new PINs and is pulled out before the activation has read its new status: the holder is
// told that the activation failed, in a box, and the task ends with that error.
TEST_F(CardConfiguratorActivationTest, FailureAfterTheCardTookTheNewPinsIsShown) {
    service.Script("check_card", Reply({{"checkCardResponse", QJsonObject{{"result", false}}}}));
    // The order inside the handler makes the case: the click writes the new PIN to the card, and
    // the removal right after it hits the activation before it can read the status.
    driver.Expect<QPinDialog>([this](QPinDialog& dialog) {
        dialog.findChild<QLineEdit*>("leCurrentPin")->setText(kInitialPin);
        dialog.findChild<QLineEdit*>("leAuthPin")->setText("87654321");
        dialog.findChild<QLineEdit*>("leAuthPinConf")->setText("87654321");
        dialog.findChild<QPushButton*>("bOk")->click();
        card->simulated.Remove();
    });
    const QString message =
        "<p>Card activation failed.</p><p>Please try the action again.\nIf the error persist "
        "please contact your System Administrator.</p>";
    driver.Expect<QMessageBox>([=](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Error");
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        EXPECT_EQ(box.text(), message);
        box.button(QMessageBox::Ok)->click();
    });
    Orv::Testing::DeliveredSignalSpy finished(window.get(), &CardConfigurator::TaskFinished);
    window->StartActivationProcess();
    WaitForTaskEnd(finished);
    // The new PIN did reach the card, so the failure reported below belongs to the step after the
    // write.
    EXPECT_EQ(card->PinValue(0x02), "87654321");
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0], (QVariantList{true, message, QString()}));
    EXPECT_EQ(driver.Unexpected(), 0);
    // The window must be usable again after the error and not stay disabled as during a task.
    EXPECT_TRUE(window->isEnabled());
}

// Without an open transaction the finish request reports the state of the card. Statuses 0 and 3
// share one name, so the table has four statuses but three texts.
TEST_F(CardConfiguratorActivationTest, CardStatusReportByName) {
    const struct {
        int status;
        const char* text;
    } rows[] = {{0, "notActivated"}, {3, "notActivated"}, {4, "activated"}, {5, "locked"}};
    int sent = 0;
    for (const auto& row : rows) {
        window->appletStatus = row.status;
        // Called by name through the meta-object system, which returns false if there is no such
        // method, so a renamed one fails here and not in the wait below.
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "SendFinishCardRequest"));
        // Each report is awaited before the next is sent. sent is therefore both the number
        // received so far and the index of the newest report.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return service.RequestsTo("finish_card").size() == sent + 1; }, 10000));
        const QJsonObject report = service.RequestsTo("finish_card")[sent++].Json();
        EXPECT_EQ(report.value("card_status").toString(), row.text);
        EXPECT_EQ(report.value("card_type").toString(), "OrvEidCard");
        EXPECT_EQ(report.value("card_serial").toString(), kCardNumber);
        EXPECT_EQ(report.value("pin").toString(), kOib);
        EXPECT_EQ(report.value("pin_country").toString(), "HRV");
        EXPECT_EQ(report.value("platform").toString(), "windows");
        EXPECT_EQ(report.value("machine_id").toString(), window->machineId);
        EXPECT_TRUE(report.value("version").isString());
    }
}

TEST_F(CardConfiguratorActivationTest, VersionCheckAtStartUpKeepsTheMachineId) {
    const QJsonObject first = service.RequestsTo("check_version")[0].Json();
    EXPECT_EQ(first.value("product_code").toString(), "vestrimaMiddleware");
    EXPECT_EQ(first.value("platform").toString(), "windows");
    EXPECT_EQ(first.value("machine_id").toString(), window->machineId);
    EXPECT_EQ(first.value("installed_version").toString(), QString::fromStdString(window->installedVersion));
    // Fixes the number of members, so an extra field in the version request is noticed as well.
    EXPECT_EQ(first.size(), 4);

    // A second start of the program on the same account: the same identifier, and a required update opens
    // its address even when the warning is closed with Escape.
    window.reset();
    // Scripted after the first window has gone and before the second exists, as the check is sent
    // during construction.
    service.Script("check_version", QJsonObject{{"update_required", true},
                                                {"update_url", "https://download.example.org/client.deb"},
                                                {"latest_version", "9.0.0"}});
    driver.Expect<QMessageBox>([](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Update Required (9.0.0)");
        // Rejecting the box is what Escape does. The address is opened all the same because the
        // update is required.
        box.reject();
    });
    window = std::make_unique<CardConfigurator>();
    ASSERT_TRUE(service.WaitForRequests(2));
    // The identifier outlives the first window, so it must be stored and not made anew at each
    // start.
    EXPECT_EQ(service.RequestsTo("check_version")[1].Json().value("machine_id"), first.value("machine_id"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver.Done() && !urls.opened.isEmpty(); }, 10000));
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl("https://download.example.org/client.deb")});
}

// The service answers the start-up check with something that names no latest version: no notice is shown, and
// the log says why.
TEST_F(CardConfiguratorActivationTest, UnreadableVersionReplyShowsNothingAndIsLogged) {
    // A temporary directory stands for the program folder, so the test has its own log settings
    // and log file and leaves nothing behind.
    QTemporaryDir programFiles;
    ASSERT_TRUE(programFiles.isValid());
    const QString logFile = programFiles.filePath("CardConfigurator.log");
    ASSERT_TRUE(QDir(programFiles.path()).mkpath("ORV/Vestrima Middleware"));
    QFile config(programFiles.filePath("ORV/Vestrima Middleware/log.cfg"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("[Log]\nIsEnabled=true\nLogLevel=INFO\n[LogBackends]\nCardConfigurator=" + logFile.toUtf8() +
                 "\n");
    config.close();
    const QByteArray earlier = qgetenv("ORV_PROGRAM_FILES");
    qputenv("ORV_PROGRAM_FILES", programFiles.path().toUtf8());
    // The new configuration takes effect with this call. It comes after the variable is set and
    // the file is closed, so the complete text is read.
    Terminal::LogManager::Instance().Reload();
    // Counts the message over the whole file, and a file that does not exist yet counts as zero.
    const auto loggedLines = [&] {
        QFile log(logFile);
        if (!log.open(QIODevice::ReadOnly)) return 0;
        return static_cast<int>(
            log.readAll().count("Version check: the service's reply names no latest version"));
    };

    // Four ways to lack a version: not JSON, the member missing, the member empty, and an array in
    // place of an object. Two of them carry an address or even demand an update, and still nothing
    // may be opened.
    const ScriptedReply replies[] = {
        {200, "<html>update 9.0.0</html>"},
        {200, R"({"update_required": true, "update_url": "https://download.example.org/client.deb"})"},
        {200, R"({"update_url": "https://download.example.org/client.deb", "latest_version": ""})"},
        {200, R"(["9.0.0"])"},
    };
    // Starts at 1 for the request from SetUp. For the first reply it becomes 2, so started - 1
    // expects one logged line, and the fourth reply expects four.
    int started = 1;
    for (const ScriptedReply& reply : replies) {
        SCOPED_TRACE(reply.body.toStdString());
        window.reset();
        service.Script("check_version", reply);
        window = std::make_unique<CardConfigurator>();
        ASSERT_TRUE(service.WaitForRequests(++started));
        // The line is awaited first because it shows that the reply has been handled. The checks
        // for no dialog and no opened address would otherwise pass before anything had happened.
        EXPECT_TRUE(QTest::qWaitFor([&] { return loggedLines() == started - 1; }, 10000)) << loggedLines();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(driver.Unexpected(), 0);
        EXPECT_TRUE(urls.opened.isEmpty());
    }

    // Variable and log settings belong to the whole process, so they are put back for the tests
    // that follow, before the temporary directory disappears.
    qputenv("ORV_PROGRAM_FILES", earlier);
    Terminal::LogManager::Instance().Reload();
}

}  // namespace
