// Change notification shared by all card objects.
#include "terminal/card/CardObject.h"

#include <boost/signals2/signal.hpp>

#include "terminal/SignalConnection.h"

namespace Orv::Middleware::Terminal {

// Gives each card object a Boost signal of its own behind a pointer, so the header needs no Boost;
// MarkChanged raises the flag before it calls the subscribers, who therefore already find
// IsChanged() true, and ConnectChanged wraps each subscription.
class CardObject::ChangedSignal : public boost::signals2::signal<void(const std::string& propertyName)> {};

CardObject::CardObject(std::string identifier)
    : identifier_(std::move(identifier)), changedSignal_(std::make_unique<ChangedSignal>()) {}

CardObject::~CardObject() = default;

void CardObject::MarkChanged(const std::string& propertyName) {
    changed_ = true;
    (*changedSignal_)(propertyName);
}

Connection CardObject::ConnectChanged(const ChangedSlot& slot) {
    return MakeConnection(changedSignal_->connect(slot));
}

ComplexCardObject::~ComplexCardObject() = default;

}  // namespace Orv::Middleware::Terminal
