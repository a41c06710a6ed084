#include "terminal/card/CardBase.h"

#include <boost/signals2/signal.hpp>

#include "terminal/SignalConnection.h"
#include "terminal/TerminalException.h"
#include "terminal/card/ResponseChain.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr int kAttempts = 3;
constexpr int kChannelAttempts = 2;

// "6A88" for 0x6A88.
std::string StatusText(std::uint16_t statusWord) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, statusWord >>= 4)
        text[static_cast<std::size_t>(i)] = digits[statusWord & 0xF];
    return text;
}

using SecureChannelChangedSignal =
    boost::signals2::signal<void(const std::string&, SecureChannelType, std::shared_ptr<ISecureChannel>)>;

SecureChannelChangedSignal& SecureChannelChanged() {
    static SecureChannelChangedSignal signal;
    return signal;
}

}  // namespace

Connection ConnectSecureChannelChanged(const SecureChannelChangedSlot& slot) {
    return MakeConnection(SecureChannelChanged().connect(slot));
}

void AnnounceSecureChannelChanged(const std::string& readerName, SecureChannelType type,
                                  const std::shared_ptr<ISecureChannel>& channel) {
    SecureChannelChanged()(readerName, type, channel);
}

CardBase::CardBase(std::string readerName, std::shared_ptr<ICommandHandler> connection)
    : readerName_(std::move(readerName)), connection_(std::move(connection)) {
    subscription_ = ConnectSecureChannelChanged(
        [this](const std::string& reader, SecureChannelType type, std::shared_ptr<ISecureChannel> channel) {
            OnSecureChannelChanged(reader, type, channel);
        });
}

CardBase::~CardBase() {
    subscription_.Disconnect();
    secureChannel_.reset();
    connection_.reset();
}

std::uint8_t CardBase::GetMaxDataSize() {
    std::lock_guard guard(lock_);
    return secureChannel_ ? secureChannel_->GetMaxDataSize() : connection_->GetMaxDataSize();
}

void CardBase::BeginTransaction() {
    std::lock_guard guard(lock_);
    for (int attempt = 1;; ++attempt) {
        try {
            connection_->BeginTransaction();
            return;
        } catch (const TerminalException& e) {
            if (!e.Is(TerminalError::ConnectionReset) || attempt == kAttempts) throw;
        }
        ReopenRecordedChannel();
    }
}

void CardBase::EndTransaction() {
    std::lock_guard guard(lock_);
    try {
        connection_->EndTransaction();
    } catch (const TerminalException& e) {
        if (!e.Is(TerminalError::ConnectionReset)) throw;
        // The card forgot the channel with the reset; the next SetSecureChannel replaces the object.
        secureChannelType_ = SecureChannelType::None;
        ++resets_;
    }
}

bool CardBase::IsCardPresent() {
    std::lock_guard guard(lock_);
    return connection_->IsCardPresent();
}

void CardBase::Reconnect() {
    std::lock_guard guard(lock_);
    connection_->Reconnect();
}

std::uint64_t CardBase::GetResetCount() {
    std::lock_guard guard(lock_);
    return resets_;
}

SecureChannelType CardBase::GetSecureChannelType() {
    std::lock_guard guard(lock_);
    return secureChannelType_;
}

ApduResponse CardBase::Execute(const ApduCommand& command) {
    std::lock_guard guard(lock_);
    for (int attempt = 1;; ++attempt) {
        try {
            return ExecuteOnce(command);
        } catch (const TerminalException& e) {
            if (!e.Is(TerminalError::ConnectionReset) || attempt == kAttempts) throw;
        }
        ReopenRecordedChannel();
    }
}

ApduResponse CardBase::ExecuteSingleAttempt(const ApduCommand& command) {
    std::lock_guard guard(lock_);
    try {
        return ExecuteOnce(command);
    } catch (const TerminalException& e) {
        if (e.Is(TerminalError::ConnectionReset)) ReopenRecordedChannel();
        throw;
    }
}

ApduResponse CardBase::ExecuteOnce(const ApduCommand& command) {
    const std::shared_ptr<ISecureChannel> channel = secureChannel_;
    if (!channel) return GatherUnprotected(connection_->Execute(command));

    ApduResponse response;
    try {
        // Collecting the rest of a protected answer belongs to its transmission: once the card has sent its
        // answer, a failure here leaves the channel's counter out of step with the card's.
        response = GatherUnprotected(connection_->Execute(channel->Wrap(command)));
    } catch (const TerminalException& e) {
        if (e.Is(TerminalError::ConnectionReset)) throw;
        SetSecureChannel(SecureChannelType::None);
        // A card that left took its channel along; its callers are told that it left.
        if (e.Is(TerminalError::CardHasBeenRemoved)) throw;
        throw TerminalException(TerminalError::SecureChannelCorrupt, "");
    } catch (...) {
        SetSecureChannel(SecureChannelType::None);
        throw;
    }
    try {
        return channel->Unwrap(response);
    } catch (const TerminalException& e) {
        if (e.Is(TerminalError::ConnectionReset)) throw;
        SetSecureChannel(SecureChannelType::None);
        // A bare status word cannot be unwrapped; it is kept in the detail, so a caller can still tell the
        // card's "not found" from a passing failure.
        throw TerminalException(TerminalError::SecureChannelCorrupt,
                                std::string("Secure channel unwrap response failed. ") + e.what(),
                                response.GetData().empty() ? StatusText(response.GetStatusWord()) : "");
    }
}

// After a reset the card has forgotten its channel: authenticate again with the recorded type.
void CardBase::ReopenRecordedChannel() {
    ++resets_;
    const SecureChannelType type = secureChannelType_;
    if (type == SecureChannelType::None) return;
    secureChannelType_ = SecureChannelType::None;
    SetSecureChannel(type);
}

// GET RESPONSE always travels unprotected, straight through the connection.
ApduResponse CardBase::GatherUnprotected(ApduResponse response) {
    return GatherResponseChain(std::move(response),
                               [this](const ApduCommand& command) { return connection_->Execute(command); });
}

std::shared_ptr<ISecureChannel> CardBase::OpenSecureChannel(SecureChannelType) { return nullptr; }

void CardBase::SetSecureChannel(SecureChannelType type) {
    std::lock_guard guard(lock_);
    for (int attempt = 1;; ++attempt) {
        std::string failure;
        try {
            secureChannel_.reset();
            secureChannelType_ = SecureChannelType::None;
            if (type != SecureChannelType::None) {
                secureChannel_ = OpenSecureChannel(type);
                secureChannelType_ = type;
            }
            AnnounceSecureChannelChanged(readerName_, secureChannelType_, secureChannel_);
            return;
        } catch (const TerminalException& e) {
            secureChannel_.reset();
            secureChannelType_ = SecureChannelType::None;
            if (e.Is(TerminalError::CardHasBeenRemoved)) throw;
            failure = e.what();
        } catch (const std::exception& e) {
            secureChannel_.reset();
            secureChannelType_ = SecureChannelType::None;
            failure = e.what();
        } catch (...) {
            secureChannel_.reset();
            secureChannelType_ = SecureChannelType::None;
            failure = "Secure channel set-up failed.";
        }
        if (attempt == kChannelAttempts)
            throw TerminalException(TerminalError::SecureChannelCorrupt, failure);
    }
}

void CardBase::OnSecureChannelChanged(const std::string& readerName, SecureChannelType type,
                                      const std::shared_ptr<ISecureChannel>& channel) {
    if (readerName != readerName_ || secureChannelType_ == type) return;
    secureChannelType_ = type;
    secureChannel_ = channel;
}

}  // namespace Orv::Middleware::Terminal
