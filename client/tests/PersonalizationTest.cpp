// Job-data import and personalization in the main window against the simulated card in the scripted PC/SC:
// the job file's table and its failures, sorting that keeps the card a row stands for, the import into the
// identity fields, the identity edit handlers, the personalization runs that must not report success, and
// runs of each card family that fail part way: the advice, the status shown and the Card menu follow the
// card, and the action the advice names completes it.
#include <openssl/sha.h>
#include <sys/file.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "CardConfigurator.h"
#include "JobDocumentH.h"
#include "client/QInfoBox.h"
#include "client/QPersoDialog.h"
#include "client/tests/ModalDriver.h"
#include "client/tests/SimulatedClientCard.h"
#include "client/tests/TestCardManagementService.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/File.h"
#include "terminal/perso/ConfigurationScripts.h"
#include "terminal/perso/CorporateCardScript.h"
#include "terminal/perso/HealthCardScript.h"
#include "terminal/perso/NalCardScript.h"
#include "terminal/perso/OrvEidCardScript.h"
#include "terminal/perso/tests/TestJob.h"
#include "testing/support/CachedKeys.h"
#include "testing/support/DeliveredSignalSpy.h"

using namespace Orv::Middleware::Client::Testing;
using namespace Orv::Middleware::Terminal;

namespace {

const QString GeneralAdvice =
    "Please try the action again.\nIf the error persist please contact your System Administrator.";

// One job card: its Id and chip data texts in schema order; no chip data when `chip` is false.
struct JobCard {
    QString id;
    bool chip = true;
    QString cardNumber, firstName, lastName, birthDate;
    QString picture;  // hex
};

QString JobXml(const QList<JobCard>& cards) {
    QString xml = "<Job Id=\"job\">";
    for (const JobCard& c : cards) {
        xml += "<Card Id=\"" + c.id + "\">";
        if (c.chip) {
            xml += "<ContactChipData><SerialNumber>4F52562D434152442D3030311A2B3C4D</SerialNumber>";
            const auto text = [&](const char* name, const QString& value) {
                if (!value.isEmpty()) xml += QString("<%1>%2</%1>").arg(name, value);
            };
            text("CardNumber", c.cardNumber);
            text("FirstName", c.firstName);
            text("LastName", c.lastName);
            text("BirthDate", c.birthDate);
            text("Picture", c.picture);
            xml += "</ContactChipData>";
        }
        xml += "</Card>";
    }
    return xml + "</Job>";
}

// A small PNG picture.
QByteArray Picture() {
    QImage image(8, 10, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

const QList<JobCard> ThreeCards{
    {"card-1", true, "100000001", "IVA", "MARIC", "1991-03-04", ""},
    {"card-2", true, "100000002", "ANTE", "ZORIC", "", QString::fromLatin1(Picture().toHex())},
    {"card-3", false, "", "", "", "", ""},
};

class JobFiles {
public:
    QString Write(const QString& name, const QByteArray& content) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return QString();
        file.write(content);
        return path;
    }
    QTemporaryDir dir;
};

// Loads a file through bBrowse with the file dialog answered by `path`; the caption and filter it asked with.
struct Browse {
    QString caption, filter;
    void Into(QPersoDialog& dialog, const QString& path) {
        dialog.askFileName = [this, path](QWidget*, const QString& c, const QString&, const QString& f) {
            caption = c;
            filter = f;
            return path;
        };
        dialog.bBrowse->click();
    }
};

QStringList Row(const QTableWidget* table, int row) {
    QStringList cells;
    for (int column = 0; column < table->columnCount(); ++column)
        cells << (table->item(row, column) ? table->item(row, column)->text() : QString("<none>"));
    return cells;
}

// Runs the steps once the dialog is the active modal window; rejects it after a time-out so that a failing
// test never hangs in its exec loop.
void OnDialog(QDialog* dialog, std::function<void()> steps) {
    auto* poll = new QTimer(dialog);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, dialog, [=] {
        if (dialog->isVisible() && QApplication::activeModalWidget() == dialog) {
            poll->stop();
            poll->deleteLater();
            steps();
        } else if (started->elapsed() > 20000) {
            poll->stop();
            poll->deleteLater();
            dialog->reject();
        }
    });
    poll->start(5);
}

std::string DeploymentKeys();

struct Window {
    explicit Window(Orv::CardSim::CardProfile profile = Orv::CardSim::Profiles::OrvEidCard())
        : sim(std::move(profile)) {
        window.currentCard = sim.card;
        // The card's entries in the Card menu, as loading the card shows them.
        window.SetProfile(QString::fromStdString(sim.card->GetTypeName()));
        for (QAction* action :
             {window.ui.actionInitializeCard, window.ui.actionImportData, window.ui.actionPersonalizeCard})
            action->setVisible(true);
    }
    SimulatedClientCard sim;
    CardConfigurator window;
    Orv::Testing::DeliveredSignalSpy started{&window, &CardConfigurator::TaskStarting};
    Orv::Testing::DeliveredSignalSpy finished{&window, &CardConfigurator::TaskFinished};

