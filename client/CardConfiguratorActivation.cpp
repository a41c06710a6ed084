// Online activation and the version check with the activation service.
#include "CardConfigurator.h"

void CardConfigurator::GetMachineId() {}

void CardConfigurator::SendCheckVersionRequest() {}

void CardConfigurator::CheckVersionReply(QNetworkReply* reply) { (void)reply; }

void CardConfigurator::StartActivationProcess() {}

void CardConfigurator::ActivateCard(bool standalone, std::string initialPin) {
    (void)standalone;
    (void)initialPin;
}

void CardConfigurator::SendFinishCardRequest(bool transaction) {
    if (finishCardRequestHandler) finishCardRequestHandler(transaction);
}
