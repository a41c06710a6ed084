// A PC/SC connection turned into a guarded command handler: the card lock, secure messaging, GET RESPONSE and
// the recovery from a reset connection.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "terminal/ApduCommand.h"
#include "terminal/Connection.h"
#include "terminal/card/SecureChannel.h"

namespace Orv::Middleware::Terminal {

class CardBase : public ICommandHandler {
public:
    CardBase(std::string readerName, std::shared_ptr<ICommandHandler> connection);
    CardBase(const CardBase&) = delete;
    CardBase& operator=(const CardBase&) = delete;
    ~CardBase() override;

    std::uint8_t GetMaxDataSize() override;
    void BeginTransaction() override;
    void EndTransaction() override;
    bool IsCardPresent() override;
    void Reconnect() override;
    // Sends one command (protected when a channel is open) and returns the card's answer, whatever its
    // status.
    ApduResponse Execute(const ApduCommand& command) override;

    // Drops the current channel and, for a type other than None, opens a new one; announces the result.
    virtual void SetSecureChannel(SecureChannelType type);
    // Builds a channel of the given type without recording it; a card profile without secure messaging has
    // none.
    virtual std::shared_ptr<ISecureChannel> OpenSecureChannel(SecureChannelType type);

    SecureChannelType GetSecureChannelType();
    const std::string& GetReaderName() const { return readerName_; }
    // How many connection resets this object has seen. A routine whose commands build on each other (select
    // a file, then read it) compares it before and after: after a reset the card has lost its selection.
    std::uint64_t GetResetCount();

protected:
    std::recursive_mutex& CardLock() { return lock_; }
    // One attempt of Execute: after a reset the recorded channel is re-opened and the -10 passed on, for a
    // caller that must start over with more than this command (the pieces of a chained command).
    ApduResponse ExecuteSingleAttempt(const ApduCommand& command);

private:
    void OnSecureChannelChanged(const std::string& readerName, SecureChannelType type,
                                const std::shared_ptr<ISecureChannel>& channel);
    // One attempt, noting where it leaves the card's current file.
    ApduResponse ExecuteOnce(const ApduCommand& command);
    ApduResponse ExecuteOnChannel(const ApduCommand& command);
    ApduResponse GatherUnprotected(ApduResponse response);
    void ReopenRecordedChannel();

    std::string readerName_;
    std::shared_ptr<ICommandHandler> connection_;
    std::shared_ptr<ISecureChannel> secureChannel_;
    SecureChannelType secureChannelType_ = SecureChannelType::None;
    std::uint64_t resets_ = 0;
    // The master file is known to be the card's current file: after a reset, or a SELECT of it in this
    // transaction.
    bool masterFileCurrent_ = false;
    ScopedConnection subscription_;
    std::recursive_mutex lock_;
};

}  // namespace Orv::Middleware::Terminal
