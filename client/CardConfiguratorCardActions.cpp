// The card actions held by the card-management service for a card.
#include "CardConfigurator.h"

bool CardConfigurator::ExecuteCardActions(QString cardName, QString cardNumber) {
    if (cardActionsHandler) return cardActionsHandler(cardName, cardNumber);
    return false;
}
