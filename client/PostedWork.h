// Work for the GUI thread handed over from worker threads. Qt's queued functor calls hand their captures over
// through Qt's own event queue, a hand-over that thread checkers cannot see in an uninstrumented Qt; here the
// work itself travels under a standard mutex, and only a call by name goes through the event queue.
#pragma once

#include <QObject>
#include <functional>

namespace PostedWork {

// Runs work on the GUI thread: at once when called there, else queued behind what the GUI thread has been
// given so far, in the order posted. Work for a target that is gone by then is dropped.
void Post(QObject* target, std::function<void()> work);

}  // namespace PostedWork
