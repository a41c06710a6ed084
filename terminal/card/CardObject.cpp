// Change notification shared by all card objects.
#include "terminal/card/CardObject.h"

namespace Orv::Middleware::Terminal {

CardObject::~CardObject() = default;

void CardObject::MarkChanged(const std::string& propertyName) {
    changed_ = true;
    changedSignal_(propertyName);
}

boost::signals2::connection CardObject::ConnectChanged(const ChangedSignal::slot_type& slot) {
    return changedSignal_.connect(slot);
}

ComplexCardObject::~ComplexCardObject() = default;

}  // namespace Orv::Middleware::Terminal