    // Runs ImportData with the dialog loading `path`, sorted by `sortColumn` (or not), taking `row`.
    void Import(const QString& path, int sortColumn, int row) {
        QPersoDialog* dialog = window.persoDialog;
        OnDialog(dialog, [=] {
            Browse().Into(*dialog, path);
            if (sortColumn >= 0) dialog->table->sortByColumn(sortColumn, Qt::AscendingOrder);
            dialog->table->setCurrentCell(row, 0);
            dialog->bOk->click();
        });
        window.ImportData();
    }
    // A blank card of the family with the job imported, ready for "Personalize Card": the window's context
    // lists the reader (as the shown window's does long before), and the run's commands count from 1.
    static std::unique_ptr<Window> ForFamily(const char* cardClass, const QString& jobPath) {
        auto w = std::make_unique<Window>(Orv::CardSim::Profiles::Blank(cardClass));
        w->sim.keys.Write(DeploymentKeys(), 0600);
        w->window.cardContext.RefreshReaders();
        MessageBoxCatcher boxes;
        w->Import(jobPath, -1, 0);
        w->window.appletStatus = 1;
        w->finished.clear();
        w->sim.simulated.ClearTrace();
        return w;
    }
    // Waits for the load of the card view that the window started (queued by a worker) to end.
    bool Loaded() {
        const int before = finished.count();
        QElapsedTimer clock;
        clock.start();
        while (finished.count() == before && clock.elapsed() < 30000) QTest::qWait(1);
        QThreadPool::globalInstance()->waitForDone(30000);
        QCoreApplication::processEvents();
        return finished.count() > before && !finished.last().at(0).toBool();
    }
    // The card pulled out is put back: the window takes it from the reader and loads it, as on insertion.
    void PutBack() {
        sim.simulated.Insert();
        Orv::CardSim::InsertSimulatedCard(sim.pcsc, SimulatedReader, sim.simulated);
        const auto reader = window.cardContext.GetReader(SimulatedReader);
        reader->RefreshStatus();
        window.currentCard = reader->GetCard();
        window.LoadData(SimulatedReader);
    }
    std::shared_ptr<FileIdentity> Identity() {
        return window.currentCard->GetObject<FileIdentity>("", CacheFlags::FromCache | CacheFlags::FromCard);
    }
};

// ---- the card families run through the window ----------------------------------------------------------

const QString Success = "The card has been successfully personalized.";
const QString PartlyConfigured =
    "The card is partly configured and cannot be used yet. Personalize it again with the same job data: the "
    "new run replaces what this one wrote and completes the card.";
const QString ConfiguredNotPersonalized =
    "The card is configured but not yet personalized. Personalize it again: the new run completes the "
    "personalization.";
const QString KeepsEarlierRun =
    "The card holds data of an earlier personalization that stopped part way, and it does not allow them to "
    "be replaced: personalizing it again cannot complete it. The card has to be initialised anew or "
    "replaced.";
const QString NotReadAgain =
    "The card could not be read after the failure, so it is not known whether it has been personalized. "
    "Remove the card and insert it again: the window then shows its status and the actions it allows.";

QString Failed(const QString& advice) { return "<p>Personalization failed.</p><p>" + advice + "</p>"; }

// A stand-in for the signing gateway's EF.SOD: the digest of the data groups behind a header.
ByteVector StandInSod(const SodDataGroups& groups) {
    ByteVector all;
    for (const ByteVector& group : groups) all.insert(all.end(), group.begin(), group.end());
    ByteVector sod{0x77, 0x82, 0x00, 0x20};
    sod.resize(4 + SHA256_DIGEST_LENGTH);
    SHA256(all.data(), all.size(), sod.data() + 4);
    return sod;
}

// The families' scripts, the national card's with the stand-in gateway.
void InstallTestScripts() {
    InstallConfigurationScripts();
    SetConfigurationScript(OrvEidCard::ClassName,
                           [](Card& card, const JobDocument::Job_Card_ContactChipData& chip) {
                               ConfigureOrvEidCard(card, chip, StandInSod);
                           });
}

// One family: its blank card and a full job whose administrator key set is the one the card-management
// service holds, so that the type-5 channel after the configuration opens.
struct Family {
    const char* cardClass;
    Testing::TestChipData (*job)();
};

Testing::TestChipData BaseJob() {
    Testing::TestChipData job =
        Testing::FullOrvEidJob(*Sim::TestCredentials::Authentication(), *Sim::TestCredentials::Signature(),
                               *Sim::TestCredentials::Signature(), "482916");
    const auto admin = Sim::TestKeys::Pair("DevAdmin/CardManagement");
    job.symmetricKeys = {Testing::TestChipData::SymmetricKey("3", admin.ke, admin.km)};
    return job;
}

const Family Families[] = {
    {"OrvEidCard", BaseJob},
    {"OrvEidHealthCard",
     [] {
         Testing::TestChipData job = BaseJob();
         job.picture.reset();
         job.certificates = {
             Testing::TestChipData::Certificate("1", Sim::TestCredentials::Authentication()->certificate),
             Testing::TestChipData::Certificate("3", Sim::TestCredentials::Signature()->certificate)};
         job.asymmetricKeys = {
             Testing::TestChipData::KeyPair("1", Orv::Testing::CachedRsaKey("health-card-ch1", 1024).get()),
             Testing::TestChipData::KeyPair("3", Sim::TestCredentials::Signature()->key.get())};
         return job;
     }},
    {"TovCorporateCard",
     [] {
         Testing::TestChipData job = BaseJob();
         job.certificates.pop_back();
         return job;
     }},
    {"NalCorporateCard",
     [] {
         Testing::TestChipData job = BaseJob();
         job.certificates.pop_back();
         return job;
     }},
};

// The deployment's key sets; the health card's administrator key set is the service's, as for the others.
std::string DeploymentKeys() {
    std::string text = Testing::TestDeploymentKeys();
    const auto health = Sim::TestKeys::Pair("DevAdmin/OrvEidHealthCard");
    const auto service = Sim::TestKeys::Pair("DevAdmin/CardManagement");
    for (const auto& [from, to] : {std::pair{health.ke, service.ke}, std::pair{health.km, service.km}}) {
        const std::string old = Sim::ToHex(from);
        text.replace(text.find(old), old.size(), Sim::ToHex(to));
    }
    const auto nal = Sim::TestKeys::Pair("DevPerso/NalCorporateCard");
    return text + "[NalCorporateCard]\nDevPersoEnc = " + Sim::ToHex(nal.ke) +
           "\nDevPersoMac = " + Sim::ToHex(nal.km) + "\n";
}

// The Card-menu entries a user can choose, by object name.
QStringList EnabledCardActions(const CardConfigurator& window) {
    QStringList names;
    for (const QAction* action : window.ui.menuCard->actions())
        if (!action->isSeparator() && action->isEnabled()) names << action->objectName();
    return names;
}

const QString StatusTexts[] = {"Not Installed", "Not Configured", "Not Personalized",
                               "Not Activated", "Activated",      "Locked"};

}  // namespace

