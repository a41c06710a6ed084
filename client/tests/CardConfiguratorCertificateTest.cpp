// The main window's certificate import and removal with the simulated card as the current card, and the copy
// of the card's certificates into a temporary user store: the dialogs and texts the holder meets, what the
// card holds afterwards, the status the card is left in, a failure between the two writes of an import, and
// the reload of the card view starting only after the operation's transaction has ended. Import and removal
// open a type-5 channel through the test card-management service; the test that stops it runs last.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QFileDialog>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <atomic>

#include "CardConfigurator.h"
#include "client/CertificateOperations.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/Pkcs12Files.h"
#include "client/tests/SimulatedClientCard.h"
#include "client/tests/TestCardManagementService.h"
#include "platform/CertificateStore.h"
#include "platform/SmartCardKeyProvider.h"
#include "terminal/Encoding.h"
#include "terminal/Hash.h"
#include "terminal/card/File.h"
#include "testing/cardsim/CardFiles.h"
#include "testing/support/DeliveredSignalSpy.h"

using namespace Orv::Middleware::Client::Testing;
namespace Platform = Orv::Middleware::Platform;
using Orv::Middleware::Platform::Testing::PcscFunction;

namespace {

// Tests compare reported texts as whole strings, so this wording, including its line break, has to
// change together with the window's own text.
const QString GeneralAdvice =
    "Please try the action again.\nIf the error persist please contact your System Administrator.";
// Closes the headline paragraph and leaves a second one open: each expectation appends its reason
// and then "</p>".
const QString ImportFailed = "<p>Import of certificate failed.</p><p>";

// The files of the run: an RSA-2048 key with its certificate, protected by "secret" (and once with the legacy
// algorithms), an EC key, a 3072-bit key and a file that is not PKCS#12.
Pkcs12Files& Files() {
    // Function-local statics let the test functions share one set of files. The key generation
    // behind them runs on the first call, and later calls just return the reference.
    static Pkcs12Files files;
    static bool made = false;
    if (!made) {
        files.MakeKey("holder", "rsa:2048");
        files.Export("holder", "holder", "secret");
        // Built from the same key and certificate as holder.p12; only the protection differs. That
        // is why both rows of the import test can expect the same DER certificate on the card.
        files.Export("holder", "holder-legacy", "secret", Pkcs12Files::KeyAndCertificate, true);
        files.MakeKey("ec", "ec");
        files.Export("ec", "ec", "secret");
        files.MakeKey("large", "rsa:3072");
        files.Export("large", "large", "secret");
        // A certificate too large for the card's 2048-byte certificate file.
        files.MakeKey("bulky", "rsa:2048");
        // The comment extension alone carries 2100 characters, so the DER form exceeds 2048 bytes
        // whatever the remaining fields take. The key stays RSA-2048, so the key checks do not
        // refuse this file and the certificate's size is what decides.
        Pkcs12Files::Run({"req", "-x509", "-key", files.Path("bulky.key"), "-out", files.Path("bulky.pem"),
                          "-days", "30", "-subj", "/CN=Bulky", "-addext", "nsComment=" + QString(2100, 'x')});
        files.Export("bulky", "bulky", "secret");
        // Holds the certificate as PEM text, so it is readable but no PKCS#12. Its .txt ending
        // also puts it outside the dialog's first filter, leaving "All Files" as the way to pick
        // it.
        files.Write("holder.pem.txt", Pkcs12Files::Run({"x509", "-in", files.Path("holder.pem")}));
        made = true;
    }
    return files;
}

// What the import's two dialogs showed.
struct ImportDialogs {
    QString fileCaption;
    QStringList filters;
    // The defaults here and in the echo field differ from what the tests expect (ExistingFile and
    // Password), so a dialog that never appeared fails the comparison instead of passing by
    // accident.
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    QString passwordTitle;
    QString passwordLabel;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    // True when the file dialog was usable while the main window behind it was disabled, both read
    // at the same moment.
    bool dialogEnabled = false;
};

// Answers the file dialog with the file (rejects it for an empty path) and then the password dialog with the
// password (cancels it when there is none).
void AnswerImportDialogs(ImportDialogs& seen, QWidget& window, const QString& file,
                         const std::optional<QString>& password) {
    // The import blocks in nested event loops while its dialogs are open, so the answers come from
    // a timer that is started beforehand and fires inside those loops. It lives on the heap
    // because it outlives this function, and it deletes itself after the last answer.
    auto* poll = new QTimer;
    // 0 waits for the file dialog, 1 for the password dialog. The lambda's own copies are const,
    // so the counter sits behind a shared pointer. The file and password are copied into the
    // lambda, while seen and window are references and must outlive the dialogs.
    auto stage = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [=, &seen, &window] {
        QWidget* modal = QApplication::activeModalWidget();
        if (*stage == 0) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            // The cast yields null both when no modal widget is open and when it is of another
            // kind; the tick then does nothing and the next one looks again.
            if (!dialog || !dialog->isVisible()) return;
            seen.fileCaption = dialog->windowTitle();
            seen.filters = dialog->nameFilters();
            seen.fileMode = dialog->fileMode();
            // Has to be read before the dialog is answered, because the window's busy state is
            // what is being checked.
            seen.dialogEnabled = dialog->isEnabled() && !window.isEnabled();
            *stage = 1;
            // After a rejected file dialog no password dialog follows, so the polling ends here
            // instead of waiting for stage 1.
            if (file.isEmpty()) {
                dialog->reject();
                poll->stop();
                poll->deleteLater();
                return;
            }
            // The last filter is "All Files". It is chosen before the file so that a name such as
            // holder.pem.txt is not hidden by the PKCS#12 filter.
            dialog->selectNameFilter(dialog->nameFilters().last());
            dialog->selectFile(file);
            // QFileDialog declares accept() as protected, while in QDialog it is public. The call
            // through the base class still dispatches virtually to the file dialog's own version.
            static_cast<QDialog*>(dialog)->accept();
            return;
        }
        auto* input = qobject_cast<QInputDialog*>(modal);
        if (!input || !input->isVisible()) return;
        seen.passwordTitle = input->windowTitle();
        seen.passwordLabel = input->labelText();
        seen.echo = input->textEchoMode();
        // Stopped before the answer is given, so that no later tick acts on a dialog that is
        // closing. deleteLater() is needed because this code runs in the timer's own signal.
        poll->stop();
        poll->deleteLater();
        // An empty string counts as a password and is typed in; only nullopt cancels. The "empty
        // password" row depends on this difference.
        if (password) {
            input->setTextValue(*password);
            input->accept();
        } else {
            input->reject();
        }
    });
    poll->start(5);
}

