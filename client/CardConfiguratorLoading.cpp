// Loading the card's data: LoadData prepares the view on the GUI thread and starts LoadDataWorker on the
// pool; the worker reads the card in one transaction with a type-4 channel and posts every widget update.
#include <QtConcurrentRun>
#include <optional>

#include "CardConfigurator.h"
#include "ViewUpdates.h"
#include "client/PostedWork.h"
#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/File.h"

using namespace Orv::Middleware::Terminal;
using namespace ViewUpdates;

namespace {

constexpr CacheFlags kCacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;

}  // namespace

// Resets the view and the flags left by the previous card before the worker starts, so that a load
// which stops early or fails shows nothing of the old card. It touches widgets directly and so has
// to run on the GUI thread.
void CardConfigurator::LoadData(QString readerName) {
    isLoading = true;
    ClearLayout(true);
    hasAuthPin = false;
    hasSignPin = false;
    hasPuk = false;
    isAddCertImportEnabled = false;
    isDataLoaded = false;
    ui.lReaderName->setText(readerName);
    // Without a card the profile is set to an empty text; the worker still starts and ends the
    // task quietly through its own check.
    SetProfile(currentCard ? QString::fromStdString(currentCard->GetTypeName()) : QString());
    // The worker loads the card the view was just prepared for, whatever happens to the selection meanwhile.
    (void)QtConcurrent::run([this, card = currentCard] { LoadDataWorker(card); });
}

