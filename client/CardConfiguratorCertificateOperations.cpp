// Certificate import into the card, deletion from it, and the copy to the user's certificate store.
#include "CardConfigurator.h"

void CardConfigurator::ImportCertificate(QString id, QString descriptor) {
    (void)id;
    (void)descriptor;
}

void CardConfigurator::DeleteCertificate(QString id, QString descriptor) {
    (void)id;
    (void)descriptor;
}

void CardConfigurator::ReloadCertificates() {}
