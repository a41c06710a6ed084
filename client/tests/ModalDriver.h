// Drives modal dialogs from a QTest program: runs the test's steps once a dialog is up (its exec loop is
// running), and answers the message boxes that pop up meanwhile, keeping what each said.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <vector>

namespace Orv::Middleware::Client::Testing {

// Runs steps once the widget is the active modal one; rejects it after a time-out so a failing test never
// hangs in exec.
inline void WhenShown(QDialog* dialog, std::function<void()> steps, int timeoutMs = 20000) {
    auto* poll = new QTimer(dialog);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, dialog, [dialog, poll, steps, started, timeoutMs] {
        if (dialog->isVisible() && QApplication::activeModalWidget() == dialog) {
            poll->stop();
            poll->deleteLater();
            steps();
            return;
        }
        if (started->elapsed() > timeoutMs) {
            poll->stop();
            dialog->reject();
        }
    });
    poll->start(5);
}

// What one message box showed.
struct ShownBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    bool parentEnabled = false;  // whether the box's parent was enabled while it showed
};

// Answers every message box while it lives: with the button `choose` picks, by default its first one.
class MessageBoxCatcher {
public:
    std::function<QAbstractButton*(QMessageBox*)> choose;

    MessageBoxCatcher() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
        timer_.start(5);
    }

    std::vector<ShownBox> boxes;

private:
    void Answer() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || QApplication::activeModalWidget() != box) continue;
            const QWidget* parent = box->parentWidget();
            boxes.push_back({box->icon(), box->windowTitle(), box->text(), parent && parent->isEnabled()});
            QAbstractButton* button = choose ? choose(box) : nullptr;
            if (!button && !box->buttons().isEmpty()) button = box->buttons().first();
            if (button) {
                button->click();
            } else {
                box->reject();
            }
            return;
        }
    }

    QTimer timer_;
};

// Whether the label shows the picture of that resource path.
inline bool Shows(const QLabel* label, const char* path) {
    const QPixmap shown = label->pixmap(Qt::ReturnByValue);
    const QImage expected = QPixmap(path).toImage();
    return !shown.isNull() && !expected.isNull() && shown.toImage() == expected;
}

inline const char* const OkPicture = ":/CardConfigurator/Images/Ok_16.png";
inline const char* const NokPicture = ":/CardConfigurator/Images/Nok_16.png";

}  // namespace Orv::Middleware::Client::Testing
