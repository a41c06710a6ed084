// Reader and card events: the Reader menu, the selected reader and the current card.
#include <QShowEvent>

#include "CardConfigurator.h"

void CardConfigurator::showEvent(QShowEvent* event) { QMainWindow::showEvent(event); }

void CardConfigurator::PostReaderInserted(const std::string&) {}
void CardConfigurator::PostReaderRemoved(const std::string&) {}
void CardConfigurator::PostCardInserted(const std::string&) {}
void CardConfigurator::PostCardRemoved(const std::string&) {}
void CardConfigurator::OnCardDataChanged(const std::string&, const std::string&) {}

void CardConfigurator::OnReaderInserted(QString) {}
void CardConfigurator::OnReaderRemoved(QString) {}
void CardConfigurator::OnCardInserted(QString) {}
void CardConfigurator::OnCardRemoved(QString) {}
void CardConfigurator::OnReaderSelected(bool) {}

void CardConfigurator::SelectReader() {}

void CardConfigurator::CloseChildDialogs() {}
