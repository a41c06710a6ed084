// The card actions held by the card-management service for a card: certificate renewal and card unlock, each
// confirmed to the service, and the reset-PIN letter of an unlocked PEV or TOV card.
#include <QPrinter>
#include <QPrinterInfo>
#include <chrono>

#include "CardConfigurator.h"
#include "client/CardActionWork.h"
#include "client/PinOperations.h"
#include "client/ResetPinLetter.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/SecurityDataObject.h"
#include "webservice/CasServiceConfiguration.h"
#include "webservice/SecureChannelWS.h"

using namespace Orv::Middleware;
using namespace Orv::Middleware::Client;
using Terminal::Card;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

// Both sources are allowed, so an object missing from one of them can still come from the other.
constexpr Terminal::CacheFlags CacheThenCard =
    Terminal::CacheFlags::FromCache | Terminal::CacheFlags::FromCard;

// A service that keeps handing out actions cannot hold the card for ever: a run ends after this many.
constexpr int MaximumActionsPerRun = 32;

Terminal::Logger* Log() {
    static Terminal::Logger* log = Terminal::LogManager::Instance().GetLogger("CardConfigurator");
    return log;
}

// One row for each supported card type: name is compared with the cardName given to
// ExecuteCardActions, nlService picks the service configuration, and busyText is the untranslated
// source text.
struct CardActionClass {
    const char* name;
    bool nlService;
    const char* busyText;
};

// QT_TRANSLATE_NOOP only marks the text for the translation tools. The lookup happens through tr()
// in ExecuteCardActions, so the context here must stay CardConfigurator. A card type without a row
// gets no service actions.
const CardActionClass CardActionClasses[] = {
    {"NalCorporateCard", true, QT_TRANSLATE_NOOP("CardConfigurator", "Synchronizing Data with CMS...")},
    {"PevCorporateCard", false, QT_TRANSLATE_NOOP("CardConfigurator", "Synchronizing Data with RA...")},
    {"TovCorporateCard", false, QT_TRANSLATE_NOOP("CardConfigurator", "Synchronizing Data with RA...")},
};

// Returns a reference that ExecuteCardActions keeps as a pointer for the whole run, so the result
// must not be a temporary. An exception from loading a configuration is caught there and counts as
// no service.
const Cas::CasServiceSettings& ServiceSettings(const CardActionClass& cardClass) {
    if (cardClass.nlService) return Cas::CasServiceNLConfiguration::Instance();
    return Cas::CasServiceConfiguration::Instance();
}

QString Paragraphs(const QString& what, const QString& advice) {
    return QStringLiteral("<p>") + what + QStringLiteral("</p><p>") + advice + QStringLiteral("</p>");
}

// One run of the service's actions for the window's current card.
class CardActionRun {
public:
    // The window, card and service are held by reference and must outlive the run.
    // ExecuteCardActions declares the service before the run, so the run is destroyed first.
    CardActionRun(CardConfigurator& window_, Card& card_, Cas::SecureChannelWS& service_,
                  const QString& cardName_)
        : window(window_), card(card_), service(service_), cardName(cardName_) {}

    // The certificates are checked before the service-key channel is opened and anything is
    // written, so a rejected set leaves the card's certificates as they were. Success is confirmed
    // to the service before the holder sees the message.
    void Renew(const EIDWebService::cardAction& action) {
        std::vector<RenewalItem> items;
        Confirming(action.id, [&] { items = CheckRenewal(action.certificates); });
        card.SetSecureChannel(Terminal::SecureChannelType::ServiceKeys);
        // Filled by reference during the renewal, so it can still be read after RenewCertificates
        // has thrown. A list without entries means there is no damage to show, and the exception
        // simply passes on.
        RenewalDamage damage;
        try {
            Confirming(action.id, [&] { RenewCertificates(card, items, damage); });
        } catch (...) {
            if (!damage.mismatchedFiles.empty()) ShowRenewalDamage(damage);
            throw;
        }
        service.ConfirmCardAction(action.id, static_cast<std::uint8_t>(ActionResult::Done));
        Show("ShowInformation",
             Paragraphs(CardConfigurator::tr("The certificates have been successfully renewed."),
                        CardConfigurator::tr("Please reinsert the card into reader.")));
    }

