// PIN and PUK change, PIN unblock, card unlock and card lock.
#include "CardConfigurator.h"

void CardConfigurator::ChangePin(QString id) { (void)id; }

void CardConfigurator::UnlockPin(QString id, QString pukId) {
    (void)id;
    (void)pukId;
}

void CardConfigurator::UnlockCard() {}

void CardConfigurator::LockCard() {}
