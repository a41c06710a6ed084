// Per-card-class profiles: the header name, the identity fields shown, the group captions, the PIN and
// activation entries of the Card menu, and whether the additional certificate may be imported.
#include <QDateEdit>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>

#include "CardConfigurator.h"
#include "terminal/card/File.h"

using namespace Orv::Middleware::Terminal;

namespace {

// The card holds a picture file. A failing query (card pulled out, card error) counts as no picture: it runs
// on the GUI thread and must not leave an exception in the event loop.
bool HasPictureFile(const std::shared_ptr<Card>& card) {
    try {
        return card && card->ExecuteAction<ActionType::Exists, FilePicture>(std::string());
    } catch (const std::exception&) {
        return false;
    }
}

void ShowAll(std::initializer_list<QWidget*> widgets) {
    for (QWidget* widget : widgets) widget->show();
}

}  // namespace

void CardConfigurator::SetProfile(QString profile) {
    if (currentCard && currentCard->GetTypeName().empty())
        ui.lProfileName->setText(tr("Unknown Card"));
    else
        ui.lProfileName->clear();
    ui.lProfileImage->hide();
    ui.framePicture->hide();
    for (QFrame* frame : ui.frameUserData->findChildren<QFrame*>()) frame->hide();
    for (QLineEdit* edit : ui.frameUserData->findChildren<QLineEdit*>()) edit->hide();
    for (QDateEdit* edit : ui.frameUserData->findChildren<QDateEdit*>()) edit->hide();
    for (QPushButton* button : ui.frameCertificates->findChildren<QPushButton*>()) button->setEnabled(false);
    ui.bAuthCertDelete->hide();
    ui.bSignCertDelete->hide();
    ui.bAddCertDelete->hide();
    for (QAction* action :
         {ui.actionActivateCard, ui.actionChangePin, ui.actionChangeIdentPin, ui.actionUnlockIdentPin,
          ui.actionChangeSignPin, ui.actionUnlockSignPin, ui.actionChangeAdminPin})
        action->setVisible(false);
    ui.gbAuthCert->setTitle(tr("Authentication Certificate"));
    ui.gbSignCert->setTitle(tr("Signature Certificate"));
    ui.gbAddCert->setTitle(tr("Additional Certificate"));
    ui.gbAuthPin->setTitle(tr("User PIN"));
    ui.lReferenceNumberTitle->setText(tr("Reference Number"));
    ui.actionChangePuk->setVisible(false);

    const auto showNationalPinEntries = [this] {
        for (QAction* action : {ui.actionActivateCard, ui.actionChangeIdentPin, ui.actionUnlockIdentPin,
                                ui.actionChangeSignPin, ui.actionUnlockSignPin, ui.actionChangePuk})
            action->setVisible(true);
    };
    const auto& u = ui;
    if (profile == QLatin1String("OrvEidCard")) {
        ui.lProfileName->setText(tr("ORV eID Card"));
        ShowAll({u.lFirstNameTitle, u.leFirstName, u.lLastNameTitle, u.leLastName, u.lBirthDateTitle,
                 u.leBirthDate, u.lGenderTitle, u.leGender, u.lOibTitle, u.leOib, u.lResidenceTitle,
                 u.leResidence, u.lNationalityTitle, u.leNationality, u.line, u.framePicture});
        ui.gbAuthCert->setTitle(tr("Identification Certificate"));
        showNationalPinEntries();
    } else if (profile == QLatin1String("PevCorporateCard")) {
        ui.lProfileName->setText(tr("ePEV Card"));
        ShowAll({u.lFirstNameTitle, u.leFirstName, u.lLastNameTitle, u.leLastName, u.lBirthDateTitle,
                 u.leBirthDate, u.lGenderTitle, u.leGender, u.lOibTitle, u.leOib, u.lNationalityTitle,
                 u.leNationality, u.lReferenceNumberTitle, u.leReferenceNumber});
        ui.lReferenceNumberTitle->setText(tr("Member Number"));
        ShowAll({u.line, u.framePicture});
        ui.gbAuthCert->setTitle(tr("Identification Certificate"));
        ShowAll({u.lAdditionalTitle, u.leAdditional});
        showNationalPinEntries();
    } else if (profile == QLatin1String("TovCorporateCard")) {
        ui.lProfileName->setText(tr("Vestrima Card"));
        ShowAll({u.lFirstNameTitle, u.leFirstName, u.lLastNameTitle, u.leLastName, u.lBirthDateTitle,
                 u.leBirthDate, u.lGenderTitle, u.leGender, u.lOibTitle, u.leOib, u.lNationalityTitle,
                 u.leNationality, u.line});
        if (HasPictureFile(currentCard)) ui.framePicture->show();
        ui.gbAuthCert->setTitle(tr("Identification Certificate"));
        ShowAll({u.lAdditionalTitle, u.leAdditional});
        showNationalPinEntries();
    } else if (profile == QLatin1String("NalCorporateCard")) {
        ui.lProfileName->setText(tr("NAL Corporate Card"));
        ShowAll({u.lProfileImage, u.lFirstNameTitle, u.leFirstName, u.lLastNameTitle, u.leLastName,
                 u.lOibTitle, u.leOib, u.line});
        ui.gbSignCert->setTitle(tr("Encryption Certificate"));
        ui.actionActivateCard->setVisible(true);
        ui.actionChangePin->setVisible(true);
    } else if (profile == QLatin1String("OrvEidHealthCard")) {
        ui.lProfileName->setText(tr("ORV eID Health Card"));
        ShowAll({u.lFirstNameTitle, u.leFirstName, u.lLastNameTitle, u.leLastName, u.lOibTitle, u.leOib,
                 u.line, u.lReferenceNumberTitle, u.leReferenceNumber});
        ui.lReferenceNumberTitle->setText(tr("MBO"));
        ui.actionActivateCard->setVisible(true);
        ui.actionChangePin->setVisible(true);
        isAddCertImportEnabled = true;
    } else if (profile == QLatin1String("OrvEidBaseCard")) {
        for (QFrame* frame : ui.frameUserData->findChildren<QFrame*>()) frame->show();
        for (QLineEdit* edit : ui.frameUserData->findChildren<QLineEdit*>()) edit->show();
        for (QDateEdit* edit : ui.frameUserData->findChildren<QDateEdit*>()) edit->show();
    }
}
