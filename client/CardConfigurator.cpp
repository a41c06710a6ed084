// The main window's construction: members, form, indicator and information box, dialogs, language, wiring.
#include "CardConfigurator.h"

#include <QActionGroup>
#include <QIcon>
#include <QLocale>
#include <QStatusBar>

#include "QBusyIndicator.h"
#include "QInfoBox.h"
#include "terminal/FileSystem.h"
#include "terminal/card/AtrRegistry.h"

using namespace Orv::Middleware::Terminal;

namespace {

// The card model builds the card-class object of every card the window's readers hand out.
void InstallCardProfileFactory() {
    // The factory is set on the CardReader class, not on one reader, so it serves all of them. The
    // card class is picked by AtrRegistry from the ATR.
    WinSCard::CardReader::SetCardProfileFactory([](const std::string& readerName, const std::string& atr,
                                                   const std::shared_ptr<ICommandHandler>& connection,
                                                   bool cachingEnabled) {
        return AtrRegistry::Instance().CreateCard(readerName, atr, connection, cachingEnabled);
    });
}

bool InstallFactoryOnce() {
    // A local static is initialised once, even with several windows or threads, so the factory is
    // not set again. The bool exists to give the static something to hold.
    static const bool installed = [] {
        InstallCardProfileFactory();
        return true;
    }();
    return installed;
}

}  // namespace

// The comma expression in the cardContext initialiser runs InitClientResources and
// InstallFactoryOnce before the context is constructed, so that a reader it brings up already
// finds the card factory in place. Its value is the final true, which becomes the context's first
// argument.
CardConfigurator::CardConfigurator(QWidget* parent)
    : QMainWindow(parent, Qt::WindowFlags()),
      cardContext((InitClientResources(), InstallFactoryOnce(), true), true),
      readerGroup(new QActionGroup(this)) {
    // The members of the task protocol and the service settings.
    serviceBaseUrl = QStringLiteral("https://activation.vestrima.example/vestrimaCard");
    // A version that cannot be read leaves the text empty instead of stopping the window from
    // opening.
    try {
        installedVersion = GetFileVersion(GetModuleDirectory() + "Client");
    } catch (const std::exception&) {
        installedVersion.clear();
    }
    activationData.Clear();

    // Creates the widgets and actions behind `ui`; the steps below that use them have to stay
    // after this call.
    ui.setupUi(this);

    QIcon icon;
    // The ":/" path is read from the resource tree registered in the initialiser list; without
    // that registration Qt would show no icon and raise no error.
    icon.addFile(QStringLiteral(":/CardConfigurator/Images/vestrima32.png"), QSize(32, 32), QIcon::Normal,
                 QIcon::Off);
    setWindowIcon(icon);

    GetMachineId();

    currentCard.reset();
    translator = nullptr;
    appletStatus = 0;

    busyIndicator = new QBusyIndicator(this);
    ui.statusBar->addWidget(busyIndicator, 0);
    ui.statusBar->setStyleSheet(QStringLiteral("QStatusBar::item { border: none; };"));

    infoBox = new QInfoBox(this);
    // Placed at row 0, column 0, spanning three rows and one column. The empty alignment lets the
    // box fill that whole area.
    ui.gridRoot->addWidget(infoBox, 0, 0, 3, 1, Qt::Alignment());

    CreateDialogs();

    // The window lives on the GUI thread, so with the default connection type a signal emitted by
    // a worker is queued and its slot runs on the GUI thread, where widgets may be touched. The
    // text signatures are matched at run time, so they must change together with the declarations.
    connect(this, SIGNAL(TaskStarting(QString)), this, SLOT(OnTaskStarting(QString)));
    connect(this, SIGNAL(TaskFinished(bool, QString, QString)), this,
            SLOT(OnTaskFinished(bool, QString, QString)));

    // No card is known yet, so the Card menu starts with its entries disabled and hidden;
    // ShowAppletStatus brings back those that a card's status allows.
    for (QAction* action : ui.menuCard->actions()) {
        if (action->isSeparator()) continue;
        action->setEnabled(false);
        action->setVisible(false);
    }

    auto* languageGroup = new QActionGroup(this);
    languageGroup->setExclusive(true);
    languageGroup->addAction(ui.actionEnglish);
    languageGroup->addAction(ui.actionCroatian);
    connect(ui.actionEnglish, &QAction::triggered, this, [this] { SetLanguage(QStringLiteral("en")); });
    connect(ui.actionCroatian, &QAction::triggered, this, [this] { SetLanguage(QStringLiteral("hr")); });

    const QString localeName = QLocale::system().name();
    const int underscore = localeName.indexOf(QLatin1Char('_'));
    // Only the language part is passed on: "hr_HR" has its underscore at 2 and gives "hr", while a
    // name without one, such as "C", is passed whole.
    SetLanguage(underscore < 0 ? localeName : localeName.left(underscore));

    SendCheckVersionRequest();

    // Wired after the setup above, so text changes made until now do not reach the identity edit
    // handlers.
    ConnectWiring();

    // Makes the reader actions in this group behave like radio buttons, with at most one checked.
    readerGroup->setExclusive(true);
}

// Nothing is deleted by hand: the indicator, the information box and the action groups have this
// window as parent, and Qt deletes them with it.
CardConfigurator::~CardConfigurator() = default;

