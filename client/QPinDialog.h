// The one dialog through which the holder types PIN values: card unlock, PIN unlock, PIN change and card
// activation share one form, relabelled and cut down per mode. Every row is checked while the holder types,
// and OK runs the mode's card work (QPinDialogHandlers.cpp).
#pragma once

#include <QDialog>
#include <bitset>
#include <functional>
#include <memory>
#include <string>

#include "ui_PinDialog.h"

class QLabel;
class QLineEdit;

namespace Orv::Middleware::Terminal {
class Card;
enum class SecureChannelType : int;
}  // namespace Orv::Middleware::Terminal

class QPinDialog : public QDialog, public Ui::PinDialog {
    Q_OBJECT

public:
    explicit QPinDialog(QWidget* parent = nullptr);
    ~QPinDialog() override;

    int ExecCardUnlock(std::shared_ptr<Orv::Middleware::Terminal::Card> card);
    int ExecPinUnlock(std::shared_ptr<Orv::Middleware::Terminal::Card> card, std::string pinId,
                      std::string pukId);
    int ExecPinChange(std::shared_ptr<Orv::Middleware::Terminal::Card> card, std::string pinId);
    int ExecCardActivation(std::shared_ptr<Orv::Middleware::Terminal::Card> card, bool hasAuthPin,
                           bool hasSignPin, bool hasPuk, std::string initialPin);

    // OK handlers: each ends with accept on success.
    void UnlockCard();
    void UnlockPin(std::string pinId);
    void ChangePin(std::string pinId);
    void ChangePuk(std::string pinId);
    void ActivateCard();

    void ValidateInput(QLineEdit* field, QLineEdit* confirmField, QLabel* statusLabel, std::string pinId);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What an OK handler tells the holder.
    struct HandlerTexts {
        QString success;   // empty: accepted without a message
        QString heading;   // what failed
        QString wrongPin;  // detail of a wrong PIN (%1 = tries left); empty: the general detail
        bool lockOnLastTry = false;
    };

    void Bind(QLineEdit* field, QLineEdit* confirmField, QLabel* statusLabel, const std::string& id);
    int Run();
    void RunHandler(Orv::Middleware::Terminal::SecureChannelType type, const std::function<void()>& work,
                    const HandlerTexts& texts);
    void LockAfterLastTry();
    void ShowFailure(const QString& heading, const QString& detail);
    void ClearFields();
    int RowBit(const QLineEdit* field) const;
    void UpdateOkButton();

    std::shared_ptr<Orv::Middleware::Terminal::Card> card;
    std::string pinId;
    std::string pukId;
    std::bitset<8> validRows;
    bool compareWithCurrent = false;
    // What an unlock or activation that failed part way left on the card, for the failure text.
    QString unfinishedChange;

    static bool refreshRuleTexts;
};
