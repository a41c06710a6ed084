// Job data import, personalization, and the identity edit handlers.
#include "CardConfigurator.h"
#include "QInitDialog.h"

void CardConfigurator::CreateDialogs() { initDialog = new QInitDialog(this); }

void CardConfigurator::ImportData() {}

void CardConfigurator::PersonalizeCard() {}

void CardConfigurator::OnFirstNameChanged(const QString&) {}
void CardConfigurator::OnLastNameChanged(const QString&) {}
void CardConfigurator::OnBirthDateChanged(const QString&) {}
void CardConfigurator::OnGenderChanged(const QString&) {}
void CardConfigurator::OnBirthPlaceChanged(const QString&) {}
void CardConfigurator::OnOibChanged(const QString&) {}
void CardConfigurator::OnEmployerChanged(const QString&) {}
void CardConfigurator::OnDepartmentChanged(const QString&) {}
void CardConfigurator::OnFunctionChanged(const QString&) {}
void CardConfigurator::OnReferenceNumberChanged(const QString&) {}
void CardConfigurator::OnAdditionalChanged(const QString&) {}
