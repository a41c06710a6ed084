#include "terminal/card/CardBase.h"

#include <algorithm>
#include <boost/signals2/signal.hpp>
#include <initializer_list>

#include "terminal/SignalConnection.h"
#include "terminal/TerminalException.h"
#include "terminal/card/ResponseChain.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr int kAttempts = 3;
constexpr int kChannelAttempts = 2;

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kInsCreateFile = 0xE0;
constexpr std::uint8_t kInsDeleteFile = 0xE4;
constexpr std::uint8_t kSelectByIdentifier = 0x00;
constexpr std::uint8_t kSelectByName = 0x04;
constexpr std::uint8_t kSelectByPathFromMasterFile = 0x08;

bool IsFileCommand(const ApduCommand& command, std::initializer_list<std::uint8_t> ins) {
    // The interindustry class, secure messaging and chaining bits aside.
    return (command.GetCla() & 0x80) == 0 && std::find(ins.begin(), ins.end(), command.GetIns()) != ins.end();
}

// SELECT 3F00 (or SELECT without data) by identifier: the master file, wherever the card stood.
bool SelectsMasterFile(const ApduCommand& command) {
    if (!IsFileCommand(command, {kInsSelect}) || command.GetP1() != kSelectByIdentifier) return false;
    const ByteVector& data = command.GetData();
    return data.empty() || data == ByteVector{0x3F, 0x00};
}

// The command acts on the card's current file or folder: the file READ BINARY and UPDATE BINARY work on,
// the folder CREATE FILE creates in, the file DELETE FILE deletes, the folder a SELECT by identifier or by
// relative path starts from. A reset makes the master file current, so such a command sent again after one
// may act elsewhere (a CREATE FILE meant for CD00 lands in the master file).
bool DependsOnCurrentFile(const ApduCommand& command) {
    if (IsFileCommand(command, {kInsReadBinary, kInsUpdateBinary, kInsCreateFile, kInsDeleteFile}))
        return true;
    if (!IsFileCommand(command, {kInsSelect}) || SelectsMasterFile(command)) return false;
    return command.GetP1() != kSelectByName && command.GetP1() != kSelectByPathFromMasterFile;
}

// The command may leave another file current than before.
bool MovesSelection(const ApduCommand& command) {
    return IsFileCommand(command, {kInsSelect, kInsCreateFile, kInsDeleteFile});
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
    // Between transactions another program may have selected any file.
    masterFileCurrent_ = false;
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
        masterFileCurrent_ = true;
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
    // After a reset the master file is current: a command that works on the current file is sent again only
    // when that was its file anyway. Otherwise the reset reaches the caller, whose routine starts over from
    // its own SELECT.
    const bool resendable = masterFileCurrent_ || !DependsOnCurrentFile(command);
    for (int attempt = 1;; ++attempt) {
        try {
            return ExecuteOnce(command);
        } catch (const TerminalException& e) {
            if (!e.Is(TerminalError::ConnectionReset)) throw;
            if (attempt == kAttempts) throw;
            if (!resendable) {
                ReopenRecordedChannel();
                throw;
            }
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
    if (MovesSelection(command)) masterFileCurrent_ = false;
    ApduResponse response = ExecuteOnChannel(command);
    if (SelectsMasterFile(command) && response.GetStatusWord() == 0x9000) masterFileCurrent_ = true;
    return response;
}

ApduResponse CardBase::ExecuteOnChannel(const ApduCommand& command) {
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
        // A bare status word cannot be unwrapped; the failure carries it, so a caller can still tell the
        // card's "not found" from a passing failure.
        std::string message = std::string("Secure channel unwrap response failed. ") + e.what();
        if (!response.GetData().empty())
            throw TerminalException(TerminalError::SecureChannelCorrupt, std::move(message));
        throw TerminalException(TerminalError::SecureChannelCorrupt, std::move(message), {},
                                response.GetStatusWord());
    }
}

// After a reset the card has forgotten its channel: authenticate again with the recorded type.
void CardBase::ReopenRecordedChannel() {
    ++resets_;
    masterFileCurrent_ = true;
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
