// Scope guards that close a PC/SC transaction and a secure channel on every way out of a card operation:
//     TransactionScope transaction(card);
//     SecureChannelScope channel(card, SecureChannelType::BuiltInKeys);
// The caller keeps the card alive for the life of the scopes.
#pragma once

#include <memory>

#include "terminal/ApduCommand.h"
#include "terminal/card/CardBase.h"

namespace Orv::Middleware::Terminal {

class TransactionScope {
public:
    explicit TransactionScope(std::shared_ptr<ICommandHandler> handler);
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;
    virtual ~TransactionScope();

private:
    ICommandHandler* handler_;
};

class SecureChannelScope {
public:
    SecureChannelScope(std::shared_ptr<CardBase> card, SecureChannelType type);
    SecureChannelScope(const SecureChannelScope&) = delete;
    SecureChannelScope& operator=(const SecureChannelScope&) = delete;
    virtual ~SecureChannelScope();

private:
    CardBase* card_;
};

}  // namespace Orv::Middleware::Terminal
