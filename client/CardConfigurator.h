// The main window of Client: owns the form, the PC/SC context with reader monitoring, the current card, the
// window lock, the busy indicator and the information box. Every card operation is a slot of this class; long
// ones run as QtConcurrent workers that report back only through TaskStarting/TaskFinished and queued calls
// by method name.
//
// The implementation is split by concern:
//   CardConfigurator.cpp                     construction and wiring
//   CardConfiguratorTasks.cpp                task protocol, message boxes, language, secure channel helpers
//   CardConfiguratorReaders.cpp              reader and card events, the Reader menu
//   CardConfiguratorLoading.cpp              LoadData and its worker
//   CardConfiguratorView.cpp                 identity and picture view, conversions
//   CardConfiguratorStatus.cpp               applet status view and PIN view
//   CardConfiguratorCertificates.cpp         certificate view
//   CardConfiguratorProfile.cpp              per-card-class profiles
//   CardConfiguratorPinOperations.cpp        PIN change and unblock, card unlock and lock
//   CardConfiguratorActivation.cpp           online activation and version check
//   CardConfiguratorCardActions.cpp          card actions of the card-management service
//   CardConfiguratorCertificateOperations.cpp  certificate import, deletion and copy
//   CardConfiguratorChipInit.cpp             chip initialisation and applet loading
//   CardConfiguratorPersonalization.cpp      job data import, personalization
//   CardConfiguratorPersonalizeWorker.cpp    the personalization worker
#pragma once

#include <QAction>
#include <QActionGroup>
#include <QDate>
#include <QHash>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTranslator>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ActivationData.h"
#include "terminal/card/Card.h"
#include "terminal/card/Scopes.h"
#include "terminal/winscard/CardContext.h"
#include "ui_CardConfigurator.h"

class QBusyIndicator;
class QInfoBox;
class QPersoDialog;
class QInitDialog;
class QNetworkReply;
class QCloseEvent;
class QShowEvent;
class QMessageBox;

namespace EIDWebService {
class cardActionRequest;
}

class CardConfigurator : public QMainWindow {
    Q_OBJECT

public:
    explicit CardConfigurator(QWidget* parent = nullptr);
    ~CardConfigurator() override;

    // Text conversions of the card view; usable from any thread.
    static std::string FormatDouble(double value, int precision);

signals:
    void TaskStarting(QString message);
    void TaskFinished(bool hasError, QString errorMessage, QString additionalInfo);

public slots:
    // Reader and card events (queued from the reader refresh thread) and the reader selection.
    void OnCardInserted(QString readerName);
    void OnCardRemoved(QString readerName);
    void OnReaderInserted(QString readerName);
    void OnReaderRemoved(QString readerName);
    void OnReaderSelected(bool isSelected);
    void SelectReader();

    void SetBusy(bool isBusy, QString busyMessage = QString());
    void SetInfo(bool isInfo, QString infoMessage = QString());
    void ShowError(QString errorMessage);
    void OnTaskStarting(QString message);
    void OnTaskFinished(bool hasError, QString errorMessage, QString additionalInfo);

    // Begin the PC/SC transaction and open the type-4 channel; a channel that does not open raises -1 "Unable
    // to open secure channel." (a removed card keeps -13) and leaves the transaction held for
    // CloseSecureChannel, which drops the channel and ends the transaction. Nothing for an empty card. Called
    // as plain functions from workers too; they take no window lock and touch no widget.
    static void OpenSecureChannel(std::shared_ptr<Orv::Middleware::Terminal::Card> card);
    static void CloseSecureChannel(std::shared_ptr<Orv::Middleware::Terminal::Card> card);

    void RefreshStatus(std::shared_ptr<Orv::Middleware::Terminal::Card> card, bool checkCard = true);
    void SetBold(QAction* action, bool isBold);
    void ClearLayout(bool clearBasicCardData);
    void PopulateToolbar();
    void closeEvent(QCloseEvent* event) override;
    void SetLanguage(QString language);
    void SetProfile(QString profile);
    void LoadData(QString readerName);
    void LoadPin(QString id, QString descriptor);
    void GetAppInfo();
    bool LoadCertificate(QString id, QString descriptor, bool importEnabled);
    void PreviewCertificate(QString id, QString descriptor);