// QByteArray holds char, which may be signed; the copy converts each element to its unsigned
// value, so a byte stored as -126 becomes 0x82 and compares equal to card content.
std::vector<std::uint8_t> Bytes(const QByteArray& data) { return {data.begin(), data.end()}; }

// One test's card, main window and signal records. Members are destroyed in reverse order, so the
// spies go before the window they watch, and the window goes before the simulated card it uses.
// Each test builds its own, so changes to the card do not carry over to the next test.
struct Window {
    SimulatedClientCard sim;
    CardConfigurator window;
    Orv::Testing::DeliveredSignalSpy started{&window, &CardConfigurator::TaskStarting};
    Orv::Testing::DeliveredSignalSpy finished{&window, &CardConfigurator::TaskFinished};
    // Transactions open when the operation reported and when the reload of the card view started.
    std::atomic<long> openAtFinish{-1};
    // Both counters start at -1, meaning "not seen". A later comparison with 0 therefore proves
    // that the signal came as well as that no transaction was open. They are atomic because the
    // direct connections below write them on whichever thread emits.
    std::atomic<long> openAtReload{-1};

    Window() {
        // Puts the simulated card in place as the current card directly, so imports and removals
        // act on it without a card being selected in the window.
        window.currentCard = sim.card;
        // The direct connection runs the lambda inside the emit itself. A queued one would count
        // later, when a transaction still open at the time of the signal might already have ended.
        QObject::connect(
            &window, &CardConfigurator::TaskFinished, &window,
            [this] {
                // Keeps the first report only, which is the operation's. A successful operation is
                // followed by a second one from the reload, and that must not overwrite the value.
                if (openAtFinish < 0) openAtFinish = Open();
            },
            Qt::DirectConnection);
        QObject::connect(
            &window, &CardConfigurator::TaskStarting, &window,
            [this](const QString& message) {
                // The reload is recognised by its message text; the operation's own start, for
                // example "Importing Certificate...", is passed over.
                if (message == "Loading Data...") openAtReload = Open();
            },
            Qt::DirectConnection);
    }
    // Begin calls minus end calls so far: 5 begun and 4 ended gives 1, a transaction still held,
    // and equal counts give 0.
    long Open() const {
        return static_cast<long>(sim.pcsc.CallCount(PcscFunction::BeginTransaction)) -
               static_cast<long>(sim.pcsc.CallCount(PcscFunction::EndTransaction));
    }

