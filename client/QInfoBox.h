// An icon and a larger text shown in place of the card view when the window has no card to show.
#pragma once

#include <QLabel>
#include <QWidget>

class QInfoBox : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit QInfoBox(QWidget* parent = nullptr);

    QString text() const { return textLabel->text(); }
    QLabel* IconLabel() const { return iconLabel; }
    QLabel* TextLabel() const { return textLabel; }

public slots:
    void setText(QString text);

private:
    QLabel* iconLabel = nullptr;
    QLabel* textLabel = nullptr;
};
