// The applet status view (status text and icon, the Card menu entries the status allows, the card actions of
// the card-management service) and the PIN view.
#include <QGroupBox>
#include <QSpinBox>
#include <exception>

#include "CardConfigurator.h"
#include "ViewUpdates.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/File.h"
#include "terminal/card/SecurityDataObject.h"

using namespace Orv::Middleware::Terminal;
using namespace ViewUpdates;

namespace {

constexpr CacheFlags kCacheThenCard = CacheFlags::FromCache | CacheFlags::FromCard;

struct StatusView {
    const char* text;
    const char* icon;
};

const StatusView kStatusViews[] = {
    {QT_TRANSLATE_NOOP("CardConfigurator", "Not Installed"), ":/CardConfigurator/Images/Nok_16.png"},
    {QT_TRANSLATE_NOOP("CardConfigurator", "Not Configured"), ":/CardConfigurator/Images/Nok_16.png"},
    {QT_TRANSLATE_NOOP("CardConfigurator", "Not Personalized"), ":/CardConfigurator/Images/Nok_16.png"},
    {QT_TRANSLATE_NOOP("CardConfigurator", "Not Activated"), ":/CardConfigurator/Images/Nok_16.png"},
    {QT_TRANSLATE_NOOP("CardConfigurator", "Activated"), ":/CardConfigurator/Images/Ok_16.png"},
    {QT_TRANSLATE_NOOP("CardConfigurator", "Locked"), ":/CardConfigurator/Images/Lock_16.png"},
};

}  // namespace

void CardConfigurator::RefreshStatus(std::shared_ptr<Card> card, bool checkCard) {
    if (!card) return;
    for (QAction* action : ui.menuCard->actions()) SetBool(action, "setEnabled", false);

    const int previous = appletStatus;
    if (checkCard) {
        // A status that cannot be read leaves nothing to offer: the menu stays disabled.
        appletStatus = card->GetObject<AppletStatus>("", kCacheThenCard)->GetStatus();
    }

    // The card-management service may hold actions for this card. A card without a configured applet
    // (status 0 or 1) has no card-information file and so no card number to ask for: the step is skipped.
    const bool actionsDue = isDataLoaded ? previous != appletStatus : previous != 0;
    if (actionsDue && appletStatus >= 2) {
        try {
            const auto info = card->GetObject<FileCardInfo>("", kCacheThenCard);
            if (ExecuteCardActions(card, QString::fromStdString(card->GetTypeName()),
                                   QString::fromStdString(info->GetCardNumber())))
                RefreshStatus(card, true);
        } catch (...) {
            // The status was read: the view shows it and the entries it allows before the failure goes on.
            try {
                ShowAppletStatus(card);
            } catch (...) {
                // The failure that stopped the refresh is the one reported.
            }
            throw;
        }
    }
    ShowAppletStatus(card);
}

void CardConfigurator::ShowAppletStatus(const std::shared_ptr<Card>& card) {
    SetBool(ui.actionInitializeCard, "setEnabled", true);
    if (appletStatus < 0 || appletStatus > 5) throw TerminalException(TerminalError::InternalError, "", "");

    SetText(ui.lCardStatusIconText, tr(kStatusViews[appletStatus].text));
    SetPixmap(ui.lCardStatusIcon, QString::fromLatin1(kStatusViews[appletStatus].icon));
    switch (appletStatus) {
        case 0:
        case 1:
        case 2:
            SetBool(ui.actionImportData, "setEnabled", true);
            break;
        case 3:
            if (hasAuthPin || hasSignPin || hasPuk) SetBool(ui.actionActivateCard, "setEnabled", true);
            SetBool(ui.actionLockCard, "setEnabled", true);
            break;
        case 4: {
            const auto remainingTries = [&](const char* id) {
                return static_cast<int>(card->GetObject<Pin>(id, kCacheThenCard)->GetRemainingTries());
            };
            // A PIN that cannot be read takes only its own entries away: the card's other entries are still
            // offered before the failure goes on.
            std::exception_ptr failure;
            try {
                if (hasAuthPin) {
                    const int r = remainingTries("02");
                    SetValue(ui.sbAuthPinRemTries, r);
                    if (r > 0) {
                        SetBool(ui.actionChangePin, "setEnabled", true);
                        SetBool(ui.actionChangeIdentPin, "setEnabled", true);
                    } else if (hasPuk) {
                        SetBool(ui.actionUnlockIdentPin, "setEnabled", true);
                    }
                }
                if (hasSignPin) {
                    const int r = remainingTries("01");
                    SetValue(ui.sbSignPinRemTries, r);
                    if (r > 0)
                        SetBool(ui.actionChangeSignPin, "setEnabled", true);
                    else if (hasPuk)
                        SetBool(ui.actionUnlockSignPin, "setEnabled", true);
                }
                if (hasPuk) {
                    const int r = remainingTries("05");
                    SetValue(ui.sbPukRemTries, r);
                    if (r > 0) SetBool(ui.actionChangePuk, "setEnabled", true);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            SetBool(ui.actionLockCard, "setEnabled", true);
            SetBool(ui.actionChangeAdminPin, "setEnabled", true);
            if (failure) std::rethrow_exception(failure);
            break;
        }
        case 5:
            SetBool(ui.actionUnlockCard, "setEnabled", true);
            break;
        default:
            break;
    }
}

void CardConfigurator::LoadPin(QString id, QString descriptor) { LoadPin(currentCard, id, descriptor); }

void CardConfigurator::LoadPin(const std::shared_ptr<Card>& card, QString id, QString descriptor) {
    auto* group = ui.tabPins->findChild<QGroupBox*>(QStringLiteral("gb") + descriptor);
    try {
        if (!card) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
        const auto pin = card->GetObject<Pin>(id.toStdString(), kCacheThenCard);
        Call(group, "show");
        const int values[] = {pin->GetMinLength().value_or(0), pin->GetMaxLength().value_or(0),
                              pin->GetMaxTries(), pin->GetRemainingTries()};
        const char* suffixes[] = {"MinLength", "MaxLength", "MaxTries", "RemTries"};
        for (int i = 0; i < 4; ++i) {
            QSpinBox* box = group != nullptr ? group->findChild<QSpinBox*>(QStringLiteral("sb") + descriptor +
                                                                           QLatin1String(suffixes[i]))
                                             : nullptr;
            SetValue(box, values[i]);
        }
        if (id == QLatin1String("01"))
            hasSignPin = true;
        else if (id == QLatin1String("02"))
            hasAuthPin = true;
        else if (id == QLatin1String("05"))
            hasPuk = true;
    } catch (...) {
        Call(group, "hide");
    }
}