    // The certificate file's content on the card.
    std::vector<std::uint8_t> FileOnCard(std::uint8_t fileId) {
        // The path is two 2-byte file identifiers, C000 and then C0 with fileId. For 0x02 this is
        // the file the tests name "C000C002" when they call the window.
        const std::uint8_t path[] = {0xC0, 0x00, 0xC0, fileId};
        // Reads the simulator's file tree directly instead of sending commands, so it adds nothing
        // to the trace and shows what the card holds, not what the client has cached.
        const auto* file = Sim::CardFiles::Find(*sim.simulated.Profile().masterFile, path);
        // A file that is not there and a file without content both come back as an empty vector.
        return file ? file->content : std::vector<std::uint8_t>{};
    }
    // The DER certificate the file holds (after its 03 82 HH LL), empty when it holds none.
    std::vector<std::uint8_t> CertificateOnCard(std::uint8_t fileId) {
        const auto content = FileOnCard(fileId);
        // Content too short for a tag and a length, or starting with another tag, counts as no
        // certificate.
        if (content.size() < 2 || content[0] != 0x03) return {};
        // Short form: the second byte is the length itself. An emptied file that begins 03 00 thus
        // gives length 0 and an empty result.
        std::size_t length = content[1], start = 2;
        // Long form with two length bytes: 03 82 03 10 gives 0x0310 = 784 bytes starting at offset
        // 4. The comma keeps both assignments under the condition.
        if (content[1] == 0x82 && content.size() >= 4) length = content[2] << 8 | content[3], start = 4;
        if (content[1] == 0x81 && content.size() >= 3) length = content[2], start = 3;
        // A length reaching past the content gives an empty result instead of reading beyond the
        // end. This also catches an 82 header cut short, where length is still 0x82 = 130 from the
        // line above.
        if (start + length > content.size()) return {};
        return {content.begin() + static_cast<long>(start),
                content.begin() + static_cast<long>(start + length)};
    }
    // Whether the card signs with the key of that certificate.
    bool KeyMatches(std::uint8_t reference, const std::vector<std::uint8_t>& certificateDer) {
        // d2i_X509 advances the pointer it is given, so it gets a separate cursor. Passing null as
        // the first argument makes it allocate a new object, which this method has to free.
        const unsigned char* cursor = certificateDer.data();
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size()));
        // Empty or unparsable DER ends here as "no match", so an empty slot never counts as
        // matching.
        if (!certificate) return false;
        // at() throws when the card profile has no private key under this reference.
        const auto key = sim.simulated.Profile().privateKeys.at(reference).Get();
        // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and negative values when they
        // cannot be compared, hence the test for exactly 1. The certificate's key is borrowed, so
        // the comparison has to come before X509_free.
        const bool same = EVP_PKEY_eq(key.get(), X509_get0_pubkey(certificate)) == 1;
        X509_free(certificate);
        return same;
    }

    // Waits until the operation and the reload it may start are over and the window is usable again.
    void WaitForTasks(MessageBoxCatcher& boxes, std::size_t expectedBoxes, int expectedFinished) {
        // Keeps the event loop running while it waits, which delivers the signals and lets the
        // message boxes appear. Callers expect two finishes after a success, the operation's and
        // the reload's, and one after a failure, which starts no reload. The box count includes
        // the confirmation question of a removal.
        QTRY_VERIFY_WITH_TIMEOUT(
            finished.count() >= expectedFinished && boxes.boxes.size() >= expectedBoxes && window.isEnabled(),
            30000);
        // Pool threads may still be winding down after their last signal. Draining the pool and
        // then handling the events they posted settles the counts before the test reads them.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QCoreApplication::processEvents();
    }
};

// Fails the first `count` UPDATE BINARY commands with a memory failure, as a card whose write broke off.
void FailUpdates(Window& w, int count) {
    // The layer stays with the simulated card after this function returns, so the counter is
    // shared with it instead of being a local variable.
    auto left = std::make_shared<int>(count);
    w.sim.simulated.AddLayer(
        [left](Sim::SimulatedCard&, const Sim::CommandApdu& command, const Sim::NextStage& next) {
            // With count 1 the first write fails and the next one passes. With -1 the counter
            // moves away from zero, so the writes go on failing for the whole test.
            if (command.ins == 0xD6 && *left != 0) {
                --*left;
                // Answers without calling next, so the command never reaches the card and the file
                // keeps its content.
                return Sim::ResponseApdu{{}, 0x6581};
            }
            return next(command);
        });
}

}  // namespace

