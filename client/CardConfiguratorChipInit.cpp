// Chip initialisation and applet loading: the "Initialize Card" action asks for the CAP directory, then a
// pool worker reads the four CAP files (a missing or damaged one is named before the card is touched), runs
// the chip phase (root applet, boot, card-manager keys, historical bytes, protection), reconnects and runs
// the applet phase (what an earlier failed run left deleted, the four packages loaded, the IAS-ECC applet
// installed, the final STORE DATA), reconnects again and has the view reload the card.
#include <openssl/crypto.h>

#include <QDir>
#include <QMetaObject>
#include <QtConcurrentRun>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "CardConfigurator.h"
#include "QInitDialog.h"
#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/CacheFlags.h"
#include "terminal/card/ChipCommands.h"
#include "terminal/card/DeviceKeys.h"
#include "terminal/card/Scopes.h"

using Orv::Middleware::Terminal::CacheFlags;
using Orv::Middleware::Terminal::Card;
using Orv::Middleware::Terminal::CardManager;
using Orv::Middleware::Terminal::SecureChannelType;
using Orv::Middleware::Terminal::TerminalError;
using Orv::Middleware::Terminal::TerminalException;
using Orv::Middleware::Terminal::TransactionScope;

namespace {

// The section of the protected key file that holds the chip's deployment secrets: the root applet's transport
// key and the key written as each of the three card-manager keys (16 bytes each, 32 hex digits).
constexpr char ChipSecretsSection[] = "ChipInitialization";
constexpr char TransportKeyName[] = "TransportKey";
constexpr char CardManagerKeyName[] = "CardManagerKey";

// The ATR historical bytes (count byte first) written for the cold and the warm ATR.
constexpr char HistoricalBytes[] = "0F0031B9640444ECC173940180829000";

struct Package {
    const char* fileName;
    const char* aid;
};
constexpr std::array<Package, 4> Packages = {{
    {"sdosystem.cap", "6861736373646F73797374656D"},
    {"filesystem.cap", "6861736366696C6573797374656D"},
    {"util.cap", "686173637574696C"},
    {"iasecc.cap", "686173696173656363"},
}};
constexpr char IasEccAppletAid[] = "A0000005016961736563632E617070";

// A secret of the key file as the hexadecimal text the card manager takes; wiped when it goes.
class SecretHex {
public:
    explicit SecretHex(const char* name)
        : text_(Orv::Middleware::Terminal::BytesToString(
              Orv::Middleware::Terminal::LoadDeploymentSecret(ChipSecretsSection, name).Get(),
              Orv::Middleware::Terminal::Encoding::Hex)) {}
    ~SecretHex() { OPENSSL_cleanse(text_.data(), text_.size()); }
    SecretHex(const SecretHex&) = delete;
    SecretHex& operator=(const SecretHex&) = delete;
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

}  // namespace

void CardConfigurator::InitializeCard() {
    emit TaskStarting(tr("Initializing card..."));
    initDialog->setEnabled(true);
    if (initDialog->exec() != QDialog::Accepted) {
        emit TaskFinished(false, QString(), QString());
        return;
    }
    // Read here, on the GUI thread; the worker only takes the copy.
    initAppletDirectory = initDialog->AppletDirectory();
    (void)QtConcurrent::run([this, card = currentCard] { InitializeCardWorker(card); });
}

void CardConfigurator::InitializeCardWorker(std::shared_ptr<Card> card) {
    const std::shared_ptr<Card> handed = card;
    std::lock_guard<std::recursive_mutex> lock(windowMutex);
    const QDir directory(initAppletDirectory);
    // Every CAP file is read before the card is touched: one that is missing or cannot be loaded is named,
    // and the chip stays as it was. Whatever the reading raises ends the task with a message, so that the
    // window is enabled again.
    for (const Package& package : Packages) {
        const QString path = directory.filePath(QString::fromLatin1(package.fileName));
        QString problem;
        try {
            (void)Orv::Middleware::Terminal::ReadCapFile(path.toStdString());
            continue;
        } catch (const TerminalException& e) {
            problem = e.Is(TerminalError::OpenFileFailed)
                          ? tr("The applet folder has no readable file %1.")
                          : tr("The file %1 of the applet folder is not a CAP file that can be loaded.");
        } catch (...) {
            problem = tr("The file %1 of the applet folder is not a CAP file that can be loaded.");
        }
        emit TaskFinished(true,
                          "<p>" + tr("Card initialization failed.") + "</p><p>" +
                              problem.arg(QDir::toNativeSeparators(path).toHtmlEscaped()) + " " +
                              tr("Choose the folder that holds the four CAP files of the applet and "
                                 "initialize the card again.") +
                              "</p>",
                          QString());
        return;
    }
    try {
        if (!card) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        const SecretHex transportKey(TransportKeyName);
        const SecretHex cardManagerKey(CardManagerKeyName);
        const std::string readerName = card->GetReaderName();
        const auto takeCardAgain = [&] {
            card->Reconnect();
            const auto reader = cardContext.GetReader(readerName);
            if (!reader) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
            card = reader->GetCard();
        };

        // The chip phase, inside one transaction.
        {
            TransactionScope transaction(card);
            const auto manager =
                card->GetObject<CardManager>("", CacheFlags::FromCache | CacheFlags::FromCard);
            manager->InitializeChip(transportKey.Text(), cardManagerKey.Text(), cardManagerKey.Text(),
                                    cardManagerKey.Text(), HistoricalBytes, HistoricalBytes, "", "", false);
        }
        takeCardAgain();

        // The applet phase. The card manager speaks no secure channel that a card class could open (the
        // classes' channels authenticate against the applet's own keys, which are not there yet), so the
        // GlobalPlatform commands go without one.
        {
            TransactionScope transaction(card);
            card->SetSecureChannel(SecureChannelType::None);
            const auto manager =
                card->GetObject<CardManager>("", CacheFlags::FromCache | CacheFlags::FromCard);
            // A run that failed after the chip was protected may have left packages or the applet instance
            // on the card manager, which would refuse to load them again: clear them first.
            std::vector<std::string> packageAids;
            for (const Package& package : Packages) packageAids.emplace_back(package.aid);
            Orv::Middleware::Terminal::DeleteLoadedApplet(*card, IasEccAppletAid, packageAids);
            for (const Package& package : Packages) {
                Orv::Middleware::Terminal::LoadAppletPackage(
                    *card, directory.filePath(QString::fromLatin1(package.fileName)).toStdString(),
                    package.aid);
            }
            manager->InstallAndMakeSelectable(Packages.back().aid, IasEccAppletAid, IasEccAppletAid);
            Orv::Middleware::Terminal::SendFinalStoreData(*card);
        }
        card->SetSecureChannel(SecureChannelType::None);
        takeCardAgain();

        // The window takes the card as it is now, then loads it.
        TakeCardBack(handed, card);
        QMetaObject::invokeMethod(this, "LoadData", Qt::QueuedConnection,
                                  Q_ARG(QString, QString::fromStdString(readerName)));
        emit TaskFinished(false, QString(), tr("The card has been successfully initialized."));
    } catch (...) {
        // A chip that restarted before the failure is the window's card from now on.
        if (card && card != handed) TakeCardBack(handed, card);
        // The card's own text is not shown; the view keeps the card as it was.
        emit TaskFinished(
            true,
            "<p>" + tr("Card initialization failed.") + "</p><p>" +
                tr("Please try the action again.\nIf the error persist please contact your System "
                   "Administrator.") +
                "</p>",
            QString());
        try {
            if (card) card->SetSecureChannel(SecureChannelType::None);
        } catch (...) {
            // The card is gone or refuses; the transaction already ended with its scope.
        }
    }
}