    void InitializeCard();
    void ImportData();
    void PersonalizeCard();
    void SendCheckVersionRequest();
    void CheckVersionReply(QNetworkReply* reply);
    void StartActivationProcess();
    void ActivateCard(bool standalone = true, std::string initialPin = std::string());
    void SendFinishCardRequest(bool transaction = false);
    // The card-status report after a load: the card is read on the loading worker, which holds the window's
    // card lock, and the report goes out from the window's thread.
    void ReportCardStatus(const std::shared_ptr<Orv::Middleware::Terminal::Card>& card);
    void ChangePin(QString id);
    void UnlockPin(QString id, QString pukId);
    void UnlockCard();
    void LockCard();
    bool ExecuteCardActions(QString cardName, QString cardNumber);
    // The card actions for the given card (the status refresh's), on the thread that refreshes.
    bool ExecuteCardActions(const std::shared_ptr<Orv::Middleware::Terminal::Card>& card, QString cardName,
                            QString cardNumber);
    void ShowInformation(QString message);
    void ImportCertificate(QString id, QString descriptor);
    void DeleteCertificate(QString id, QString descriptor);
    void ReloadCertificates();

    QPixmap ToQPixmap(std::vector<std::uint8_t> data);
    QDate ToQDate(std::string data);
    std::string FromQDate(QString value);

    // A question about the current card: ConfirmAbout with currentCard.
    bool Confirm(QString title, QString content);

protected:
    void showEvent(QShowEvent* event) override;

public:
    // The form, the card context and the card state. Public so that the dialogs and workers of the card
    // operations and the tests reach them the way the window's own code does.
    Ui::CardConfiguratorClass ui;
    Orv::Middleware::Terminal::WinSCard::CardContext cardContext;
    // The card of the selected reader. Only the window's thread reads or writes it: every worker is handed
    // the card it works on when it starts, and a worker that takes the card anew from its reader hands the
    // new card back through TakeCardBack.
    std::shared_ptr<Orv::Middleware::Terminal::Card> currentCard;
    QHash<QString, QAction*> readerActions;
    QActionGroup* readerGroup = nullptr;
    QBusyIndicator* busyIndicator = nullptr;
    QInfoBox* infoBox = nullptr;
    QPersoDialog* persoDialog = nullptr;
    QInitDialog* initDialog = nullptr;
    std::atomic<bool> isLoading{false};
    QTranslator* translator = nullptr;
    int appletStatus = 0;
    bool hasAuthPin = false;
    bool hasSignPin = false;
    bool hasPuk = false;
    bool isAddCertImportEnabled = false;
    std::recursive_mutex windowMutex;
    bool isDataLoaded = false;
    QString languageCode = QStringLiteral("en");
    ActivationData activationData;
    QString serviceBaseUrl;
    QString machineId;
    QString platformName = QStringLiteral("windows");
    std::string installedVersion;
    QString productCode = QStringLiteral("vestrimaMiddleware");

    // Seams of the card-management and activation services for the card view: when set, the card-actions
    // step of RefreshStatus and the card-status report after a load go here (tests observe them; the
    // service Parts may use them to plug in).
    std::function<bool(const QString& cardName, const QString& cardNumber)> cardActionsHandler;
    std::function<void(bool transaction)> finishCardRequestHandler;

    // The reset-PIN letter of an unlocked PEV or TOV card, printed on the default printer; run on the thread
    // of the card actions. When resetPinLetterFile is set, the letter goes to that PDF file instead (tests).
    void PrintResetPinLetter(const EIDWebService::cardActionRequest* request, std::string actionId,
                             const std::string& newPin);
    QString resetPinLetterFile;
    // Whether the letter has somewhere to go: the PDF file above or a default printer.
    bool CanPrintResetPinLetter() const;

    // The window's card work on a card: OpenSecureChannel when made, CloseSecureChannel on every way out. A
    // channel that does not open ends the transaction before the failure leaves the constructor; an empty
    // card raises -13. Usable from any thread; takes no window lock and touches no widget.
    class DeviceChannelScope {
    public:
        explicit DeviceChannelScope(std::shared_ptr<Orv::Middleware::Terminal::Card> card);
        DeviceChannelScope(const DeviceChannelScope&) = delete;
        DeviceChannelScope& operator=(const DeviceChannelScope&) = delete;
        ~DeviceChannelScope();

    private:
        std::shared_ptr<Orv::Middleware::Terminal::Card> card_;
    };

    // Asks a Yes/No question about `card` (the current card when asked). The question closes, answered No,
    // when that card leaves the window (taken out, or its reader gone); true only for Yes while the same
    // card, the same insertion, is still the window's card and in its reader, so that the action asked about
    // applies to that card or to none.
    bool ConfirmAbout(const std::shared_ptr<Orv::Middleware::Terminal::Card>& card, QString title,
                      QString content);

    // The status view of appletStatus as it stands, without reading the card again (the remaining tries of an
    // activated card's PINs apart): the status text and icon and the Card-menu entries the status allows,
    // which RefreshStatus disabled first. A status above 5 shows nothing and raises -1.
    void ShowAppletStatus(const std::shared_ptr<Orv::Middleware::Terminal::Card>& card);

