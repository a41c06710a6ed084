// The one scope guard for work on a card: it holds the card's PC/SC transaction and, unless the type is None,
// a secure channel of that type, and gives both back on every way out of the block, the channel first:
//     CardScope scope(card, SecureChannelType::BuiltInKeys);
// A channel that cannot be opened ends the transaction before the failure leaves the constructor, so a scope
// that was never made holds nothing. Scopes nest: an inner one takes the transaction again (PC/SC counts
// them) and drops the channel it opened when it ends.
#pragma once

#include <memory>

#include "terminal/card/CardBase.h"

namespace Orv::Middleware::Terminal {

class CardScope {
public:
    CardScope(std::shared_ptr<CardBase> card, SecureChannelType type);
    CardScope(const CardScope&) = delete;
    CardScope& operator=(const CardScope&) = delete;
    // Lets no exception out: a release that fails is logged.
    ~CardScope();

private:
    std::shared_ptr<CardBase> card_;
    bool channelOpen_ = false;
};

}  // namespace Orv::Middleware::Terminal
