// The card actions of the card-management service carried out by the window on a simulated corporate card:
// the test service hands out scripted actions and records every confirmation; the card's files, keys, PINs
// and status are read back from the simulator afterwards. The case with the service stopped runs last.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QFile>
#include <QPrinterInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "CardConfigurator.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/SimulatedClientCard.h"
#include "client/tests/TestCardManagementService.h"
#include "terminal/FileSystem.h"
#include "testing/cardsim/CardFiles.h"
#include "testing/cardsim/TestCredentials.h"
#include "testing/support/DeliveredSignalSpy.h"
#include "testing/support/RequiredTests.h"

using namespace Orv::Middleware::Client::Testing;
using Orv::Middleware::Cas::Testing::ServiceCardAction;
using Orv::Middleware::Cas::Testing::ServiceCertificate;
using Orv::Middleware::Cas::Testing::TestService;
using Confirmations = std::vector<TestService::Confirmation>;
namespace Sim = Orv::CardSim;

namespace {

const QString Renewed =
    "<p>The certificates have been successfully renewed.</p><p>Please reinsert the card into "
    "reader.</p>";
const QString Unlocked = "The card has been successfully unlocked.";
// Handed to ExecuteCardActions by Run and expected back in the first GetCardAction call, so it
// only has to match itself. StatusRefreshRunsTheActions does not pass it, because the window
// supplies the number there.
const char* const CardNumber = "7700123";
// Fixture writes this value into the key file, and an unlocked Nal card must end up with it as PIN
// 02.
const char* const NalUnlockPin = "482916";

std::string Hex(const Sim::Bytes& bytes) { return Sim::ToHex(bytes); }

// With out starting as null, i2d_PrivateKey allocates the buffer itself and leaves out at its
// start. The bytes are therefore copied before OPENSSL_free. A non-null pointer would be written
// through and moved past the data instead.
Sim::Bytes PrivateKeyDer(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int length = i2d_PrivateKey(key, &out);
    Sim::Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

// Gives one RSA prime as a fingerprint of the private key: finding it among a slot's key values
// shows that this very key was written. The BIGNUM is allocated by the call because p starts as
// null, and must be freed here. BN_bn2bin writes exactly BN_num_bytes bytes, big-endian without
// leading zeros, so the vector fits.
Sim::Bytes FirstPrime(EVP_PKEY* key) {
    BIGNUM* p = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    Sim::Bytes bytes(static_cast<std::size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, bytes.data());
    BN_free(p);
    return bytes;
}

bool Contains(const Sim::Bytes& haystack, const Sim::Bytes& needle) {
    // An empty needle counts as not found. std::search would report it at the start of a non-empty
    // haystack, and a check against a missing certificate or prime would then pass.
    return !needle.empty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A new certificate and key for a slot (1 authentication, 2 signature), as the service sends them.
struct NewCredential {
    // Kept next to the hexadecimal form so that a test can compare the raw certificate and key
    // with what the card holds after the run.
    Sim::TestCredential credential;
    ServiceCertificate certificate;

    // Type 1 makes an authentication credential and any other value a signature one. The same
    // number goes into certificate.type, so role and slot agree unless a test changes the copy it
    // sends.
    explicit NewCredential(std::uint8_t type)
        : credential(Sim::TestCredentials::Make(
              type == 1 ? Sim::CertificateRole::Authentication : Sim::CertificateRole::Signature,
              "Renewed " + std::to_string(type))) {
        certificate.type = type;
        certificate.value = Hex(credential.certificate);
        certificate.privateKey = Hex(PrivateKeyDer(credential.key.get()));
    }
};

// A renewal is action type 2. The list may be empty, which the window is expected to refuse with
// result 3.
ServiceCardAction Renewal(std::string id, std::vector<ServiceCertificate> certificates) {
    ServiceCardAction action;
    action.id = std::move(id);
    action.type = 2;
    action.certificates = std::move(certificates);
    return action;
}

// An unlock is action type 1. With withRequest false the flag alone changes and the request and
// holder fields stay filled, so a refusal comes from the flag and not from missing text. The card
// id, name and OIB are the ones looked for in the PIN letter.
ServiceCardAction Unlock(std::string id, bool withRequest = true) {
    ServiceCardAction action;
    action.id = std::move(id);
    action.type = 1;
    action.withRequest = withRequest;
    action.requestId = "REQ-1";
    action.officeName = "Ured Split";
    action.officeContact = "021 000 000";
    action.cardId = "K-1";
    action.userName = "Ana Anić";
    action.userOib = "12345678903";
    return action;
}

// Sets nothing but id and type and leaves the rest at its defaults. It is used for a type the
// window does not know.
ServiceCardAction Plain(std::string id, std::uint8_t type) {
    ServiceCardAction action;
    action.id = std::move(id);
    action.type = type;
    return action;
}

// The test service's script: the actions it hands out in turn (then none), and what it was asked.
struct Script {
    // Both service handlers take this lock before touching the queue or the records. The tests
    // fill the queue before a run and read the records after it.
    std::mutex lock;
    std::deque<ServiceCardAction> actions;
    std::vector<std::pair<std::string, int>> asked;  // card number and status of each GetCardAction
    std::vector<int> randomSizes;

    // The handlers capture this Script by pointer, so it has to stay alive and in place while the
    // service may call them. Each Fixture installs its own and so replaces the handlers of the
    // case before.
    void Install(TestService& service) {
        service.getCardAction = [this](const std::string& number, int status) {
            std::lock_guard guard(lock);
            // Recorded before the queue is looked at, so the closing question that gets no action
            // is counted as well. One unlock therefore leaves two entries, for example statuses 4
            // and 3.
            asked.emplace_back(number, status);
            // A default-constructed action is how the service says that nothing is left to do.
            if (actions.empty()) return ServiceCardAction{};
            ServiceCardAction next = actions.front();
            actions.pop_front();
            return next;
        };
        // The first answer holds only bytes from 250 up, which make no digit; then 12, 13, 14...
        service.generateRandom = [this](int size) {
            std::lock_guard guard(lock);
            randomSizes.push_back(size);
            Orv::Middleware::Terminal::ByteVector bytes(static_cast<std::size_t>(size), 0xFA);
            // The size was pushed just above, so the count is 1 during the first call and that
            // answer stays all 0xFA, which is 250. From the second call on, size 8 gives the bytes
            // 12 to 19, whose last digits 2 to 9 form the expected PIN 23456789.
            if (randomSizes.size() > 1)
                for (int i = 0; i < size; ++i)
                    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(12 + i);
            return Orv::Middleware::Cas::Testing::ServiceAnswer{bytes, false, {}, {}};
        };
        // The service is one instance shared by the whole process, so confirmations from the
        // previous case would otherwise be read as results of this one.
        service.ClearConfirmations();
    }
};

// The window with a simulated card of the class as its current card, inside the transaction and type-4
// channel that the status refresh opens around the card actions.
struct Fixture {
    // The order of the members matters. The window is built after the card and destroyed before
    // it, and the two spies take the window's address, so they must follow it.
    SimulatedClientCard sim;
    CardConfigurator window;
    Orv::Testing::DeliveredSignalSpy started{&window, &CardConfigurator::TaskStarting};
    Orv::Testing::DeliveredSignalSpy finished{&window, &CardConfigurator::TaskFinished};
    QTemporaryDir folder;
    Script script;
    MessageBoxCatcher boxes;

    explicit Fixture(Sim::CardProfile profile) : sim(std::move(profile)) {
        window.currentCard = sim.card;
        // With a file name set, the letter with the new PIN is written there as a PDF and no
        // printer is needed. NoPrinterLeavesTheCard clears the field to get the other path.
        window.resetPinLetterFile = Letter();
        script.Install(TestCardManagementService::Instance().Service());
        // Every PIN of the card is one the unlock blocks.
        for (std::uint8_t reference : {0x01, 0x02, 0x05})
            if (sim.simulated.Profile().securityObjects.Find(0x81, reference))
                sim.SetPinAttribute(reference, 2);
        // The existing key file is read completely and written back with the Nal section added at
        // its end, so the keys already in it survive. NalUnlockWithoutItsPinLeavesTheCard depends
        // on this section being the last one.
        std::ifstream in(sim.keys.Path());
        std::stringstream text;
        text << in.rdbuf() << "[NalCorporateCard]\nUnlockPin = " << NalUnlockPin << "\n";
        sim.keys.Write(text.str(), 0600);
    }

    bool Run(const QString& cardName) {
        // The scope is a named local so that it stays open until ExecuteCardActions has returned.
        // As an unnamed temporary it would end before the call.
        const auto scope = CardConfigurator::DeviceChannelScope(sim.card);
        return window.ExecuteCardActions(cardName, CardNumber);
    }

    QString Letter() const { return folder.filePath("letter.pdf"); }
    Confirmations Confirmed() { return TestCardManagementService::Instance().Service().Confirmations(); }
    // Returns the texts of the caught message boxes in their stored order, so one comparison
    // checks number, wording and sequence together.
    QStringList Shown() const {
        QStringList texts;
        for (const ShownBox& box : boxes.boxes) texts << box.text;
        return texts;
    }
    // The last path byte selects the slot: 0x01 holds the authentication certificate and 0x02 the
    // signature certificate. The result of Find is dereferenced directly, so the profile must
    // contain the file.
    Sim::Bytes FileContent(std::uint8_t last) {
        const Sim::Bytes path{0xC0, 0x00, 0xC0, last};
        return Sim::CardFiles::Find(*sim.simulated.Profile().masterFile, path)->content;
    }
    // Returns the stored values of a slot's key, or empty bytes when the key or its 7F48 entry is
    // absent. Contains finds nothing in empty bytes, so a missing key fails the renewal checks and
    // does not crash them.
    Sim::Bytes KeyValues(std::uint8_t reference) {
        const Sim::SecurityObject* key = sim.simulated.Profile().securityObjects.Find(0x90, reference);
        if (key == nullptr) return {};
        const auto values = key->values.find(Sim::Bytes{0x7F, 0x48});
        return values != key->values.end() ? values->second : Sim::Bytes{};
    }
};

// Runs the pdftotext program, with "-" sending the text to standard output. If the program does
// not start or needs more than 60 seconds the result is empty, and the caller's search for the PIN
// fails.
QString PdfText(const QString& pdf) {
    QProcess process;
    process.start("pdftotext", {pdf, "-"});
    if (!process.waitForFinished(60000)) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. The order is part of the design: the first case
// writes its own settings file and the last one stops the shared service, so new cases belong
// between them.
class CardActionsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before the test service writes the settings file of this process.
    void EmptyHostNameDoesNothing() {
        const std::string settings = Orv::Middleware::Terminal::GetModuleSettingsPath();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the window is created. There is one section for each service, which is
        // why both a Tov and a Nal class are tried below.
        std::ofstream(settings) << "[CasService]\nHostName=\nPort=1\n[CasServiceNL]\nHostName=\nPort=1\n";
        SimulatedClientCard sim(Sim::Profiles::TovCorporateCard());
        CardConfigurator window;
        window.currentCard = sim.card;
        Orv::Testing::DeliveredSignalSpy started(&window, &CardConfigurator::TaskStarting);
        // Cleared after the window has been set up, so the trace checked below holds nothing but
        // commands sent by the two ExecuteCardActions calls.
        sim.simulated.ClearTrace();
        QVERIFY(!window.ExecuteCardActions("TovCorporateCard", CardNumber));
        QVERIFY(!window.ExecuteCardActions("NalCorporateCard", CardNumber));
        QCOMPARE(started.count(), 0);
        QVERIFY(sim.simulated.Trace().empty());
        std::remove(settings.c_str());
    }

    // An unlock is waiting in the queue, so a class wrongly let through would ask for it and be
    // noticed. An empty class name is turned away in the same manner.
    void OtherCardClassesAreNotAsked() {
        Fixture f(Sim::Profiles::OrvEidCard());
        f.script.actions.push_back(Unlock("U-1"));
        QVERIFY(!f.Run("OrvEidCard"));
        QVERIFY(!f.Run(""));
        QCOMPARE(f.started.count(), 0);
        QVERIFY(f.script.asked.empty());
    }

    // The action queue, one row a case: what the service holds, the card class, what the run returns, the
    // confirmations, the boxes shown, the busy text and the card's status afterwards.
    void ActionQueue_data() {
        QTest::addColumn<QString>("cardClass");
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("confirmations");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<int>("status");
        QTest::newRow("none") << "TovCorporateCard"
                              << "" << false << "" << QStringList() << 4;
        QTest::newRow("renew") << "PevCorporateCard"
                               << "renew" << true << "R-1:0" << QStringList{Renewed} << 4;
        QTest::newRow("unlock Nal") << "NalCorporateCard"
                                    << "unlock" << true << "U-1:0" << QStringList{Unlocked} << 3;
        QTest::newRow("unlock Tov") << "TovCorporateCard"
                                    << "unlock" << true << "U-1:0" << QStringList{Unlocked} << 3;
        QTest::newRow("renew then unlock")
            << "PevCorporateCard"
            << "renew,unlock" << true << "R-1:0 U-1:0" << QStringList{Renewed, Unlocked} << 3;
        QTest::newRow("unknown type") << "TovCorporateCard"
                                      << "type7" << false << "X-7:3" << QStringList() << 4;
        QTest::newRow("unknown after renewal")
            << "TovCorporateCard"
            << "renew,type7" << true << "R-1:0 X-7:3" << QStringList{Renewed} << 4;
        QTest::newRow("renewal without certificates") << "TovCorporateCard"
                                                      << "empty" << false << "R-0:3" << QStringList() << 4;
        QTest::newRow("Pev unlock without request")
            << "PevCorporateCard"
            << "unlock-bare" << false << "U-2:3" << QStringList() << 4;
    }
    // Translates the row's script into queued actions, runs them once and then compares signals,
    // confirmations, boxes and the card itself with the row.
    void ActionQueue() {
        QFETCH(QString, cardClass);
        QFETCH(QString, script);
        QFETCH(bool, result);
        QFETCH(QString, confirmations);
        QFETCH(QStringList, shown);
        QFETCH(int, status);
        // Find is dereferenced unchecked, so the class name in a row must be that of an existing
        // profile.
        Fixture f(*Sim::Profiles::Find(cardClass.toStdString()));
        const Sim::Bytes earlierCertificate = f.FileContent(0x01);
        // Declared outside the loop because the checks after the run need the new certificates and
        // keys. They stay null in rows without "renew", and the branch on that word below keeps
        // them from being used there.
        std::unique_ptr<NewCredential> authentication, signature;
        for (const QString& step : script.split(',', Qt::SkipEmptyParts)) {
            if (step == "renew") {
                authentication = std::make_unique<NewCredential>(1);
                signature = std::make_unique<NewCredential>(2);
                f.script.actions.push_back(
                    Renewal("R-1", {authentication->certificate, signature->certificate}));
            }
            if (step == "empty") f.script.actions.push_back(Renewal("R-0", {}));
            if (step == "unlock") f.script.actions.push_back(Unlock("U-1"));
            if (step == "unlock-bare") f.script.actions.push_back(Unlock("U-2", false));
            if (step == "type7") f.script.actions.push_back(Plain("X-7", 7));
        }

        QCOMPARE(f.Run(cardClass), result);

        // TaskStarting comes once for a run, however many actions are queued, and also when there
        // are none.
        QCOMPARE(f.started.count(), 1);
        QCOMPARE(f.started[0][0].toString(), cardClass == "NalCorporateCard"
                                                 ? QString("Synchronizing Data with CMS...")
                                                 : QString("Synchronizing Data with RA..."));
        // Running the actions does not announce the end of the task. TaskFinished is not emitted
        // by ExecuteCardActions in these rows.
        QCOMPARE(f.finished.count(), 0);
        QStringList confirmed;
        for (const auto& c : f.Confirmed())
            confirmed << QString::fromStdString(c.actionId) + ":" + QString::number(c.result);
        QCOMPARE(confirmed.join(' '), confirmations);
        QCOMPARE(f.Shown(), shown);
        QCOMPARE(f.sim.Status(), status);
        // Each pass asks with the card number and the card's status at that time.
        QVERIFY(!f.script.asked.empty());
        QCOMPARE(f.script.asked.front(), (std::pair<std::string, int>(CardNumber, 4)));
        if (script.contains("renew")) {
            // A substring search, so other bytes around the certificate in the file do not matter.
            // Each slot is matched with its own credential, so swapped certificates or keys would
            // fail.
            QVERIFY(Contains(f.FileContent(0x01), authentication->credential.certificate));
            QVERIFY(Contains(f.FileContent(0x02), signature->credential.certificate));
            QVERIFY(Contains(f.KeyValues(0x01), FirstPrime(authentication->credential.key.get())));
            QVERIFY(Contains(f.KeyValues(0x02), FirstPrime(signature->credential.key.get())));
        } else {
            QCOMPARE(f.FileContent(0x01), earlierCertificate);
        }
        // The result is part of the condition because "unlock-bare" also contains "unlock" but is
        // refused. That row belongs in the other branch, where the PIN must be untouched.
        if (script.contains("unlock") && result) {
            QCOMPARE(f.script.asked.back().second, 3);  // the next pass asked with the new status
            for (std::uint8_t reference : f.sim.blockable)
                if (reference != 0x02) QCOMPARE(f.sim.Tries(reference), 0);
            const std::string pin = f.sim.PinValue(0x02);
            // A Nal card takes its PIN from the key file, so no random bytes are requested and no
            // letter is made. The other classes get a generated PIN, which reaches the holder
            // through the letter.
            if (cardClass == "NalCorporateCard") {
                QCOMPARE(pin, std::string(NalUnlockPin));
                QVERIFY(!QFile::exists(f.Letter()));
                QVERIFY(f.script.randomSizes.empty());
            } else {
                // Eight digits (the PIN's maximum length) the holder can type; the first answer of only
                // unusable bytes was asked again.
                QCOMPARE(pin, std::string("23456789"));
                QCOMPARE(f.script.randomSizes, (std::vector<int>{8, 8}));
                const QString letter = PdfText(f.Letter());
                QVERIFY2(letter.contains("23456789"), qPrintable(letter));
                QVERIFY(letter.contains("U-1"));
                QVERIFY(letter.contains("K-1, Ana Anić, 12345678903"));
            }
        } else {
            // Without a completed unlock, PIN 02 keeps its value and all three tries, which shows
            // that no blocking attempt was made on it.
            QCOMPARE(f.sim.PinValue(0x02), std::string(Sim::Profiles::kDefaultPin02));
            QCOMPARE(f.sim.Tries(0x02), 3);
            QVERIFY(!QFile::exists(f.Letter()));
        }
    }

    // A renewal is checked whole before the card is written: a bad second certificate leaves the first slot
    // as it was too.
    void RefusedRenewalWritesNothing_data() {
        QTest::addColumn<QString>("defect");
        QTest::newRow("certificate type 3") << "type";
        QTest::newRow("odd-length value") << "odd";
        QTest::newRow("not hexadecimal") << "nothex";
        QTest::newRow("key of another certificate") << "otherkey";
        QTest::newRow("same slot twice") << "twice";
    }
    void RefusedRenewalWritesNothing() {
        QFETCH(QString, defect);
        Fixture f(Sim::Profiles::TovCorporateCard());
        // Copies taken before the run. The refused renewal must leave both certificates and the
        // first key equal to them.
        const Sim::Bytes earlier1 = f.FileContent(0x01), earlier2 = f.FileContent(0x02);
        const Sim::Bytes keys1 = f.KeyValues(0x01);
        NewCredential first(1), second(2);
        // Each defect changes one thing in an otherwise valid second certificate. Appending "A"
        // makes the number of digits odd, while replacing one character with "G" keeps the length
        // and spoils just the digit. For "otherkey" both parts are valid but do not belong
        // together.
        ServiceCertificate bad = second.certificate;
        if (defect == "type") bad.type = 3;
        if (defect == "odd") bad.value += "A";
        if (defect == "nothex") bad.privateKey[10] = 'G';
        if (defect == "otherkey") bad.privateKey = first.certificate.privateKey;
        if (defect == "twice") bad = first.certificate;
        // The valid certificate is placed first on purpose. Code that wrote each one as it was
        // checked would already have changed slot 1 by the time it met the bad one.
        f.script.actions.push_back(Renewal("R-9", {first.certificate, bad}));
        f.sim.simulated.ClearTrace();
        QVERIFY(!f.Run("TovCorporateCard"));
        QCOMPARE(f.Confirmed(), (Confirmations{{"R-9", 3}}));
        QCOMPARE(f.FileContent(0x01), earlier1);
        QCOMPARE(f.FileContent(0x02), earlier2);
        QCOMPARE(f.KeyValues(0x01), keys1);
        QVERIFY(f.Shown().isEmpty());
    }

    // The card refuses the key: the slot gets its earlier certificate back, so certificate and key still
    // belong together; the service hears "failed".
    void KeyWriteFailureRestoresTheCertificate() {
        Fixture f(Sim::Profiles::TovCorporateCard());
        const Sim::Bytes earlier = f.FileContent(0x01);
        NewCredential renewed(1);
        f.script.actions.push_back(Renewal("R-2", {renewed.certificate}));
        // Every PUT DATA gets this error status, while the instruction used for the certificate
        // file still works, so the earlier certificate can be put back.
        f.sim.answerIns[0xDB] = 0x6A80;  // PUT DATA
        QVERIFY(!f.Run("TovCorporateCard"));
        // Result 1 means tried and failed, in contrast to 3 for an action refused before anything
        // was written.
        QCOMPARE(f.Confirmed(), (Confirmations{{"R-2", 1}}));
        QCOMPARE(f.FileContent(0x01), earlier);
        QVERIFY(f.Shown().isEmpty());
    }

    // Neither the key nor the earlier certificate can be written: the holder is told which certificate may
    // no longer match its key.
    void UnrepairableRenewalIsShown() {
        Fixture f(Sim::Profiles::TovCorporateCard());
        NewCredential renewed(2);
        f.script.actions.push_back(Renewal("R-3", {renewed.certificate}));
        bool keyRefused = false;
        f.sim.simulated.AddLayer(
            [&](Sim::SimulatedCard&, const Sim::CommandApdu& command, const Sim::NextStage& next) {
                // The first 0xD6 passes because the flag is still false, so the new certificate
                // reaches the file. The key write with 0xDB is then refused and sets the flag,
                // after which the 0xD6 that would put the old certificate back is refused too.
                if (command.ins == 0xDB) keyRefused = true;
                if (command.ins == 0xDB || (keyRefused && command.ins == 0xD6))
                    return Sim::ResponseApdu{{}, 0x6581};
                return next(command);
            });
        QVERIFY(!f.Run("TovCorporateCard"));
        QCOMPARE(f.Confirmed(), (Confirmations{{"R-3", 1}}));
        // The new certificate is still in the slot without its key, which is the mismatch the box
        // warns about.
        QVERIFY(Contains(f.FileContent(0x02), renewed.credential.certificate));
        QCOMPARE(f.Shown(),
                 QStringList{"<p>Renewal of the card's certificates failed.</p><p>The Signature Certificate "
                             "on the card could not be put back and may no longer belong to its key. "
                             "Please contact your System Administrator.</p>"});
    }

    void LockedCardIsNotBlockedAgain() {
        Fixture f(Sim::Profiles::NalCorporateCard());
        f.sim.SetStatus(5);
        // The window keeps its own copy of the status, so it is set to 5 (locked) together with
        // the card.
        f.window.appletStatus = 5;
        f.script.actions.push_back(Unlock("U-5"));
        QVERIFY(f.Run("NalCorporateCard"));
        // The card is locked already, so no PIN attempts are spent on blocking it and the unlock
        // goes straight on to the new PIN.
        QVERIFY(f.sim.verifies.empty());
        QCOMPARE(f.sim.Status(), 3);
        QCOMPARE(f.sim.PinValue(0x02), std::string(NalUnlockPin));
        QCOMPARE(f.Confirmed(), (Confirmations{{"U-5", 0}}));
    }

    void OnlyPinsWithAttributeTwoAreBlocked() {
        Fixture f(Sim::Profiles::TovCorporateCard());
        // Fixture gave this PIN attribute 2, and 1 takes it out of those to be blocked. The
        // simulator's blockable set is narrowed below to match.
        f.sim.SetPinAttribute(0x01, 1);
        f.sim.blockable = {0x02, 0x05};
        f.script.actions.push_back(Unlock("U-6"));
        QVERIFY(f.Run("TovCorporateCard"));
        // No attempt at all was made on PIN 01, so its three tries remain, while PIN 05 was used
        // up to zero.
        QCOMPARE(f.sim.verifies.count(0x01), std::size_t(0));
        QCOMPARE(f.sim.Tries(0x01), 3);
        QCOMPARE(f.sim.Tries(0x05), 0);
        QCOMPARE(f.Confirmed(), (Confirmations{{"U-6", 0}}));
    }

    // A card whose PINs do not make it report "Locked": the unlock fails before anything is written.
    void CardThatDoesNotLockIsNotUnlocked() {
        Fixture f(Sim::Profiles::TovCorporateCard());
        // The PINs can be blocked but the simulator then keeps its status at 4. The unlock needs
        // to see the card locked before it goes on, so it ends with result 1 and no letter.
        f.sim.lockWhenBlocked = false;
        f.script.actions.push_back(Unlock("U-7"));
        QVERIFY(!f.Run("TovCorporateCard"));
        QCOMPARE(f.Confirmed(), (Confirmations{{"U-7", 1}}));
        QCOMPARE(f.sim.Status(), 4);
        QVERIFY(!QFile::exists(f.Letter()));
    }

    // The applet does not report "Not Activated" after the new PIN: the earlier status is written back, the
    // service hears "failed"; when even that write fails, the holder is told the status was left changed.
    void StatusThatDoesNotFollowTheNewPin_data() {
        QTest::addColumn<bool>("restoreFails");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("shown");
        // The status written back is 5 and not the initial 4, because the card was locked on the
        // way to the new PIN.
        QTest::newRow("status written back") << false << 5 << QStringList();
        QTest::newRow("status left")
            << true << 3
            << QStringList{
                   "<p>Card unlock failed.</p><p>The card status has already been "
                   "changed to \"Not Activated\" and could not be changed back.</p>"};
    }
    void StatusThatDoesNotFollowTheNewPin() {
        QFETCH(bool, restoreFails);
        QFETCH(int, status);
        QFETCH(QStringList, shown);
        Fixture f(Sim::Profiles::NalCorporateCard());
        f.script.actions.push_back(Unlock("U-4"));
        bool pinWritten = false;
        f.sim.simulated.AddLayer(
            [&](Sim::SimulatedCard& card, const Sim::CommandApdu& command, const Sim::NextStage& next) {
                // The flag goes up with the 0xDB command that writes the new PIN, so everything
                // before it runs normally. After that the status query 0x81 is answered with 5,
                // whatever the card holds. The change 0x80 is refused only when the card is
                // already at 3, so the step to 3 succeeds and the way back fails.
                if (command.ins == 0xDB) pinWritten = true;
                if (pinWritten && command.ins == 0x81) return Sim::ResponseApdu{{0x05}, 0x9000};
                if (pinWritten && restoreFails && command.ins == 0x80 && card.Profile().appletStatus == 3)
                    return Sim::ResponseApdu{{}, 0x6581};
                return next(command);
            });
        QVERIFY(!f.Run("NalCorporateCard"));
        QCOMPARE(f.Confirmed(), (Confirmations{{"U-4", 1}}));
        QCOMPARE(f.sim.Status(), status);
        QCOMPARE(f.Shown(), shown);
    }

    // Without the unlock PIN in the key file, the Nal card is left as it was and nothing is confirmed.
    void NalUnlockWithoutItsPinLeavesTheCard() {
        Fixture f(Sim::Profiles::NalCorporateCard());
        std::ifstream in(f.sim.keys.Path());
        std::stringstream text;
        text << in.rdbuf();
        std::string keys = text.str();
        // Erases from the section's heading to the end of the text, which removes exactly what
        // Fixture appended.
        keys.erase(keys.find("[NalCorporateCard]\nUnlockPin"));
        f.sim.keys.Write(keys, 0600);
        f.script.actions.push_back(Unlock("U-8"));
        QVERIFY(!f.Run("NalCorporateCard"));
        // Nothing was changed on the card, so the action is left unconfirmed and not reported as
        // failed.
        QVERIFY(f.Confirmed().empty());
        QCOMPARE(f.sim.Status(), 4);
        QVERIFY(f.sim.verifies.empty());
    }

    void NoPrinterLeavesTheCard() {
        if (!QPrinterInfo::defaultPrinter().isNull())
            ORV_QSKIP_UNLESS_REQUIRED("this machine has a default printer, and the case needs none");
        Fixture f(Sim::Profiles::PevCorporateCard());
        // Without a file name the letter has to go to a printer, and this machine has none. That
        // must be found out before any PIN is blocked, hence the untouched status and the empty
        // verifies below.
        f.window.resetPinLetterFile.clear();
        f.script.actions.push_back(Unlock("U-9"));
        QVERIFY(!f.Run("PevCorporateCard"));
        QVERIFY2(f.Confirmed().empty(), "nothing happened on the card: nothing is confirmed");
        QCOMPARE(f.sim.Status(), 4);
        QVERIFY(f.sim.verifies.empty());
        QCOMPARE(f.Shown(),
                 QStringList{"<p>Card unlock failed.</p><p>No printer is available for the letter with "
                             "the new PIN. Please set up a default printer and reinsert the card.</p>"});
    }

    // The status view runs the actions when it finds the status changed, and shows the status they left.
    void StatusRefreshRunsTheActions() {
        Fixture f(Sim::Profiles::TovCorporateCard());
        // Card and window disagree, 5 against 4. This difference is what makes the refresh run the
        // actions.
        f.sim.SetStatus(5);
        f.window.isDataLoaded = true;
        f.window.appletStatus = 4;
        f.script.actions.push_back(Unlock("U-10"));
        {
            const auto scope = CardConfigurator::DeviceChannelScope(f.sim.card);
            f.window.RefreshStatus(f.sim.card, true);
        }
        QCOMPARE(f.window.appletStatus, 3);
        QCOMPARE(f.window.ui.lCardStatusIconText->text(), QString("Not Activated"));
        QCOMPARE(f.Confirmed(), (Confirmations{{"U-10", 0}}));
        QCOMPARE(f.script.asked.size(), std::size_t(3));  // 5: the unlock, 3: none; after the refresh 3: none
        QCOMPARE(f.script.asked[0].second, 5);
        QCOMPARE(f.script.asked[2].second, 3);
        // No number is passed in here, so a non-empty one shows that the window obtained it by
        // itself.
        QVERIFY(!f.script.asked[0].first.empty());
        QVERIFY(f.sim.verifies.empty());
    }

    void ServiceDown() {
        Fixture f(Sim::Profiles::TovCorporateCard());
        // Stopped after the Fixture is built, because its constructor installs handlers on the
        // running service. The instance is shared, so no case can follow this one.
        TestCardManagementService::Instance().Stop();
        QVERIFY(!f.Run("TovCorporateCard"));
        // The task is announced before the service is found to be unreachable, and the failure
        // itself shows no box.
        QCOMPARE(f.started.count(), 1);
        QCOMPARE(f.sim.Status(), 4);
        QVERIFY(f.Shown().isEmpty());
    }
};

// Supplies main with a widget application, which the window needs, and runs the slots above. The
// moc output is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_MAIN(CardActionsTest)
#include "CardActionsTest.moc"
