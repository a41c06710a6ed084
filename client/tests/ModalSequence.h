// Answers the modal dialogs and message boxes a test expects, in order, as a person would: each step is
// handed the next modal widget that appears. A widget no step expects fails the test and is rejected, so a
// test never hangs on it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <functional>

namespace ClientTesting {

class ModalSequence : public QObject {
public:
    ModalSequence() {
        connect(&timer_, &QTimer::timeout, this, &ModalSequence::Poll);
        timer_.start(10);
    }

    // The next modal widget must be a T; the action answers it.
    template <typename T>
    void Expect(std::function<void(T&)> action) {
        steps_.push_back([action](QWidget& widget) {
            auto* expected = qobject_cast<T*>(&widget);
            if (expected == nullptr) {
                ADD_FAILURE() << "unexpected modal " << widget.metaObject()->className() << ", expected "
                              << T::staticMetaObject.className();
                return false;
            }
            action(*expected);
            return true;
        });
    }

    bool Done() const { return steps_.empty(); }
    int Unexpected() const { return unexpected_; }

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == handled_.data() || !modal->isVisible()) return;
        handled_ = modal;
        if (steps_.empty()) {
            ADD_FAILURE() << "unexpected modal " << modal->metaObject()->className();
            ++unexpected_;
        } else {
            auto step = std::move(steps_.front());
            steps_.pop_front();
            if (step(*modal)) return;
            ++unexpected_;
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    }

    QTimer timer_;
    std::deque<std::function<bool(QWidget&)>> steps_;
    QPointer<QWidget> handled_;
    int unexpected_ = 0;
};

}  // namespace ClientTesting