// QtTest runs the private slots in the order they are declared and calls a test once for each row
// of its "_data" function. The place of a test in the class therefore matters for the one that
// stops the shared service.
class CardConfiguratorCertificateTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test. Starting the service and making the files here keeps the
    // slow key generation out of the individual tests.
    void initTestCase() {
        TestCardManagementService::Instance();
        Files();
    }

    void ImportCancelledEndsTheTaskQuietly_data() {
        QTest::addColumn<bool>("atFile");
        QTest::newRow("file dialog") << true;
        QTest::newRow("password dialog") << false;
    }
    void ImportCancelledEndsTheTaskQuietly() {
        QFETCH(bool, atFile);
        Window w;
        // Setting up the window may already have exchanged commands with the card; clearing them
        // lets the empty trace at the end speak for the import alone.
        w.sim.simulated.ClearTrace();
        ImportDialogs seen;
        // In the first row the empty path rejects the file dialog. In the second a file is chosen
        // and the missing password cancels the next dialog.
        AnswerImportDialogs(seen, w.window, atFile ? QString() : Files().Path("holder.p12"), std::nullopt);
        w.window.ImportCertificate("C000C002", "Signature Certificate");
        // Checked without waiting: a cancelled import has already reported its end when the call
        // returns.
        QCOMPARE(w.started.count(), 1);
        QCOMPARE(w.started[0][0].toString(), QString("Importing Certificate..."));
        QCOMPARE(w.finished.count(), 1);
        // The arguments are the failure flag, the error text and the success text. A cancelled
        // import is no failure and carries neither text.
        QCOMPARE(w.finished[0], (QList<QVariant>{false, QString(), QString()}));
        QCOMPARE(seen.fileCaption, QString("Select Certificate"));
        QCOMPARE(seen.filters, (QStringList{"PKCS#12 (*.pfx *.p12)", "All Files (*)"}));
        QCOMPARE(seen.fileMode, QFileDialog::ExistingFile);
        QVERIFY2(seen.dialogEnabled, "the window is busy, the dialog usable");
        if (!atFile) {
            QCOMPARE(seen.passwordTitle, QString("Input Password"));
            QCOMPARE(seen.passwordLabel, QString("Type the password for the private key.\n\nPassword:"));
            QCOMPARE(seen.echo, QLineEdit::Password);
        }
        QVERIFY(w.sim.simulated.Trace().empty());
        // Status 4 is "Activated", the state the card starts in; a completed import or removal
        // leaves it at 3, "Not Activated".
        QCOMPARE(w.sim.Status(), 4);
    }

    // Under "All Files" the dialog lists every file of the folder, also one without an extension; the
    // PKCS#12 filter lists only its own.
    void AllFilesListsFilesWithoutAnExtension() {
        Window w;
        QTemporaryDir folder;
        QVERIFY(QFile::copy(Files().Path("holder.p12"), folder.filePath("holder.p12")));
        QVERIFY(QFile::copy(Files().Path("holder.p12"), folder.filePath("holder-certificate")));
        QMap<QString, QStringList> listed;  // by name filter
        bool loaded = false;
        bool laidOut = false;
        int pending = -1;  // the filter chosen last; the filters are chosen from the last to the first
        QTimer poll;
        // The lambda holds references to the test's locals. This works because the import below
        // does not return until the dialog has been rejected, and the timer itself is destroyed
        // with the test.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            auto* model = dialog->findChild<QFileSystemModel*>();
            // Without the model there is nothing to list. Rejecting lets the import return, and
            // the comparisons below then fail on an empty map instead of the test hanging.
            if (model == nullptr) return dialog->reject();
            const QStringList filters = dialog->nameFilters();
            // Taken on the first tick, while the dialog still shows another folder. The signals
            // are connected before the folder is set, so that its loading cannot be missed.
            if (dialog->directory() != QDir(folder.path())) {
                QObject::connect(model, &QFileSystemModel::directoryLoaded, [&](const QString& path) {
                    if (QDir(path) == QDir(folder.path())) loaded = true;
                });
                // The model applies a name filter when it lays its rows out anew.
                QObject::connect(model, &QAbstractItemModel::layoutChanged, [&] { laidOut = true; });
                dialog->setDirectory(folder.path());
                return;
            }
            // Rows are read only after the folder has loaded and, once a filter has been chosen,
            // after the layout change that applies it. Reading earlier would record the previous
            // filter's rows.
            if (!loaded || (pending != -1 && !laidOut)) return;
            if (pending != -1) {
                const QModelIndex root = model->index(folder.path());
                QStringList names;
                for (int row = 0; row < model->rowCount(root); ++row)
                    names << model->index(row, 0, root).data().toString();
                // Sorting makes the result independent of the model's order; "holder-certificate"
                // comes before "holder.p12" because '-' sorts before '.'.
                names.sort();
                listed[filters[pending]] = names;
                if (pending == 0) return dialog->reject();
            }
            // With two filters pending goes from -1 to 1 and then to 0. The first pass only
            // selects, the second records "All Files" and selects the PKCS#12 filter, and the
            // third records that and rejects the dialog.
            pending = pending == -1 ? static_cast<int>(filters.size()) - 1 : pending - 1;
            // Must be reset before the filter is selected, since the layout change may arrive
            // during that very call.
            laidOut = false;
            dialog->selectNameFilter(filters[pending]);
        });
        poll.start(10);
        w.window.ImportCertificate("C000C002", "Signature Certificate");
        QCOMPARE(listed.value("PKCS#12 (*.pfx *.p12)"), QStringList{"holder.p12"});
        QCOMPARE(listed.value("All Files (*)"), (QStringList{"holder-certificate", "holder.p12"}));
        QCOMPARE(w.finished.count(), 1);
    }

    void ImportWritesKeyThenCertificate_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("AES") << "holder.p12";
        QTest::newRow("legacy RC2/3DES") << "holder-legacy.p12";
    }
    void ImportWritesKeyThenCertificate() {
        QFETCH(QString, file);
        Window w;
        // Slot 01's key and certificate are kept so that the test can show afterwards that the
        // import into slot 02 left them alone.
        const auto keyOfSlot01 = w.sim.simulated.Profile().privateKeys.at(0x01).Get();
        const auto certificateOfSlot01 = w.CertificateOnCard(0x01);
        // Drops commands from the setup, so the write order checked further down contains those of
        // the import and the reload alone.
        w.sim.simulated.ClearTrace();
        MessageBoxCatcher boxes;
        ImportDialogs seen;
        AnswerImportDialogs(seen, w.window, Files().Path(file), QString("secret"));
        w.window.ImportCertificate("C000C002", "Signature Certificate");
        w.WaitForTasks(boxes, 1, 2);

        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(boxes.boxes[0].text, QString("The certificate has been successfully imported."));
        QCOMPARE(w.finished[0],
                 (QList<QVariant>{false, QString(), "The certificate has been successfully imported."}));
        const auto der = Bytes(Files().CertificateDer("holder"));
        QVERIFY(w.CertificateOnCard(0x02) == der);
        QVERIFY(w.KeyMatches(0x02, der));
        // The other slot is untouched; the card was "Activated" and stays "Not Activated".
        QVERIFY(w.CertificateOnCard(0x01) == certificateOfSlot01);
        QVERIFY(w.sim.simulated.Profile().privateKeys.at(0x01).Get() == keyOfSlot01);
        QCOMPARE(w.sim.Status(), 3);
        // The key (PUT DATA) is written before the certificate (UPDATE BINARY).
        std::vector<int> writes;
        // The second byte of a command is its instruction. Runs of the same instruction are
        // folded, so DB DB D6 D6 D6 becomes DB D6, however many pieces each write takes. A key
        // write after the certificate would show as DB D6 DB and fail.
        for (const auto& entry : w.sim.simulated.Trace())
            if (entry.command.size() > 1 && (entry.command[1] == 0xDB || entry.command[1] == 0xD6))
                if (writes.empty() || writes.back() != entry.command[1]) writes.push_back(entry.command[1]);
        QCOMPARE(writes, (std::vector<int>{0xDB, 0xD6}));
        // The operation's transaction had ended when it reported and when the view's reload began.
        QCOMPARE(w.openAtFinish.load(), 0L);
        // Had the reload never started, this would still be -1, so the line also proves that it
        // did.
        QCOMPARE(w.openAtReload.load(), 0L);
        QCOMPARE(w.started.count(), 2);
        QCOMPARE(w.started[1][0].toString(), QString("Loading Data..."));
    }

    void ImportRefusesTheFileBeforeTouchingTheCard_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong password") << "holder.p12"
                                        << "wrong"
                                        << "The password you entered is incorrect.";
        // The password dialog is accepted with nothing typed, which has to be reported as a wrong
        // password and not treated as a cancel.
        QTest::newRow("empty password") << "holder.p12"
                                        << ""
                                        << "The password you entered is incorrect.";
        QTest::newRow("not PKCS#12 under All Files") << "holder.pem.txt"
                                                     << "secret"
                                                     << "The file is not in correct format.";
        QTest::newRow("EC key") << "ec.p12"
                                << "secret"
                                << "The contained key type is not valid.";
        QTest::newRow("3072-bit key") << "large.p12"
                                      << "secret"
                                      << "The contained key size is not valid.";
    }
    void ImportRefusesTheFileBeforeTouchingTheCard() {
        QFETCH(QString, file);
        QFETCH(QString, password);
        QFETCH(QString, reason);
        Window w;
        // The raw file content is kept rather than the parsed certificate, so a change to the
        // header or to the bytes after the certificate would show too.
        const auto before = w.FileOnCard(0x02);
        w.sim.simulated.ClearTrace();
        MessageBoxCatcher boxes;
        ImportDialogs seen;
        AnswerImportDialogs(seen, w.window, Files().Path(file), password);
        w.window.ImportCertificate("C000C002", "Signature Certificate");
        w.WaitForTasks(boxes, 1, 1);
        QCOMPARE(w.finished.count(), 1);
        QCOMPARE(w.finished[0], (QList<QVariant>{true, ImportFailed + reason + "</p>", QString()}));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        // An empty trace means the file was opened and its key checked without a single command to
        // the card.
        QVERIFY(w.sim.simulated.Trace().empty());
        QVERIFY(w.FileOnCard(0x02) == before);
        QCOMPARE(w.sim.Status(), 4);
        QCOMPARE(w.started.count(), 1);  // no reload
    }

    // A certificate the file cannot hold is refused before anything is written; the status is given back.
    void ImportOfACertificateTooLargeForTheFileWritesNothing() {
        Window w;
        const auto before = w.FileOnCard(0x02);
        // The key is normally written first, so finding it unchanged shows that the size was
        // checked before either write.
        const auto key = w.sim.simulated.Profile().privateKeys.at(0x02).Get();
        MessageBoxCatcher boxes;
        ImportDialogs seen;
        AnswerImportDialogs(seen, w.window, Files().Path("bulky.p12"), QString("secret"));
        w.window.ImportCertificate("C000C002", "Signature Certificate");
        w.WaitForTasks(boxes, 1, 1);
        QCOMPARE(
            w.finished[0],
            (QList<QVariant>{true, ImportFailed + "Unknown error has occured.\n" + GeneralAdvice + "</p>",
                             QString()}));
        QVERIFY(w.FileOnCard(0x02) == before);
        QVERIFY(w.sim.simulated.Profile().privateKeys.at(0x02).Get() == key);
        QCOMPARE(w.sim.Status(), 4);
    }

    // The certificate write fails after the key was written: the old certificate, which names a key that is
    // gone, is emptied where the card lets it be, the status goes back to "Activated", and the holder is told
    // what changed.
    void ImportFailingBetweenTheWritesLeavesNoMismatchUntold_data() {
        // 1 fails the certificate write but lets the write that empties the old certificate
        // through; -1 fails both, so the old certificate stays.
        QTest::addColumn<int>("failedWrites");
        QTest::addColumn<QString>("change");
        QTest::newRow("old certificate removed")
            << 1
            << "The private key of this certificate slot has already been replaced by the key from the file, "
               "so "
               "the slot's previous certificate was removed from the card.";
        QTest::newRow("old certificate kept")
            << -1
            << "The private key of this certificate slot has already been replaced by the key from the file, "
               "and "
               "the slot's previous certificate, which no longer matches it, could not be removed.";
    }
    void ImportFailingBetweenTheWritesLeavesNoMismatchUntold() {
        QFETCH(int, failedWrites);
        QFETCH(QString, change);
        Window w;
        // Read before the import, because one of the two rows expects exactly this certificate to
        // remain.
        const auto old = w.CertificateOnCard(0x02);
        FailUpdates(w, failedWrites);
        MessageBoxCatcher boxes;
        ImportDialogs seen;
        AnswerImportDialogs(seen, w.window, Files().Path("holder.p12"), QString("secret"));
        w.window.ImportCertificate("C000C002", "Signature Certificate");
        w.WaitForTasks(boxes, 1, 1);
        QCOMPARE(w.finished.count(), 1);
        // The report has three paragraphs: the headline, the general reason and what has changed
        // on the card.
        QCOMPARE(w.finished[0], (QList<QVariant>{true,
                                                 ImportFailed + "Unknown error has occured.\n" +
                                                     GeneralAdvice + "</p><p>" + change + "</p>",
                                                 QString()}));
        const auto der = Bytes(Files().CertificateDer("holder"));
        // In both rows the new key is already on the card, although the import as a whole is
        // reported as failed.
        QVERIFY(w.KeyMatches(0x02, der));
        QVERIFY(w.CertificateOnCard(0x02) == (failedWrites == 1 ? std::vector<std::uint8_t>{} : old));
        QCOMPARE(w.sim.Status(), 4);
        QCOMPARE(w.openAtFinish.load(), 0L);
        // The window's view of the slot is what the card holds.
        const auto file = w.sim.card->GetObject<Orv::Middleware::Terminal::FileCertificate>(
            "C000C002", Orv::Middleware::Terminal::CacheFlags::FromCache);
        QVERIFY(file);
        QVERIFY(file->GetCertificate() == w.CertificateOnCard(0x02));
    }

    void RemoveAskedNoDoesNothing() {
        Window w;
        w.sim.simulated.ClearTrace();
        MessageBoxCatcher boxes;
        // The catcher calls this to pick the button that answers a box; "No" has to end the
        // removal before any task starts.
        boxes.choose = [](QMessageBox* box) { return box->button(QMessageBox::No); };
        w.window.DeleteCertificate("C000C002", "Signature Certificate");
        QCOMPARE(boxes.boxes.size(), size_t(1));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Question);
        QCOMPARE(boxes.boxes[0].title, QString("Confirm Certificate Removal"));
        QCOMPARE(boxes.boxes[0].text, QString("Are you sure you want to remove the certificate from card?"));
        // Gives a task started against the answer time to run and deliver its signals, so that the
        // zero counts below mean something.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(w.started.count(), 0);
        QCOMPARE(w.finished.count(), 0);
        QVERIFY(w.sim.simulated.Trace().empty());
    }

    void RemoveEmptiesTheFileAndKeepsTheKey() {
        Window w;
        const auto key = w.sim.simulated.Profile().privateKeys.at(0x02).Get();
        const std::size_t size = w.FileOnCard(0x02).size();
        MessageBoxCatcher boxes;
        // The question is answered with "Yes"; the result box that follows has no such button, so
        // no choice is made for it.
        boxes.choose = [](QMessageBox* box) {
            return box->icon() == QMessageBox::Question ? box->button(QMessageBox::Yes) : nullptr;
        };
        w.window.DeleteCertificate("C000C002", "Signature Certificate");
        // Two boxes, the question and the result, and two finishes, the removal's and the
        // reload's.
        w.WaitForTasks(boxes, 2, 2);
        QCOMPARE(w.started[0][0].toString(), QString("Removing certificate..."));
        QCOMPARE(w.finished[0],
                 (QList<QVariant>{false, QString(), "The certificate has been successfully removed."}));
        QCOMPARE(boxes.boxes[1].text, QString("The certificate has been successfully removed."));
        QVERIFY(w.CertificateOnCard(0x02).empty());
        QCOMPARE(w.FileOnCard(0x02).size(), size);  // the file stays
        // Removal concerns the certificate alone; the private key of the slot stays on the card.
        QVERIFY(w.sim.simulated.Profile().privateKeys.at(0x02).Get() == key);
        QVERIFY(!w.CertificateOnCard(0x01).empty());
        QCOMPARE(w.sim.Status(), 3);
        QCOMPARE(w.openAtFinish.load(), 0L);
        QCOMPARE(w.openAtReload.load(), 0L);
    }

    void RemoveFailingLeavesCertificateAndStatus() {
        Window w;
        const auto old = w.CertificateOnCard(0x02);
        // Set after the old certificate was read. The removal works by writing to the file, so
        // failing every write is enough to make it fail.
        FailUpdates(w, -1);
        MessageBoxCatcher boxes;
        boxes.choose = [](QMessageBox* box) {
            return box->icon() == QMessageBox::Question ? box->button(QMessageBox::Yes) : nullptr;
        };
        w.window.DeleteCertificate("C000C002", "Signature Certificate");
        // The failure still shows two boxes, the question and the error, but there is one finish
        // because no reload follows.
        w.WaitForTasks(boxes, 2, 1);
        QCOMPARE(w.finished.count(), 1);
        QCOMPARE(w.finished[0],
                 (QList<QVariant>{true,
                                  "<p>Remove of certificate failed.</p><p>Unknown error has occured.\n" +
                                      GeneralAdvice + "</p>",
                                  QString()}));
        QVERIFY(w.CertificateOnCard(0x02) == old);
        QCOMPARE(w.sim.Status(), 4);
    }

    void FriendlyNames_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("name");
        // The common name comes first and the organisational unit follows in brackets, whatever
        // their order in the subject. Without a unit the brackets are dropped, and without a
        // common name the whole subject is used.
        QTest::newRow("CN and OU") << "CN=Test User, OU=Sign, O=Org"
                                   << "Test User (Sign)";
        QTest::newRow("OU first") << "C=HR, OU=Auth, CN=Ana Horvat"
                                  << "Ana Horvat (Auth)";
        QTest::newRow("no OU") << "C=HR, O=Org, CN=Ana Horvat"
                               << "Ana Horvat";
        QTest::newRow("no CN") << "C=HR, O=Org"
                               << "C=HR, O=Org";
        QTest::newRow("empty") << ""
                               << "";
    }
    void FriendlyNames() {
        QFETCH(QString, subject);
        QFETCH(QString, name);
        QCOMPARE(
            QString::fromStdString(Orv::Middleware::Client::CertificateFriendlyName(subject.toStdString())),
            name);
    }

    // The card's certificates go into a temporary user store with their names and the card module's
    // key-provider information; an entry already there is kept; a card without keys copies nothing.
    void CopyToTheUserStore_data() {
        QTest::addColumn<bool>("withKeys");
        QTest::newRow("keys on the card") << true;
        QTest::newRow("no keys") << false;
    }
    void CopyToTheUserStore() {
        QFETCH(bool, withKeys);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        Platform::SetThreadStoreRoot(home.path().toStdString());
        // A failed comparison returns from the test early, so the store root is put back by a
        // destructor. It is declared after the temporary folder and before the window and the
        // store, so these two go first, then the root is reset, and the folder is deleted last.
        struct Revert {
            ~Revert() { Platform::SetThreadStoreRoot(std::nullopt); }
        } revert;
        Window w;
        if (!withKeys) {
            // Takes two security objects out of the card's profile, which makes this the card
            // without keys. The certificate files remain, so it is not missing certificates that
            // stops the copy.
            w.sim.simulated.Profile().securityObjects.All().erase({0x90, 0x01});
            w.sim.simulated.Profile().securityObjects.All().erase({0x90, 0x02});
        }
        auto store = Platform::CertificateStore::OpenCurrentUser("MY");
        QVERIFY(store);
        // Slot 01's certificate is in the store already, with a name of the user's.
        const auto authentication = w.CertificateOnCard(0x01);
        const auto existing = store->AddEncodedCertificate(authentication, Platform::AddDisposition::New);
        QVERIFY(existing);
        // The name tells the two rows apart: it survives when nothing is copied and is replaced by
        // the holder's name when the copy succeeds.
        QVERIFY(store->SetFriendlyName(*existing, "kept"));

        MessageBoxCatcher boxes;
        w.window.ReloadCertificates();
        // The result box is the sign that the copy is over, so the store is enumerated after it.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), size_t(1), 20000);
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(boxes.boxes[0].text, withKeys ? QString("The certificates have been successfully imported.")
                                               : QString("Import of certificates failed."));
        const auto entries = store->Enumerate();
        if (!withKeys) {
            // The one entry is the certificate the test added itself, still with its own name and
            // without any key-provider information.
            QCOMPARE(entries.size(), size_t(1));
            QCOMPARE(QString::fromStdString(store->GetFriendlyName(*entries[0]).value_or("")),
                     QString("kept"));
            QVERIFY(!store->GetKeyProviderInfo(*entries[0]));
            return;
        }
        // Two and not three: slot 01's certificate was already in the store and must not be added
        // a second time.
        QCOMPARE(entries.size(), size_t(2));
        Orv::Middleware::Terminal::MD5 md5;
        // The serial number is hexadecimal text and is turned into bytes before hashing: "0A1B" is
        // hashed as the two bytes 0A 1B, not as four characters. The digest, written as
        // hexadecimal again, is the first part of the container name.
        md5.AppendData(Orv::Middleware::Terminal::StringToBytes(w.sim.card->GetSerialNumber(),
                                                                Orv::Middleware::Terminal::Encoding::Hex));
        const std::string cardId = Orv::Middleware::Terminal::BytesToString(
            md5.GetDigest(), Orv::Middleware::Terminal::Encoding::Hex);
        for (const auto& entry : entries) {
            // No order of the entries is assumed; each is identified by its encoded certificate,
            // and one that is not slot 01's has to be slot 02's.
            const bool isAuthentication = entry->GetEncoded() == authentication;
            if (isAuthentication) QCOMPARE(entry->GetThumbprint(), existing->GetThumbprint());
            QVERIFY(isAuthentication || entry->GetEncoded() == w.CertificateOnCard(0x02));
            QCOMPARE(QString::fromStdString(store->GetFriendlyName(*entry).value_or("")),
                     isAuthentication ? QString("Test Holder (Authentication)")
                                      : QString("Test Holder (Signature)"));
            const auto info = store->GetKeyProviderInfo(*entry);
            QVERIFY(info);
            QCOMPARE(info->providerName, std::string(Platform::kSmartCardProviderName));
            QCOMPARE(info->providerType, 1u);
            // The card module's containers: authentication key 01 under PIN 02 (exchange key: smart-card
            // logon), signature key 02 under PIN 01.
            QCOMPARE(info->containerName, cardId + (isAuthentication ? "/01/02" : "/02/01"));
            QCOMPARE(info->keySpec, isAuthentication ? 1u : 2u);
        }
    }

    void ZzImportWithoutTheServiceIsRefusedAdministrativeAccess() {
        // The service is shared by the whole run and is not started again here, so a test placed
        // after this one could not open the channel that import and removal need.
        TestCardManagementService::Instance().Stop();
        Window w;
        MessageBoxCatcher boxes;
        ImportDialogs seen;
        // File and password are valid, so the refusal can come only from the missing
        // administrative access and not from the checks on the file.
        AnswerImportDialogs(seen, w.window, Files().Path("holder.p12"), QString("secret"));
        w.window.ImportCertificate("C000C002", "Signature Certificate");
        w.WaitForTasks(boxes, 1, 1);
        QCOMPARE(w.finished[0],
                 (QList<QVariant>{true, ImportFailed + "Unable to open administrative access to card.</p>",
                                  QString()}));
        // Without the channel the import must not have changed the card's status, and the
        // transaction must be closed despite the failure.
        QCOMPARE(w.sim.Status(), 4);
        QCOMPARE(w.openAtFinish.load(), 0L);
    }
};

// Supplies main() with a QApplication, which the dialogs need. The .moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(CardConfiguratorCertificateTest)
#include "CardConfiguratorCertificateTest.moc"
