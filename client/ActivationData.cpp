/*
 * Resets an activation, overwriting the typed code with zeros before emptying it.
 */
#include "client/ActivationData.h"

void ActivationData::Clear() {
    transactionId.clear();
    methodType.clear();
    methodDetails.clear();
    code.fill(QChar(u'0'));
    code.clear();
    timestamp = QDateTime::currentDateTime();
}