    // The order matters: preconditions, service channel, new PIN, lock, new PIN on the card, then
    // letter and confirmation. The PIN is ready before DriveIntoLock, so a failure to obtain it
    // cannot leave the card locked by this run.
    void Unlock(const EIDWebService::cardAction& action) {
        // A NalCorporateCard takes its PIN from the settings and gets no letter. The other types
        // get a random PIN that the holder learns from the letter, hence the request data and the
        // printer they need.
        const bool nal = cardName == QLatin1String("NalCorporateCard");
        // Everything the unlock needs is at hand before the card is touched, so that a refusal or a missing
        // setting leaves the card as it was.
        if (!nal && action.request == nullptr)
            Refuse(action.id, ActionResult::Refused, TerminalError::InternalError,
                   "Card unlock failed. Request data not present.");
        // Unlike a refusal, this path makes no call to the service; it throws on its own, which
        // also ends the current run.
        if (!nal && !window.CanPrintResetPinLetter()) {
            Show("ShowError",
                 Paragraphs(
                     CardConfigurator::tr("Card unlock failed."),
                     CardConfigurator::tr("No printer is available for the letter with the new PIN. Please "
                                          "set up a default printer and reinsert the card.")));
            // The card was not touched: the service hears nothing and keeps the action for the next time
            // the card is seen, with a printer set up.
            throw TerminalException(TerminalError::InvalidConfiguration,
                                    "Card unlock failed. No printer for the reset-PIN letter.");
        }
        card.SetSecureChannel(Terminal::SecureChannelType::ServiceKeys);
        std::string newPin;
        // The destructor wipes the PIN on every way out, exceptions included. It holds a
        // reference, so newPin has to be declared before it in order to be destroyed after it.
        struct Wipe {
            std::string& text;
            ~Wipe() { Terminal::WipeText(text); }
        } wipe{newPin};
        if (nal) {
            newPin = LoadNalUnlockPin();
        } else {
            const auto pin = card.GetObject<Terminal::Pin>(AuthenticationPinId, CacheThenCard);
            // The random bytes come from the service through the callback, not from this machine.
            // The digit count is the card's maximum PIN length; if the card states none, 0 is
            // passed.
            newPin = DigitsFromRandom(
                [this](int size) {
                    Terminal::ByteVector random;
                    service.GenerateRandom(size, random);
                    return random;
                },
                pin->GetMaxLength().value_or(0));
        }

        // The second argument tells whether the applet is already locked according to the window's
        // status.
        Confirming(action.id, [&] { DriveIntoLock(card, window.appletStatus == Terminal::AppletLocked); });
        // DriveIntoLock may leave the card with another channel, so the service-key channel is set
        // up again if needed before the new PIN is given.
        if (card.GetSecureChannelType() != Terminal::SecureChannelType::ServiceKeys)
            card.SetSecureChannel(Terminal::SecureChannelType::ServiceKeys);
        // Starts as true, so that an exception raised before GiveNewPin touches the flag does not
        // produce the message about a changed card status.
        bool statusRestored = true;
        try {
            Confirming(action.id, [&] { GiveNewPin(card, newPin, statusRestored); });
        } catch (...) {
            if (!statusRestored)
                Show("ShowError",
                     Paragraphs(CardConfigurator::tr("Card unlock failed."),
                                CardConfigurator::tr("The card status has already been changed to "
                                                     "\"Not Activated\" and could not be changed back.")));
            throw;
        }

        if (nal) {
            service.ConfirmCardAction(action.id, static_cast<std::uint8_t>(ActionResult::Done));
            Show("ShowInformation", CardConfigurator::tr("The card has been successfully unlocked."));
            return;
        }
        try {
            // Printed only after the card has accepted the PIN, so no letter can exist for a PIN
            // that was not set.
            window.PrintResetPinLetter(action.request, action.id, newPin);
        } catch (...) {
            // The PIN is on the card and nobody can read it: the holder and the service must learn it.
            Show("ShowError",
                 Paragraphs(
                     CardConfigurator::tr("Card unlock failed."),
                     CardConfigurator::tr("The letter with the new PIN could not be printed. Please contact "
                                          "your System Administrator.")));
            // Refuse throws, so neither the success message nor the Done confirmation below is
            // reached.
            Refuse(action.id, ActionResult::Failed, TerminalError::InternalError,
                   "Card unlock failed. The reset-PIN letter could not be printed.");
        }
        // Here the holder is told before the service, so an error while confirming does not hide
        // that the card is unlocked.
        Show("ShowInformation", CardConfigurator::tr("The card has been successfully unlocked."));
        service.ConfirmCardAction(action.id, static_cast<std::uint8_t>(ActionResult::Done));
    }

