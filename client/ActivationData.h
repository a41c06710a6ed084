// The state of one online activation of the window: the service's transaction, how and where the activation
// code goes, when it expires, and the code the holder typed.
#pragma once

#include <QDateTime>
#include <QString>

struct ActivationData {
    QString transactionId;
    QString methodType;
    QString methodDetails;
    QDateTime timestamp = QDateTime::currentDateTime();
    QString code;

    // Empties the texts and restarts the time stamp at the current local time.
    void Clear() {
        transactionId.clear();
        methodType.clear();
        methodDetails.clear();
        code.clear();
        timestamp = QDateTime::currentDateTime();
    }
};
