// A subscriber's handle to one slot of a notification: a timer's tick, a reader's insertions, a card object's
// changes. Headers hand out only this handle; the signals themselves stay in the source files of the classes
// that emit them, so that their callers do not compile the signal library.
#pragma once

#include <memory>
#include <utility>

namespace Orv::Middleware::Terminal {

class Connection {
public:
    // The slot's end of the handle, implemented by the notification that made it.
    class Link {
    public:
        virtual ~Link() = default;
        // Ends the slot: no emission that starts afterwards reaches it. Safe from any thread, also during an
        // emission and more than once.
        virtual void Disconnect() = 0;
    };

    Connection() = default;
    explicit Connection(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    // Copies share the slot: any of them ends it. Does nothing on an empty handle.
    void Disconnect() const {
        if (link_) link_->Disconnect();
    }

private:
    std::shared_ptr<Link> link_;
};

// Owns a slot: disconnects it when it goes away or is given another.
class ScopedConnection {
public:
    ScopedConnection() = default;
    // Implicit, so that `ScopedConnection tick = timer.Subscribe(...);` reads like the plain handle.
    ScopedConnection(Connection connection) : connection_(std::move(connection)) {}
    ~ScopedConnection() { connection_.Disconnect(); }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;

    ScopedConnection& operator=(Connection connection) {
        connection_.Disconnect();
        connection_ = std::move(connection);
        return *this;
    }

    void Disconnect() const { connection_.Disconnect(); }

private:
    Connection connection_;
};

}  // namespace Orv::Middleware::Terminal