    // Does not return: it ends in its own exception or in one from the confirmation. Callers
    // depend on this, for instance Unlock, which uses action.request afterwards without another
    // check. The exception also ends the loop in ExecuteCardActions.
    void Refuse(const std::string& id, ActionResult result, TerminalError code, const char* message) {
        service.ConfirmCardAction(id, static_cast<std::uint8_t>(result));
        throw TerminalException(code, message);
    }

private:
    // Runs card work; a failure that carries a result is confirmed with it before it passes on.
    template <typename Work>
    void Confirming(const std::string& id, Work work) {
        // Other exception types pass through without a word to the service. The bare throw keeps
        // the original exception, so outer handlers see the same failure.
        try {
            work();
        } catch (const CardActionFailure& failure) {
            service.ConfirmCardAction(id, static_cast<std::uint8_t>(failure.result));
            throw;
        }
    }

    void ShowRenewalDamage(const RenewalDamage& damage) {
        QStringList names;
        // C000C001 gives the authentication certificate and any other name the signature
        // certificate. With one of each, the message reads "The Authentication Certificate,
        // Signature Certificate on the card...".
        for (const std::string& file : damage.mismatchedFiles)
            names << (file == "C000C001" ? CardConfigurator::tr("Authentication Certificate")
                                         : CardConfigurator::tr("Signature Certificate"));
        Show("ShowError",
             Paragraphs(CardConfigurator::tr("Renewal of the card's certificates failed."),
                        CardConfigurator::tr("The %1 on the card could not be put back and may no "
                                             "longer belong to its key. Please contact your System "
                                             "Administrator.")
                            .arg(names.join(QStringLiteral(", ")))));
    }

    void Show(const char* slot, const QString& text) {
        // The slot is found by name at run time, so it must be invokable with one QString, and a
        // misspelled name is not caught by the compiler. AutoConnection calls it directly on the
        // window's thread and queues it from another thread.
        QMetaObject::invokeMethod(&window, slot, Qt::AutoConnection, Q_ARG(QString, text));
    }

    CardConfigurator& window;
    Card& card;
    Cas::SecureChannelWS& service;
    QString cardName;
};

}  // namespace

// Passes the window's current card; the overload below lets the caller choose the card.
bool CardConfigurator::ExecuteCardActions(QString cardName, QString cardNumber) {
    return ExecuteCardActions(currentCard, cardName, cardNumber);
}

// Fetches and carries out service actions until none is left, one fails or the limit is reached.
// Returns true if at least one action was completed, even when a later one failed. Exceptions
// inside the run are logged and not passed on.
bool CardConfigurator::ExecuteCardActions(const std::shared_ptr<Card>& card, QString cardName,
                                          QString cardNumber) {
    // A handler set on the window replaces the whole run, including the check of the card type,
    // and its result is returned as it is.
    if (cardActionsHandler) return cardActionsHandler(cardName, cardNumber);

    const CardActionClass* cardClass = nullptr;
    for (const CardActionClass& entry : CardActionClasses)
        if (cardName == QLatin1String(entry.name)) cardClass = &entry;
    if (cardClass == nullptr) return false;
    const Cas::CasServiceSettings* settings = nullptr;
    try {
        settings = &ServiceSettings(*cardClass);
    } catch (...) {
        return false;
    }
    // Without a host name no service is set up, so the method leaves before announcing a task. The
    // same holds for an unknown card type and for a configuration that throws.
    if (settings->GetHostName().empty()) return false;

    emit TaskStarting(tr(cardClass->busyText));
    bool carriedOut = false;
    try {
        if (!card) throw TerminalException(TerminalError::CardNotPresent, "Card is not present.");
        Cas::SecureChannelWS service(settings->GetHostName(), settings->GetPort(), settings->GetUseSsl(),
                                     settings->GetCaCertificate(),
                                     std::chrono::seconds(settings->GetTimeout()));
        CardActionRun run(*this, *card, service, cardName);
        // The count is tested after fetching, so a run that ends exactly at the limit logs no
        // warning. Counts 0 to 31 carry out 32 actions; if the fetch at count 32 still brings one,
        // it is neither executed nor confirmed.
        for (int count = 0;; ++count) {
            const std::uint8_t status =
                card->GetObject<Terminal::AppletStatus>("", CacheThenCard)->GetStatus();
            // Declared inside the loop, so each fetch starts with an empty action and nothing is
            // left over from the previous one.
            EIDWebService::cardAction action;
            service.GetCardAction(cardNumber.toStdString(), status, action);
            if (action.type == NoAction) break;
            if (count == MaximumActionsPerRun) {
                Log()->Write(Terminal::LogLevel::Warning,
                             "Card actions stopped after " + std::to_string(count) + " actions in one run.");
                break;
            }
            Log()->Write(Terminal::LogLevel::Informational,
                         "Executing card action Id: " + action.id + " Type:" + std::to_string(action.type));
            if (action.type == UnlockAction) {
                run.Unlock(action);
            } else if (action.type == RenewAction) {
                run.Renew(action);
            } else {
                run.Refuse(action.id, ActionResult::Refused, TerminalError::InvalidArgument,
                           "Action not supported.");
            }
            // Reached only when the action returned normally; a refused or failed one has thrown
            // before this.
            carriedOut = true;
        }
    } catch (const std::exception& e) {
        Log()->Write(Terminal::LogLevel::Error, std::string("Execute card actions failed. ") + e.what());
    }
    return carriedOut;
}

