#include "client/PostedWork.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <deque>
#include <mutex>
#include <utility>

namespace PostedWork {
namespace {

// Lives on the GUI thread for the life of the process; each queued call of RunNext runs one piece of work.
class Runner : public QObject {
    Q_OBJECT
public:
    void Add(QObject* target, std::function<void()> work) {
        {
            std::lock_guard guard(lock_);
            queue_.push_back({QPointer<QObject>(target), std::move(work)});
        }
        QMetaObject::invokeMethod(this, "RunNext", Qt::QueuedConnection);
    }

private slots:
    void RunNext() {
        Item item;
        {
            std::lock_guard guard(lock_);
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        if (item.target) item.work();
    }

private:
    struct Item {
        QPointer<QObject> target;
        std::function<void()> work;
    };
    std::mutex lock_;
    std::deque<Item> queue_;
};

Runner& TheRunner() {
    // Never deleted: queued calls may still reach it while the application ends.
    static Runner* runner = [] {
        auto* created = new Runner;
        created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return *runner;
}

}  // namespace

void Post(QObject* target, std::function<void()> work) {
    if (target == nullptr) return;
    if (QThread::currentThread() == target->thread()) return work();
    TheRunner().Add(target, std::move(work));
}

}  // namespace PostedWork

#include "PostedWork.moc"
