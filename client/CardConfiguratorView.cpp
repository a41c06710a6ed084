// The identity and picture view: clearing, dates, numbers and pictures.
#include "CardConfigurator.h"

void CardConfigurator::ClearLayout(bool) {}

QDate CardConfigurator::ToQDate(std::string) { return QDate(); }

std::string CardConfigurator::FromQDate(QString) { return std::string(); }

QPixmap CardConfigurator::ToQPixmap(std::vector<std::uint8_t>) { return QPixmap(); }

std::string CardConfigurator::FormatDouble(double, int) { return std::string(); }
