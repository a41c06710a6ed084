// A spinner and a text side by side, shown in the status bar while a task runs.
#pragma once

#include <QLabel>
#include <QWidget>

#include "QSpinner.h"

class QBusyIndicator : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool isBusy READ isBusy WRITE setIsBusy)
    Q_PROPERTY(QString busyText READ busyText WRITE setBusyText)

public:
    explicit QBusyIndicator(QWidget* parent = nullptr);

    bool isBusy() const { return spinner->isAnimated(); }
    QString busyText() const { return label->text(); }
    QSpinner* Spinner() const { return spinner; }
    QLabel* Label() const { return label; }

public slots:
    void setIsBusy(bool busy);
    void setBusyText(QString text);

private:
    QLabel* label = nullptr;
    QSpinner* spinner = nullptr;
};
