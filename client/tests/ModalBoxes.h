// Answers the modal message boxes a test provokes: a timer looks for the active modal box, records what it
// shows, lets the test look at the window while the box is up, and then answers it.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <functional>

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

class ModalBoxAnswerer {
public:
    // `answer` closes the box it is given; `whileShown` runs first, with the box still up.
    explicit ModalBoxAnswerer(std::function<void(QMessageBox*)> answer,
                              std::function<void(QMessageBox*)> whileShown = {})
        : answer_(std::move(answer)), whileShown_(std::move(whileShown)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }

    const QList<SeenBox>& Seen() const { return seen_; }

    static void ClickOk(QMessageBox* box) { box->button(QMessageBox::Ok)->click(); }

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || box == last_) return;
        last_ = box;
        SeenBox seen{box->windowTitle(), box->text(), box->icon(), {}};
        for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
        seen_ << seen;
        if (whileShown_) whileShown_(box);
        answer_(box);
    }

    QTimer timer_;
    QMessageBox* last_ = nullptr;
    QList<SeenBox> seen_;
    std::function<void(QMessageBox*)> answer_;
    std::function<void(QMessageBox*)> whileShown_;
};