// Reads in stages and stops after the stage that the applet's status allows. Each way out has to
// clear isLoading, give back the card and the mutex and emit TaskFinished, which is why the early
// ends share quietEnd.
void CardConfigurator::LoadDataWorker(std::shared_ptr<Card> card) {
    emit TaskStarting(tr("Loading Data..."));
    // Identity edits are ignored until the updates posted here have all been applied.
    const auto postLoadingCleared = [this] {
        isLoading = false;
        PostedWork::Post(this, [this] { isLoading = false; });
    };
    // InitializeCardWorker holds the same mutex for its whole run, so a load and a chip
    // initialisation cannot overlap. A unique_lock is used because the mutex is released by hand
    // before the end of the method.
    std::unique_lock<std::recursive_mutex> lock(windowMutex);
    try {
        if (!card) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        SetText(ui.lCardAtr, QString::fromStdString(card->GetAtr()));
        // Done before a channel is tried, so that these actions are offered for a blank card too,
        // "Initialize Card" among them.
        for (QAction* action : {ui.actionInitializeCard, ui.actionImportData, ui.actionPersonalizeCard,
                                ui.actionLockCard, ui.actionUnlockCard})
            SetBool(action, "setVisible", true);

        // The card's transaction and channel, given back before the task reports, on every way out.
        std::optional<DeviceChannelScope> scope;
        // Filled only when no channel could be opened, so that the reads of a blank card still
        // happen inside a transaction.
        std::optional<TransactionScope> transaction;
        try {
            scope.emplace(card);
        } catch (const TerminalException& e) {
            // A removed card is passed straight on to the outer handler, which ends quietly;
            // reading the status of a card that is gone would only fail again.
            if (e.Is(TerminalError::CardHasBeenRemoved)) throw;
            // A blank applet (not installed or not configured) holds no device key set yet, so no channel
            // opens; its status is read without one, and the card loads as far as a blank card goes.
            transaction.emplace(card);
            // The status is read from the card and not from the cache, because it decides whether
            // the failed channel may be ignored. With 0 or 1 the load goes on; with 3, for
            // example, the bare throw passes on the original channel error and the load fails.
            if (card->GetObject<AppletStatus>("", CacheFlags::FromCard)->GetStatus() > 1) throw;
        }
        // Has to come before the appletStatus tests below, which decide how far the load goes.
        RefreshStatus(card, true);
        Call(this, "PopulateToolbar");

        // The channel is given back before the transaction that may surround it, and both before
        // TaskFinished, so that work started by that signal finds the card free. It returns
        // nothing, which is what lets the callers write it in their return statement.
        const auto quietEnd = [&] {
            postLoadingCleared();
            scope.reset();
            transaction.reset();
            emit TaskFinished(false, QString(), QString());
            lock.unlock();
        };
        // At status 0 the load stops before any PIN or file is read; the fields keep what
        // ClearLayout left in them.
        if (appletStatus == 0) return quietEnd();

        LoadPin(card, QStringLiteral("01"), QStringLiteral("SignPin"));
        LoadPin(card, QStringLiteral("02"), QStringLiteral("AuthPin"));
        LoadPin(card, QStringLiteral("03"), QStringLiteral("AdminPin"));
        LoadPin(card, QStringLiteral("05"), QStringLiteral("Puk"));

        const auto serial = card->GetObject<File>("D003", kCacheThenCard);
        SetText(ui.lCardSerialNumber,
                QString::fromStdString(BytesToString(serial->GetContent(), Encoding::Hex)));
        const auto version = card->GetObject<AppletVersion>("", kCacheThenCard);
        SetText(ui.lCardVersion, QString::fromStdString(version->GetVersion().ToString()));
        const QString uid = QString::fromStdString(card->GetUid());
        SetText(ui.lCardUUID, uid.isEmpty() ? tr("N/A") : uid.toUpper());

        // At status 1 the PINs, serial number, version and UID have been shown, but card
        // information, identity and certificates are not read.
        if (appletStatus == 1) return quietEnd();

        const auto info = card->GetObject<FileCardInfo>("", kCacheThenCard);
        const auto textOrNotAvailable = [](const std::string& text) {
            return text.empty() ? tr("N/A") : QString::fromStdString(text);
        };
        // An empty date is caught before DisplayDate, so it is shown as "N/A" like the other
        // missing fields of the card information.
        const auto dateOrNotAvailable = [this](const std::string& text) {
            return text.empty() ? tr("N/A") : DisplayDate(text);
        };
        SetText(ui.lCardNumber, textOrNotAvailable(info->GetCardNumber()));
        SetText(ui.lIssueDate, dateOrNotAvailable(info->GetIssueDate()));
        SetText(ui.lExpirationDate, dateOrNotAvailable(info->GetExpirationDate()));
        SetText(ui.lIssuer, textOrNotAvailable(info->GetIssuer()));
        SetText(ui.lIssuingState, textOrNotAvailable(info->GetIssuingState()));

        const auto identity = card->GetObject<FileIdentity>("", kCacheThenCard);
        const auto text = [](const std::string& value) { return QString::fromStdString(value); };
        SetText(ui.leFirstName, text(identity->GetFirstName()));
        SetText(ui.leLastName, text(identity->GetLastName()));
        SetText(ui.leBirthDate, DisplayDate(identity->GetBirthDate()));
        SetText(ui.leGender, text(identity->GetGender()));
        SetText(ui.leBirthPlace, text(identity->GetBirthPlace()));
        SetText(ui.leOib, text(identity->GetOib()));
        SetText(ui.leResidence, text(identity->GetResidence()));
        SetText(ui.leNationality, text(identity->GetNationality()));
        SetText(ui.leEmployer, text(identity->GetEmployer()));
        SetText(ui.leDepartment, text(identity->GetDepartment()));
        SetText(ui.leFunction, text(identity->GetFunction()));
        SetText(ui.leReferenceNumber, text(identity->GetReferenceNumber()));
        SetText(ui.leAdditional, text(identity->GetAdditional()));

        // The first two slots are loaded with import off, so their Browse and Delete buttons are
        // not enabled here; the third follows isAddCertImportEnabled, which LoadData sets to
        // false. The three results say which slots hold a certificate.
        const bool a = LoadCertificate(card, QStringLiteral("C000C001"), QStringLiteral("AuthCert"), false);
        const bool b = LoadCertificate(card, QStringLiteral("C000C002"), QStringLiteral("SignCert"), false);
        const bool c = LoadCertificate(card, QStringLiteral("C000C003"), QStringLiteral("AddCert"),
                                       isAddCertImportEnabled);

        // With no certificate at all, the activation, PIN change and unlock actions are disabled
        // and the three PIN flags cleared.
        if (!a && !b && !c) {
            for (QAction* action :
                 {ui.actionActivateCard, ui.actionChangePin, ui.actionChangeIdentPin, ui.actionChangeSignPin,
                  ui.actionChangePuk, ui.actionUnlockIdentPin, ui.actionUnlockSignPin})
                SetBool(action, "setEnabled", false);
            for (QObject* box : {ui.cbAuthPinEnabled, ui.cbSignPinEnabled, ui.cbPukEnabled})
                SetBool(box, "setChecked", false);
            hasAuthPin = hasSignPin = hasPuk = false;
        } else {
            // The first certificate stands for both the authentication PIN and the PUK, the second
            // for the signature PIN. With a false and b true, the first two boxes are cleared and
            // the third is set. The flags are only cleared here, not set, and c does no more than
            // keep the card out of the branch above.
            SetBool(ui.cbAuthPinEnabled, "setChecked", a);
            SetBool(ui.cbPukEnabled, "setChecked", a);
            if (!a) hasAuthPin = hasPuk = false;
            SetBool(ui.cbSignPinEnabled, "setChecked", b);
            if (!b) hasSignPin = false;
        }

        // Repeated because the certificate results may have changed the PIN flags since the first
        // call.
        RefreshStatus(card, true);
        // Loads that end early at status 0 or 1 do not get this far and leave the flag false.
        isDataLoaded = true;

        // Both bounds are included: 3, 4 and 5 are reported, 2 and 6 are not.
        if (appletStatus >= 3 && appletStatus <= 5) ReportCardStatus(card);

        // The picture is fetched only when its frame is part of the current view, which spares the
        // card a read whose result would not be seen.
        if (!ui.framePicture->isHidden()) {
            const auto picture = card->GetObject<FilePicture>("", kCacheThenCard);
            if (picture && !picture->GetPicture().empty()) {
                const std::vector<std::uint8_t> bytes = picture->GetPicture();
                SetPixmap(ui.lPicture, ToQImage(bytes));
                // The size is that of the stored image data, not of the decoded picture: 2560
                // bytes gives 2.5 before formatting. The cast keeps the division from being done
                // in whole numbers.
                SetText(ui.lPictureSize,
                        QString::fromStdString(FormatDouble(static_cast<double>(bytes.size()) / 1024.0, 2)) +
                            QStringLiteral(" KB"));
            } else {
                SetPixmap(ui.lPicture, QStringLiteral(":/CardConfigurator/Images/Delete_32.png"));
                SetText(ui.lPictureSize, QStringLiteral("0 KB"));
            }
        }

        // The mutex, the channel and the transaction are all released before TaskFinished, so that
        // a slot which starts the next task does not have to wait for this one.
        lock.unlock();
        postLoadingCleared();
        scope.reset();
        transaction.reset();
        emit TaskFinished(false, QString(), QString());
    } catch (const std::exception& e) {
        // The scope gave the transaction and the channel back as the failure left the block.
        if (lock.owns_lock()) lock.unlock();
        // The cast tells a removed card from other failures. Taking the card out during a load is
        // ordinary use and ends without a message; anything else, including standard exceptions
        // that carry no card code, asks the user to reinsert the card.
        const auto* terminal = dynamic_cast<const TerminalException*>(&e);
        if (terminal != nullptr &&
            terminal->GetCode() == static_cast<int>(TerminalError::CardHasBeenRemoved)) {
            postLoadingCleared();
            emit TaskFinished(false, QString(), QString());
        } else {
            emit TaskFinished(
                true,
                tr("Error loading data.") + QStringLiteral(" ") + tr("Please reinsert the card into reader."),
                QString());
            postLoadingCleared();
        }
    }
}
