// Per-card-class profiles of the window.
#include "CardConfigurator.h"

void CardConfigurator::SetProfile(QString) {}
