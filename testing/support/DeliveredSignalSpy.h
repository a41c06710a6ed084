// A QSignalSpy for signals that worker threads emit. QSignalSpy records an emission at once, on the emitting
// thread: a test that waits for the count and then reads widgets can read them before the updates the worker
// posted ahead of that emission have landed (and the spy's list is written on one thread while the test reads
// it on another). This spy records each emission once it has been delivered to the thread that made the spy
// (the test's): an emission from another thread is queued there behind everything that thread posted before
// it, so when the spy counts it, those updates have been applied. An emission on the test's own thread is
// recorded at once, as by QSignalSpy.
//
//     DeliveredSignalSpy finished(&window, &CardConfigurator::TaskFinished);
//     QTRY_VERIFY(finished.count() >= 1);   // the worker's widget updates are in
//
// Like QSignalSpy, it is the list of the emissions' arguments. The test's thread must run its event loop for
// queued emissions to arrive (QTRY_*, QTest::qWait, QTest::qWaitFor). Each argument type must be known to
// Qt's meta-type system, as for any queued connection.
#pragma once

#include <QList>
#include <QObject>
#include <QVariant>

namespace Orv::Testing {

class DeliveredSignalSpy : public QObject, public QList<QList<QVariant>> {
public:
    template <typename Sender, typename... Args>
    DeliveredSignalSpy(const Sender* sender, void (Sender::*signal)(Args...)) {
        QObject::connect(sender, signal, this,
                         [this](Args... args) { append(QList<QVariant>{QVariant::fromValue(args)...}); });
    }
};

}  // namespace Orv::Testing