class PersonalizationTest : public QObject {
    Q_OBJECT

private slots:
    void JobFileTable_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("good") << "good"
                              << "";
        QTest::newRow("not XML") << "not-xml"
                                 << "Error while parsing XML file. Invalid XML file. Error code [-1]";
        QTest::newRow("other schema") << "other-schema"
                                      << "Error while parsing XML file. Invalid XML file. Error code [-1]";
        QTest::newRow("card without Id") << "no-id"
                                         << "Error while parsing XML file. Invalid XML file. Error code [-1]";
        QTest::newRow("no cards") << "no-cards"
                                  << "No cards defined in XML. Error code [-1]";
        QTest::newRow("missing file")
            << "missing"
            << "Unable to open file. The file is used by another process. Error code [-1]";
        QTest::newRow("folder")
            << "folder"
            << "Unable to open file. The file is used by another process. Error code [-1]";
        QTest::newRow("locked by another program")
            << "locked"
            << "Unable to open file. The file is used by another process. Error code [-1]";
    }
    void JobFileTable() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        JobFiles files;
        QPersoDialog dialog;
        // A good file first: a failing one must not leave its cards behind.
        Browse().Into(dialog,
                      files.Write("first.xml", JobXml({{"old", true, "9", "OLD", "CARD", "", ""}}).toUtf8()));
        QCOMPARE(dialog.table->rowCount(), 1);

        QString path;
        int lockHandle = -1;
        QFile lockedFile;
        if (kind == "good") path = files.Write("job.xml", JobXml(ThreeCards).toUtf8());
        if (kind == "not-xml") path = files.Write("job.xml", "this is not XML");
        if (kind == "other-schema")
            path = files.Write("job.xml", "<Invoice Id=\"1\"><Total>3</Total></Invoice>");
        if (kind == "no-id") path = files.Write("job.xml", "<Job Id=\"j\"><Card></Card></Job>");
        if (kind == "no-cards") path = files.Write("job.xml", "<Job Id=\"empty\"></Job>");
        if (kind == "missing") path = files.dir.filePath("gone.xml");
        if (kind == "folder") {
            path = files.dir.filePath("folder.xml");
            QVERIFY(QDir().mkpath(path));
        }
        if (kind == "locked") {
            path = files.Write("job.xml", JobXml(ThreeCards).toUtf8());
            lockedFile.setFileName(path);
            QVERIFY(lockedFile.open(QIODevice::ReadWrite));
            lockHandle = lockedFile.handle();
            QCOMPARE(::flock(lockHandle, LOCK_EX | LOCK_NB), 0);
        }

        MessageBoxCatcher boxes;
        Browse browse;
        browse.Into(dialog, path);
        QCOMPARE(browse.caption, QString("Select Data File"));
        QCOMPARE(browse.filter, QString("XML files (*.xml)"));
        if (error.isEmpty()) {
            QVERIFY(boxes.boxes.empty());
            QCOMPARE(dialog.leDataFile->text(), path);
            QCOMPARE(dialog.table->rowCount(), 3);
            QCOMPARE(Row(dialog.table, 0), (QStringList{"card-1", "100000001", "IVA", "MARIC"}));
            QCOMPARE(Row(dialog.table, 1), (QStringList{"card-2", "100000002", "ANTE", "ZORIC"}));
            QCOMPARE(Row(dialog.table, 2), (QStringList{"card-3", "", "", ""}));
            QVERIFY(!dialog.bOk->isEnabled());
            dialog.table->setCurrentCell(2, 1);
            QVERIFY(dialog.bOk->isEnabled());
            QCOMPARE(QString::fromStdString(dialog.SelectedCard().Id), QString("card-3"));
        } else {
            QCOMPARE(boxes.boxes.size(), std::size_t(1));
            QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
            QCOMPARE(boxes.boxes[0].title, QString("Error"));
            QCOMPARE(boxes.boxes[0].text, error);
            QCOMPARE(dialog.leDataFile->text(), QString());
            QCOMPARE(dialog.table->rowCount(), 0);
            QVERIFY(!dialog.bOk->isEnabled());
            try {
                (void)dialog.SelectedCard();
                QFAIL("a card was selected after a failed load");
            } catch (const TerminalException& e) {
                QCOMPARE(QString(e.what()), QString("No data selected. Error code [-1]"));
            }
        }
        if (lockHandle >= 0) ::flock(lockHandle, LOCK_UN);
    }

    void CancelledFileDialogChangesNothing() {
        JobFiles files;
        QPersoDialog dialog;
        const QString path = files.Write("job.xml", JobXml(ThreeCards).toUtf8());
        Browse().Into(dialog, path);
        dialog.table->setCurrentCell(1, 0);
        QString startedAt;
        dialog.askFileName = [&](QWidget*, const QString&, const QString& folder, const QString&) {
            startedAt = folder;
            return QString();
        };
        dialog.bBrowse->click();
        QCOMPARE(startedAt, files.dir.path());
        QCOMPARE(dialog.leDataFile->text(), path);
        QCOMPARE(dialog.table->rowCount(), 3);
        QCOMPARE(QString::fromStdString(dialog.SelectedCard().Id), QString("card-2"));
    }

    void SortingKeepsTheCardOfTheRowAndImportShowsIt() {
        JobFiles files;
        const QString path = files.Write("job.xml", JobXml(ThreeCards).toUtf8());
        Window w;
        MessageBoxCatcher boxes;
        const std::string firstNameOnCard = w.Identity()->GetFirstName();
        // The loaded window holds the card's picture object (read under the device channel).
        {
            const auto scope = CardConfigurator::DeviceChannelScope(w.sim.card);
            QVERIFY(!w.sim.card->GetObject<FilePicture>("", CacheFlags::FromCard)->GetPicture().empty());
        }
        // By "Last Name" descending order puts ZORIC (card-2) first, MARIC next, the card without data last.
        QPersoDialog* dialog = w.window.persoDialog;
        OnDialog(dialog, [=] {
            Browse().Into(*dialog, path);
            dialog->table->sortByColumn(3, Qt::DescendingOrder);
            dialog->table->setCurrentCell(0, 2);
            dialog->bOk->click();
        });
        w.window.ImportData();
        QCOMPARE(w.started.count(), 1);
        QCOMPARE(w.started[0][0].toString(), QString("Importing data..."));
        QCOMPARE(w.finished.count(), 1);
        QCOMPARE(w.finished[0], (QList<QVariant>{false, QString(), QString()}));
        QCOMPARE(w.window.ui.leFirstName->text(), QString("ANTE"));
        QCOMPARE(w.window.ui.leLastName->text(), QString("ZORIC"));
        QCOMPARE(w.window.ui.leBirthDate->text(), QString());
        const QByteArray picture = QByteArray::fromHex(ThreeCards[1].picture.toLatin1());
        QCOMPARE(w.window.ui.lPictureSize->text(),
                 QString::fromStdString(CardConfigurator::FormatDouble(picture.size() / 1024.0, 2)) + " KB");
        QVERIFY(!Shows(w.window.ui.lPicture, ":/CardConfigurator/Images/Delete_32.png"));
        QVERIFY(w.window.ui.actionPersonalizeCard->isEnabled());
        // The fields were filled by the import, not typed: the identity object did not change.
        QCOMPARE(w.Identity()->GetFirstName(), firstNameOnCard);
        // The job's picture replaced the card's picture object.
        const auto file =
            w.window.currentCard->GetObject<FilePicture>("", CacheFlags::FromCache | CacheFlags::FromCard);
        QCOMPARE(file->GetPicture(), std::vector<std::uint8_t>(picture.begin(), picture.end()));

        // The first card in document order has a birth date, shown as the locale's short date.
        w.Import(path, 0, 0);  // by Card Id: document order
        QCOMPARE(w.window.ui.leFirstName->text(), QString("IVA"));
        QCOMPARE(w.window.ui.leBirthDate->text(),
                 QLocale().toString(QDate(1991, 3, 4), QLocale::ShortFormat));
        QCOMPARE(w.Identity()->GetFirstName(), firstNameOnCard);

        QCOMPARE(w.window.ui.lPictureSize->text(), QString("0 KB"));
        QVERIFY(Shows(w.window.ui.lPicture, ":/CardConfigurator/Images/Delete_32.png"));

        // A card without chip data only clears the card-data fields.
        w.Import(path, 0, 2);
        QCOMPARE(w.window.ui.leFirstName->text(), QString());
        QCOMPARE(w.window.ui.leLastName->text(), QString());
        QCOMPARE(w.finished.count(), 3);
        QCOMPARE(w.finished[2], (QList<QVariant>{false, QString(), QString()}));
        QVERIFY(boxes.boxes.empty());
    }

    void CancelledImportAndImportWithoutSelection() {
        Window w;
        MessageBoxCatcher boxes;
        QPersoDialog* dialog = w.window.persoDialog;
        OnDialog(dialog, [=] { dialog->bCancel->click(); });
        w.window.ImportData();
        QCOMPARE(w.finished.count(), 1);
        QCOMPARE(w.finished[0], (QList<QVariant>{false, QString(), QString()}));
        QVERIFY(!w.window.ui.actionPersonalizeCard->isEnabled());

        // Accepted with nothing loaded (the button forced on): the import fails and changes nothing.
        w.window.ui.leFirstName->setText("KEPT");
        OnDialog(dialog, [=] {
            dialog->bOk->setEnabled(true);
            dialog->bOk->click();
        });
        w.window.ImportData();
        QCOMPARE(w.finished.count(), 2);
        QCOMPARE(
            w.finished[1],
            (QList<QVariant>{true, "<p>Import of data failed.</p><p>" + GeneralAdvice + "</p>", QString()}));
        QCOMPARE(w.window.ui.leFirstName->text(), QString("KEPT"));
        QVERIFY(!w.window.isLoading);
        QVERIFY(!w.window.ui.actionPersonalizeCard->isEnabled());
    }

    void EditHandlersWriteTheIdentityObjectUnlessLoading() {
        Window w;
        MessageBoxCatcher boxes;
        w.window.ui.leFirstName->setText("MARKO");
        w.window.ui.leOib->setText("12345678903");
        QCOMPARE(w.Identity()->GetFirstName(), std::string("MARKO"));
        QCOMPARE(w.Identity()->GetOib(), std::string("12345678903"));

        w.window.ui.leBirthDate->setText(QLocale().toString(QDate(1970, 1, 2), QLocale::ShortFormat));
        QCOMPARE(w.Identity()->GetBirthDate(), std::string("1970-01-02"));
        w.window.ui.leBirthDate->setText("not a date");
        QCOMPARE(w.Identity()->GetBirthDate(), std::string());

        w.window.isLoading = true;
        w.window.ui.leFirstName->setText("IVAN");
        w.window.ui.leBirthDate->setText(QLocale().toString(QDate(1970, 1, 2), QLocale::ShortFormat));
        QCOMPARE(w.Identity()->GetFirstName(), std::string("MARKO"));
        QCOMPARE(w.Identity()->GetBirthDate(), std::string());

        // Nothing was written to the card by typing.
        for (const auto& entry : w.sim.simulated.Trace())
            QVERIFY(entry.command.size() < 2 || entry.command[1] != 0xD6);
    }

    void PersonalizationThatDoesNothingIsNoSuccess_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        const QString notPossible =
            "Only a card that is not configured or not personalized can be personalized.";
        QTest::newRow("not installed") << 0 << notPossible;
        QTest::newRow("not activated") << 3 << notPossible;
        QTest::newRow("activated") << 4 << notPossible;
        // At status 1 and 2 the run needs the job card picked in an import; none was.
        QTest::newRow("not configured, no job card") << 1 << GeneralAdvice;
        QTest::newRow("not personalized, no job card") << 2 << GeneralAdvice;
    }
    void PersonalizationThatDoesNothingIsNoSuccess() {
        QFETCH(int, status);
        QFETCH(QString, reason);
        Window w(Orv::CardSim::Profiles::Blank("OrvEidCard"));
        w.sim.SetStatus(static_cast<std::uint8_t>(status));
        w.window.appletStatus = status;
        w.sim.simulated.ClearTrace();
        using Orv::Middleware::Platform::Testing::PcscFunction;
        const auto calls = [&](PcscFunction f) { return w.sim.pcsc.CallCount(f); };
        const std::size_t begun = calls(PcscFunction::BeginTransaction);
        const std::size_t ended = calls(PcscFunction::EndTransaction);
        MessageBoxCatcher boxes;
        w.window.PersonalizeCardWorker(w.window.currentCard);
        QCOMPARE(w.started.count(), 1);
        QCOMPARE(w.started[0][0].toString(), QString("Personalizing card..."));
        QCOMPARE(w.finished.count(), 1);
        QCOMPARE(w.finished[0],
                 (QList<QVariant>{true, "<p>Personalization failed.</p><p>" + reason + "</p>", QString()}));
        QVERIFY(w.sim.simulated.Trace().empty());
        QCOMPARE(int(w.sim.simulated.Profile().appletStatus.value_or(9)), status);
        // Any transaction the run began has ended; the window lock is free again.
        QVERIFY(calls(PcscFunction::EndTransaction) - ended >= calls(PcscFunction::BeginTransaction) - begun);
        QVERIFY(w.window.windowMutex.try_lock());
        w.window.windowMutex.unlock();
        QVERIFY(!w.window.isLoading);
    }

    // A job the script refuses before its first card command: the user reads why and that the card was not
    // changed, not the advice to try again; nothing was written.
    void RefusedJobLeavesTheCardUnchangedAndSaysWhy() {
        InstallConfigurationScripts();
        JobFiles files;
        const QString path = files.Write("job.xml", JobXml(ThreeCards).toUtf8());
        Window w(Orv::CardSim::Profiles::Blank("TovCorporateCard"));
        MessageBoxCatcher boxes;
        w.Import(path, -1, 0);
        w.window.appletStatus = 1;
        w.sim.simulated.ClearTrace();
        w.window.PersonalizeCardWorker(w.window.currentCard);
        QCOMPARE(
            w.finished.last(),
            (QList<QVariant>{true,
                             "<p>Personalization failed.</p><p>The card was not changed: Job serial number "
                             "is too short. Correct this and personalize the card again.</p>",
                             QString()}));
        for (const auto& entry : w.sim.simulated.Trace())
            for (const std::uint8_t ins : {0xE0, 0xE4, 0xD6, 0xDB})
                QVERIFY(entry.command.size() < 2 || entry.command[1] != ins);
        QCOMPARE(int(w.sim.simulated.Profile().appletStatus.value_or(9)), 1);
    }

    // A run of each family that fails at any of its commands 115 to 130 (refused, the card reset, the card
    // pulled out), which is where the configuration ends and the personalization runs (at its last 16
    // commands for a family whose run is shorter, so that every fault is met): what the user reads, the
    // status shown and the Card menu follow the card as it is, and the action the advice names (after a card
    // that was pulled out is put back and loaded) completes the card.
    void FailedRunEndsWithAdviceTheMenuFollows_data() {
        QTest::addColumn<int>("family");
        for (int i = 0; i < int(std::size(Families)); ++i) QTest::newRow(Families[i].cardClass) << i;
    }
    void FailedRunEndsWithAdviceTheMenuFollows() {
        QFETCH(int, family);
        InstallTestScripts();
        TestCardManagementService::Instance().Service().getCardAction = [](const std::string&, int) {
            return Orv::Middleware::Cas::Testing::ServiceCardAction{};
        };
        JobFiles files;
        const QString path = files.Write("job.xml", QByteArray::fromStdString(Families[family].job().Xml()));
        const QStringList offeredAfterFailure{"actionInitializeCard", "actionImportData",
                                              "actionPersonalizeCard"};
        enum class Fault { Refused, Reset, Removed };
        const std::pair<Fault, const char*> faults[] = {
            {Fault::Refused, "refused"}, {Fault::Reset, "reset"}, {Fault::Removed, "removed"}};
        // The commands of a whole run, which a failing run sends alike up to its fault.
        std::size_t runLength = 0;
        {
            const auto window = Window::ForFamily(Families[family].cardClass, path);
            MessageBoxCatcher boxes;
            window->window.PersonalizeCardWorker(window->window.currentCard);
            runLength = window->sim.simulated.Trace().size();
            QCOMPARE(window->finished.first(), (QList<QVariant>{false, QString(), Success}));
            QVERIFY(window->Loaded());
        }
        const std::size_t last = std::min<std::size_t>(130, runLength);
        QVERIFY(last > 16);
        for (const auto& [fault, name] : faults) {
            for (std::size_t at = last - 15; at <= last; ++at) {
                const QByteArray which =
                    QByteArray(name) + " at command " + QByteArray::number(qulonglong(at));
                const auto window = Window::ForFamily(Families[family].cardClass, path);
                Window& w = *window;
                MessageBoxCatcher boxes;
                if (fault == Fault::Refused) w.sim.simulated.AnswerAt(at, 0x6581);
                if (fault == Fault::Reset) w.sim.simulated.ResetAt(at);
                if (fault == Fault::Removed) w.sim.simulated.RemoveAt(at);
                w.window.PersonalizeCardWorker(w.window.currentCard);
                QCoreApplication::processEvents();
                // The fault met the run's command `at`: the run went that far, and whatever it reports
                // follows from the fault.
                const std::vector<Sim::TraceEntry> trace = w.sim.simulated.Trace();
                QVERIFY2(trace.size() >= at, which + ": the run sent " +
                                                 QByteArray::number(qulonglong(trace.size())) + " commands");
                const Sim::TraceEntry& faulted = trace[at - 1];
                const Sim::Bytes refused{0x65, 0x81};
                const bool fired = fault == Fault::Refused ? faulted.response == refused
                                   : fault == Fault::Reset ? faulted.event == Sim::ExchangeEvent::Reset
                                                           : faulted.event == Sim::ExchangeEvent::Removed;
                QVERIFY2(fired, which);
                QVERIFY2(w.finished.size() == 1, which);
                const QList<QVariant> outcome = w.finished.first();
                const int status = w.sim.Status();
                if (!w.sim.simulated.IsPresent()) {
                    // Pulled out after the run had read status 3, the card was reported personalized (its
                    // load then finds no card). Otherwise nothing is offered for a card that could not be
                    // read. Put back, it loads as it is.
                    if (status == 3 && outcome == (QList<QVariant>{false, QString(), Success})) {
                        (void)w.Loaded();
                    } else {
                        QVERIFY2(outcome == (QList<QVariant>{true, Failed(NotReadAgain), QString()}),
                                 which + ": " + outcome.at(1).toString().toUtf8());
                        QVERIFY2(EnabledCardActions(w.window).isEmpty(), which);
                    }
                    w.PutBack();
                    QVERIFY2(w.Loaded(), which);
                    QVERIFY2(w.window.ui.lCardStatusIconText->text() == StatusTexts[status], which);
                    if (status == 3) continue;
                    // Not personalized: the job data are imported again, and the card personalized.
                    QVERIFY2(status == 1 || status == 2, which);
                    QVERIFY2(EnabledCardActions(w.window) == offeredAfterFailure.mid(0, 2), which);
                    w.Import(path, -1, 0);
                } else if (status == 3) {
                    // The card took its status change before the failure: it is personalized, and shown so.
                    QVERIFY2(outcome == (QList<QVariant>{false, QString(), Success}), which);
                    QVERIFY2(w.Loaded(), which);
                    QVERIFY2(w.window.ui.lCardStatusIconText->text() == "Not Activated", which);
                    continue;
                } else {
                    QVERIFY2(status == 1 || status == 2, which);
                    const QString advice = status == 2 ? ConfiguredNotPersonalized : PartlyConfigured;
                    QVERIFY2(outcome == (QList<QVariant>{true, Failed(advice), QString()}),
                             which + ": " + outcome.at(1).toString().toUtf8());
                    QVERIFY2(w.window.ui.lCardStatusIconText->text() == StatusTexts[status], which);
                    QVERIFY2(EnabledCardActions(w.window) == offeredAfterFailure,
                             which + ": " + EnabledCardActions(w.window).join(' ').toUtf8());
                }
                // The action the advice names: "Personalize Card", which completes the card.
                QVERIFY2(w.window.ui.actionPersonalizeCard->isEnabled(), which);
                w.finished.clear();
                w.window.PersonalizeCardWorker(w.window.currentCard);
                QVERIFY2(
                    !w.finished.isEmpty() &&
                        w.finished.first() == (QList<QVariant>{false, QString(), Success}),
                    which + ": " +
                        (w.finished.isEmpty() ? QByteArray() : w.finished.first().at(1).toString().toUtf8()));
                QVERIFY2(w.sim.Status() == 3, which);
                QVERIFY2(w.Loaded(), which);
                QVERIFY2(w.window.ui.lCardStatusIconText->text() == "Not Activated", which);
            }
        }
    }

    // The card pulled out during a run (the national card's; its commands counted from the first one the run
    // sends): in the configuration, at the command that personalizes it, in the status read that follows, or
    // in the reload of the personalized card. The window handles the removal as for any card (the notice;
    // the PIN, initialisation and import dialogs closed), and the run's one outcome stays up until the user
    // closes it: a run that could not read the card back does not know what it did; a run that read status 3
    // before the card went has personalized it.
    void TheOutcomeStaysUpUntilClosedWhenTheCardIsPulledOut_data() {
        QTest::addColumn<int>("at");
        // What tells where the run was: the INS of the command the pull answers and the card's status after.
        QTest::addColumn<int>("ins");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("outcome");
        // A PUT DATA of the configuration script.
        QTest::newRow("configuration") << 115 << 0xDB << 1 << Failed(NotReadAgain);
        // The status change the personalization makes, which the card never received.
        QTest::newRow("personalization") << 163 << 0x80 << 2 << Failed(NotReadAgain);
        // The status read after the personalization, which the card took.
        QTest::newRow("status read after personalizing") << 170 << 0x81 << 3 << Failed(NotReadAgain);
        // A SELECT of the reload, which starts after the outcome (the run sends 174 commands).
        QTest::newRow("reload") << 185 << 0xA4 << 3 << Success;
    }
    void TheOutcomeStaysUpUntilClosedWhenTheCardIsPulledOut() {
        QFETCH(int, at);
        QFETCH(int, ins);
        QFETCH(int, status);
        QFETCH(QString, outcome);
        InstallTestScripts();
        TestCardManagementService::Instance().Service().getCardAction = [](const std::string&, int) {
            return Orv::Middleware::Cas::Testing::ServiceCardAction{};
        };
        JobFiles files;
        const QString path = files.Write("job.xml", QByteArray::fromStdString(Families[0].job().Xml()));
        SimulatedClientCard sim(Orv::CardSim::Profiles::Blank(Families[0].cardClass));
        sim.keys.Write(DeploymentKeys(), 0600);
        CardConfigurator window;
        window.SetLanguage("en");
        Orv::Testing::DeliveredSignalSpy finished(&window, &CardConfigurator::TaskFinished);
        const auto removalHandled = [&] {
            return window.currentCard == nullptr && window.infoBox->isVisible() &&
                   window.infoBox->text() == "Please insert the card into reader";
        };
        {
            MessageBoxCatcher loadBoxes;  // the load and the import (a picture the view cannot show)
            window.show();
            QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, 30000);
            QTRY_COMPARE_WITH_TIMEOUT(window.ui.lCardStatusIconText->text(), QString("Not Configured"),
                                      30000);
            QPersoDialog* dialog = window.persoDialog;
            OnDialog(dialog, [=] {
                Browse().Into(*dialog, path);
                dialog->table->setCurrentCell(0, 0);
                dialog->bOk->click();
            });
            window.ui.actionImportData->trigger();
            QVERIFY(window.ui.actionPersonalizeCard->isEnabled());
            QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        }

        // The question is answered Yes; the outcome is left up until the window has handled the removal.
        bool handledWhileUp = false;
        bool stayedUp = false;
        MessageBoxCatcher boxes;
        boxes.choose = [&](QMessageBox* box) -> QAbstractButton* {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) return yes;
            QElapsedTimer clock;
            clock.start();
            while (!removalHandled() && box->isVisible() && clock.elapsed() < 20000) QTest::qWait(5);
            handledWhileUp = removalHandled();
            stayedUp = box->isVisible();
            return box->button(QMessageBox::Ok);
        };
        const std::size_t before = sim.simulated.Trace().size();
        std::size_t runLength = 0;  // the commands the run sent, up to its outcome
        QObject::connect(
            &window, &CardConfigurator::TaskFinished, &window,
            [&](bool, QString, QString) {
                if (runLength == 0) runLength = sim.simulated.Trace().size() - before;
            },
            Qt::DirectConnection);
        sim.simulated.RemoveAt(static_cast<std::size_t>(at));
        window.ui.actionPersonalizeCard->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(boxes.boxes.size() >= 2 && window.isEnabled(), 60000);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QCoreApplication::processEvents();

        // The pull met the row's command, where the row says the run was.
        const std::vector<Sim::TraceEntry> trace = sim.simulated.Trace();
        QVERIFY(trace.size() >= before + at);
        const Sim::TraceEntry& pulled = trace[before + at - 1];
        QCOMPARE(pulled.event, Sim::ExchangeEvent::Removed);
        QCOMPARE(int(pulled.command.at(1)), ins);
        QCOMPARE(sim.Status(), status);
        QVERIFY(!sim.simulated.IsPresent());
        // The run reported before the pull exactly in the reload's row.
        QCOMPARE(runLength < std::size_t(at), outcome == Success);

        QVERIFY(handledWhileUp);
        QVERIFY(stayedUp);
        QCOMPARE(boxes.boxes[0].text,
                 QString("Are you sure you want to personalize card with the displayed data?"));
        QCOMPARE(boxes.boxes[1].text, outcome);
        QCOMPARE(boxes.boxes.size(), std::size_t(2));
    }

    // A configuration stopped part way is advised to be run again, and "Personalize Card" stays offered; a
    // card that then refuses to let the earlier run's files go is advised to be initialised anew, and
    // personalizing is no longer offered.
    void ConfigurationStoppedPartWayAndACardThatKeepsItsFiles() {
        InstallTestScripts();
        JobFiles files;
        const QString path = files.Write("job.xml", QByteArray::fromStdString(Families[0].job().Xml()));
        int deletes = 0;  // the DELETE FILE commands of the second run
        const auto window = Window::ForFamily(Families[0].cardClass, path);
        Window& w = *window;
        MessageBoxCatcher boxes;
        w.sim.simulated.AnswerAt(40, 0x6581);
        w.window.PersonalizeCardWorker(w.window.currentCard);
        QCoreApplication::processEvents();
        QCOMPARE(w.finished.last(), (QList<QVariant>{true, Failed(PartlyConfigured), QString()}));
        QCOMPARE(w.window.ui.lCardStatusIconText->text(), QString("Not Configured"));
        QCOMPARE(EnabledCardActions(w.window),
                 (QStringList{"actionInitializeCard", "actionImportData", "actionPersonalizeCard"}));

        // The second run's first DELETE FILE is EF.SN's, which the card allows; the one after it is the first
        // file of the earlier run, which this card refuses to delete.
        w.sim.simulated.AddLayer(
            [&deletes](Sim::SimulatedCard&, const Sim::CommandApdu& command, const Sim::NextStage& next) {
                if (command.ins == 0xE4 && ++deletes == 2) return Sim::ResponseApdu{{}, 0x6985};
                return next(command);
            });
        w.finished.clear();
        w.window.PersonalizeCardWorker(w.window.currentCard);
        QCoreApplication::processEvents();
        QCOMPARE(deletes, 2);
        QCOMPARE(w.finished.last(), (QList<QVariant>{true, Failed(KeepsEarlierRun), QString()}));
        QCOMPARE(w.window.ui.lCardStatusIconText->text(), QString("Not Configured"));
        QCOMPARE(EnabledCardActions(w.window), (QStringList{"actionInitializeCard", "actionImportData"}));
        QCOMPARE(w.sim.Status(), 1);
    }

    void PersonalizeAskedNoStartsNothing() {
        Window w;
        MessageBoxCatcher boxes;
        boxes.choose = [](QMessageBox* box) { return box->button(QMessageBox::No); };
        w.window.PersonalizeCard();
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QCOMPARE(boxes.boxes[0].title, QString("Confirm Personalization"));
        QCOMPARE(boxes.boxes[0].text,
                 QString("Are you sure you want to personalize card with the displayed data?"));
        QTest::qWait(50);
        QCOMPARE(w.started.count(), 0);
    }
};

QTEST_MAIN(PersonalizationTest)
#include "PersonalizationTest.moc"
