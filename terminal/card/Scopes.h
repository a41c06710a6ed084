// Scope guards that give a card's PC/SC transaction and secure channel back on every way out of the work on
// it, exceptions included. Callers hold them as locals, the transaction first:
//     TransactionScope transaction(card);
//     SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
// Locals end in reverse order, so the channel is dropped while the transaction is still held; a channel that
// fails to open leaves the transaction to its scope, which ends it as the failure leaves the block. Scopes
// nest: an inner transaction is counted by PC/SC, and an inner channel scope drops whichever channel is open
// when it ends. Neither keeps the card alive: the caller holds the card's shared pointer for their lifetime.
#pragma once

#include <memory>

#include "terminal/ApduCommand.h"
#include "terminal/card/CardBase.h"

namespace Orv::Middleware::Terminal {

class TransactionScope {
public:
    // Begins the transaction; a failure leaves the constructor and nothing is ended later.
    explicit TransactionScope(std::shared_ptr<ICommandHandler> handler);
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;
    // Ends the transaction; lets no exception out (a release that fails is logged).
    virtual ~TransactionScope();

private:
    ICommandHandler* handler_;
};

class SecureChannelScope {
public:
    // Drops any open channel and opens one of the type; a failure leaves the constructor.
    SecureChannelScope(std::shared_ptr<CardBase> card, SecureChannelType type);
    SecureChannelScope(const SecureChannelScope&) = delete;
    SecureChannelScope& operator=(const SecureChannelScope&) = delete;
    // Drops the channel; lets no exception out (a release that fails is logged).
    virtual ~SecureChannelScope();

private:
    CardBase* card_;
};

}  // namespace Orv::Middleware::Terminal
