// The certificate view.
#include "CardConfigurator.h"

bool CardConfigurator::LoadCertificate(QString, QString, bool) { return false; }

void CardConfigurator::PreviewCertificate(QString id, QString descriptor) {
    (void)id;
    (void)descriptor;
}
