// The secure-messaging channel interface and the channel types a card profile can open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "terminal/ApduCommand.h"
#include "terminal/Connection.h"

namespace Orv::Middleware::Terminal {

enum class SecureChannelType : int {
    None = 0,
    // Device authentication with the card class's built-in key set (card key reference 0C).
    BuiltInKeys = 4,
    // Device authentication whose host side runs in the card-management service (card key reference 0A).
    ServiceKeys = 5,
};

class ISecureChannel {
public:
    virtual std::uint8_t GetMaxDataSize() = 0;
    virtual ApduCommand Wrap(const ApduCommand& command) = 0;
    virtual ApduResponse Unwrap(const ApduResponse& response) = 0;

protected:
    // Channels are owned through shared pointers made from the concrete class, never deleted through this
    // type.
    virtual ~ISecureChannel() = default;
};

// Announced (reader name, type, channel) whenever a card profile opens or drops its channel, so that every
// card profile of the same reader uses the same channel.
using SecureChannelChangedSlot =
    std::function<void(const std::string&, SecureChannelType, std::shared_ptr<ISecureChannel>)>;

Connection ConnectSecureChannelChanged(const SecureChannelChangedSlot& slot);
// Runs every connected slot on the calling thread.
void AnnounceSecureChannelChanged(const std::string& readerName, SecureChannelType type,
                                  const std::shared_ptr<ISecureChannel>& channel);

}  // namespace Orv::Middleware::Terminal