void CardConfigurator::ConnectWiring() {
    // The identity line edits, each to its edit handler.
    connect(ui.leFirstName, &QLineEdit::textChanged, this, &CardConfigurator::OnFirstNameChanged);
    // textChanged also fires when code sets the text, not just when the user types, so these
    // handlers run while a card's data is being filled in too.
    connect(ui.leLastName, &QLineEdit::textChanged, this, &CardConfigurator::OnLastNameChanged);
    connect(ui.leBirthDate, &QLineEdit::textChanged, this, &CardConfigurator::OnBirthDateChanged);
    connect(ui.leGender, &QLineEdit::textChanged, this, &CardConfigurator::OnGenderChanged);
    connect(ui.leBirthPlace, &QLineEdit::textChanged, this, &CardConfigurator::OnBirthPlaceChanged);
    connect(ui.leOib, &QLineEdit::textChanged, this, &CardConfigurator::OnOibChanged);
    connect(ui.leEmployer, &QLineEdit::textChanged, this, &CardConfigurator::OnEmployerChanged);
    connect(ui.leDepartment, &QLineEdit::textChanged, this, &CardConfigurator::OnDepartmentChanged);
    connect(ui.leFunction, &QLineEdit::textChanged, this, &CardConfigurator::OnFunctionChanged);
    connect(ui.leReferenceNumber, &QLineEdit::textChanged, this, &CardConfigurator::OnReferenceNumberChanged);
    connect(ui.leAdditional, &QLineEdit::textChanged, this, &CardConfigurator::OnAdditionalChanged);

    // The actions.
    connect(ui.actionExit, &QAction::triggered, this, &QWidget::close);
    connect(ui.actionAppInfo, &QAction::triggered, this, [this] { GetAppInfo(); });
    connect(ui.actionInitializeCard, &QAction::triggered, this, [this] { InitializeCard(); });
    connect(ui.actionImportData, &QAction::triggered, this, [this] { ImportData(); });
    connect(ui.actionPersonalizeCard, &QAction::triggered, this, [this] { PersonalizeCard(); });
    connect(ui.actionActivateCard, &QAction::triggered, this, [this] { StartActivationProcess(); });
    // The PIN entries differ only in the identifier passed: "02" for the authentication PIN, "01"
    // for the signature PIN, "03" for the administration PIN and "05" for the PUK.
    connect(ui.actionChangePin, &QAction::triggered, this, [this] { ChangePin(QStringLiteral("02")); });
    connect(ui.actionChangeIdentPin, &QAction::triggered, this, [this] { ChangePin(QStringLiteral("02")); });
    connect(ui.actionChangeSignPin, &QAction::triggered, this, [this] { ChangePin(QStringLiteral("01")); });
    connect(ui.actionChangeAdminPin, &QAction::triggered, this, [this] { ChangePin(QStringLiteral("03")); });
    connect(ui.actionChangePuk, &QAction::triggered, this, [this] { ChangePin(QStringLiteral("05")); });
    // The first identifier is the PIN to unblock, the second the PUK that authorises it, the same
    // "05" that actionChangePuk changes.
    connect(ui.actionUnlockIdentPin, &QAction::triggered, this,
            [this] { UnlockPin(QStringLiteral("02"), QStringLiteral("05")); });
    connect(ui.actionUnlockSignPin, &QAction::triggered, this,
            [this] { UnlockPin(QStringLiteral("01"), QStringLiteral("05")); });
    connect(ui.actionLockCard, &QAction::triggered, this, [this] { LockCard(); });
    connect(ui.actionUnlockCard, &QAction::triggered, this, [this] { UnlockCard(); });
    connect(ui.actionImportCertificates, &QAction::triggered, this, [this] { ReloadCertificates(); });

    // The certificate buttons.
    const struct {
        QPushButton* browse;
        QPushButton* remove;
        QPushButton* preview;
        // Identifier of the certificate file on the card; the first two are the files that a
        // renewal writes in CardActionWork.cpp.
        const char* id;
        // QT_TR_NOOP only marks the text for translation. The handlers call tr when clicked, so
        // the title follows a language switched after the window was built.
        const char* title;
    } certificates[] = {
        {ui.bAuthCertBrowse, ui.bAuthCertDelete, ui.bAuthCertPreview, "C000C001",
         QT_TR_NOOP("Authentication Certificate")},
        {ui.bSignCertBrowse, ui.bSignCertDelete, ui.bSignCertPreview, "C000C002",
         QT_TR_NOOP("Signature Certificate")},
        {ui.bAddCertBrowse, ui.bAddCertDelete, ui.bAddCertPreview, "C000C003",
         QT_TR_NOOP("Additional Certificate")},
    };
    for (const auto& c : certificates) {
        // The handlers outlive this function, so they capture `id` and `title` by value rather
        // than the table row. Copying the `title` pointer is enough because it points to a string
        // literal.
        const QString id = QString::fromLatin1(c.id);
        const char* title = c.title;
        connect(c.browse, &QPushButton::clicked, this,
                [this, id, title] { ImportCertificate(id, tr(title)); });
        connect(c.remove, &QPushButton::clicked, this,
                [this, id, title] { DeleteCertificate(id, tr(title)); });
        connect(c.preview, &QPushButton::clicked, this,
                [this, id, title] { PreviewCertificate(id, tr(title)); });
    }
}
