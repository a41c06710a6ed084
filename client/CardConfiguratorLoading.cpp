// Loading the card's data: LoadData on the GUI thread, LoadDataWorker on the pool.
#include "CardConfigurator.h"

void CardConfigurator::LoadData(QString) {}

void CardConfigurator::LoadDataWorker() {}