// An output file stands in for a printer. The test mirrors the choice made in PrintResetPinLetter,
// and the two must stay in step, as Unlock relies on this answer before it locks the card.
bool CardConfigurator::CanPrintResetPinLetter() const {
    return !resetPinLetterFile.isEmpty() || !QPrinterInfo::defaultPrinter().isNull();
}

// Builds the letter's texts, paints them to the PDF file or the default printer, and throws if
// painting fails. Unlock turns that exception into a message and a Failed result. Without a
// request the office, card and user fields stay empty.
void CardConfigurator::PrintResetPinLetter(const EIDWebService::cardActionRequest* request,
                                           std::string actionId, const std::string& newPin) {
    ResetPinLetterData letter;
    letter.actionId = QString::fromStdString(actionId);
    if (request != nullptr) {
        letter.requestId = QString::fromStdString(request->id);
        letter.officeName = QString::fromStdString(request->officeName);
        letter.officeContact = QString::fromStdString(request->officeContact);
        letter.cardId = QString::fromStdString(request->cardId);
        letter.userName = QString::fromStdString(request->userName);
        letter.userOib = QString::fromStdString(request->userOib);
    }
    letter.newPin = QString::fromStdString(newPin);
    QStringList blocks = ResetPinLetterBlocks(letter, QDateTime::currentDateTime());
    // The blocks already contain the PIN, so the letter's own field can be overwritten before the
    // slower printing starts.
    letter.newPin.fill(QLatin1Char(' '));

    const QPrinterInfo printerInfo = QPrinterInfo::defaultPrinter();
    std::unique_ptr<QPrinter> printer;
    // A configured file wins over any printer, so the letter goes to PDF even when a default
    // printer exists.
    if (!resetPinLetterFile.isEmpty()) {
        printer = std::make_unique<QPrinter>(QPrinter::ScreenResolution);
        printer->setOutputFormat(QPrinter::PdfFormat);
        printer->setOutputFileName(resetPinLetterFile);
    } else {
        if (printerInfo.isNull()) Log()->Write(Terminal::LogLevel::Error, "dPrinter isNull");
        Log()->Write(Terminal::LogLevel::Informational,
                     "dPrinter is" + printerInfo.printerName().toStdString());
        printer = std::make_unique<QPrinter>(printerInfo, QPrinter::ScreenResolution);
    }
    // Qt applies page settings only before painting begins, so the setup has to precede
    // PaintResetPinLetter.
    SetUpLetterPrinter(*printer);
    const bool printed = PaintResetPinLetter(*printer, blocks);
    // Wiped before the result is tested, so the texts holding the PIN are also cleared when
    // painting reports failure.
    WipeLetterTexts(blocks);
    if (!printed)
        throw TerminalException(TerminalError::InternalError, "The reset-PIN letter could not be printed.");
}
