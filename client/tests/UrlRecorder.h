// Catches every URL the program asks the desktop to open (https, http and file), so tests see what would
// have been opened without a browser.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace ClientTesting {

class UrlRecorder : public QObject {
    Q_OBJECT

public:
    UrlRecorder();
    ~UrlRecorder() override;

    QList<QUrl> opened;

public slots:
    void Open(const QUrl& url);
};

}  // namespace ClientTesting
