// The applet status view and the PIN view.
#include "CardConfigurator.h"

void CardConfigurator::RefreshStatus(std::shared_ptr<Orv::Middleware::Terminal::Card>, bool) {}

void CardConfigurator::LoadPin(QString, QString) {}