    // The worker of LoadData; runs on a pool thread with the card LoadData handed it.
    void LoadDataWorker(std::shared_ptr<Orv::Middleware::Terminal::Card> card);
    // LoadPin and LoadCertificate on a given card: what the loading worker calls with its card.
    void LoadPin(const std::shared_ptr<Orv::Middleware::Terminal::Card>& card, QString id,
                 QString descriptor);
    bool LoadCertificate(const std::shared_ptr<Orv::Middleware::Terminal::Card>& card, QString id,
                         QString descriptor, bool importEnabled);

    // ToQPixmap without the pixmap: picture bytes to the scaled image, or the missing-picture mark after
    // reporting the error. Usable on worker threads, where pixmaps must not be made.
    QImage ToQImage(const std::vector<std::uint8_t>& picture);
    // A card date ("yyyy-MM-dd") in the default locale's short date format; empty when it is not a date.
    QString DisplayDate(const std::string& text);

    // Identity edit handlers of the user-data line edits.
    void OnFirstNameChanged(const QString& text);
    void OnLastNameChanged(const QString& text);
    void OnBirthDateChanged(const QString& text);
    void OnGenderChanged(const QString& text);
    void OnBirthPlaceChanged(const QString& text);
    void OnOibChanged(const QString& text);
    void OnEmployerChanged(const QString& text);
    void OnDepartmentChanged(const QString& text);
    void OnFunctionChanged(const QString& text);
    void OnReferenceNumberChanged(const QString& text);
    void OnAdditionalChanged(const QString& text);

    // Reads or creates the machine identifier "mid" into machineId.
    void GetMachineId();

    // Online activation: the web page of the mobile identity service offered after an eID card was activated,
    // and the handlers of the service's replies (connected to each request's manager; not slots).
    QString tessenPageUrl;
    void OnCheckCardReply(QNetworkReply* reply);
    void OnStartCardReply(QNetworkReply* reply);
    void OnExecCardReply(QNetworkReply* reply);

    // Creates the dialogs the window keeps for its whole life (job-data import, chip initialisation).
    void CreateDialogs();

    // The card lock's worker; runs on a pool thread and reports only through the task signals.
    void LockCardWorker(std::shared_ptr<Orv::Middleware::Terminal::Card> card);

    // The certificate import's and deletion's workers; run on pool threads and report only through the task
    // signals and the by-name reload of the card view.
    void ImportCertificateWorker(std::shared_ptr<Orv::Middleware::Terminal::Card> card,
                                 std::string identifier, std::string path, std::string password);
    void DeleteCertificateWorker(std::shared_ptr<Orv::Middleware::Terminal::Card> card,
                                 std::string identifier);

    // The personalization worker; runs on a pool thread and reports only through the task signals.
    void PersonalizeCardWorker(std::shared_ptr<Orv::Middleware::Terminal::Card> card);

    // Chip initialisation's worker (pool thread) and the applet directory it loads from, taken from
    // QInitDialog on the GUI thread before the worker starts.
    void InitializeCardWorker(std::shared_ptr<Orv::Middleware::Terminal::Card> card);

    // Queues the card a worker took anew from the reader (after a reconnect) to the window's thread, where it
    // replaces the current card if that is still the card the worker was handed.
    void TakeCardBack(std::shared_ptr<Orv::Middleware::Terminal::Card> handed,
                      std::shared_ptr<Orv::Middleware::Terminal::Card> taken);
    QString initAppletDirectory;

private:
    // Posting handlers of the refresh thread: each only queues the matching slot by name.
    void PostReaderInserted(const std::string& readerName);
    void PostReaderRemoved(const std::string& readerName);
    void PostCardInserted(const std::string& readerName);
    void PostCardRemoved(const std::string& readerName);
    void OnCardDataChanged(const std::string& typeName, const std::string& property);

    // OpenSecureChannel's steps; `transactionBegun` tells a failing caller whether there is a transaction to
    // end.
    static void OpenSecureChannel(const std::shared_ptr<Orv::Middleware::Terminal::Card>& card,
                                  bool& transactionBegun);

    void ConnectWiring();
    void CloseChildDialogs();
    // Closes the open questions whose card is no longer the window's card.
    void CloseQuestionsOfCardsGone();
    // SelectReader's steps.
    void SelectReaderSteps();

    // The questions open (nested, at most a few), each with the card it asks about.
    struct OpenQuestion {
        QPointer<QMessageBox> box;
        std::shared_ptr<Orv::Middleware::Terminal::Card> card;
    };
    std::vector<OpenQuestion> openQuestions;
    bool IsBusy() const;
};

// Makes sure the resource tree ":/CardConfigurator/" is registered (it lives in a static library).
void InitClientResources();
