// The state of the online activation in progress: one record per main window.
#pragma once

#include <QDateTime>
#include <QString>

struct ActivationData {
    QString transactionId;  // "act_trans" of check_card
    QString methodType;     // "sms" or "email"
    QString methodDetails;  // phone number or e-mail address, as the service words it
    QDateTime timestamp;    // time of the last Clear; after start_card the expiry of the code
    QString code;           // the activation code typed by the holder

    ActivationData() { Clear(); }

    // Empties the four texts and stamps the current local date and time.
    void Clear();
};
