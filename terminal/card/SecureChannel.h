// The secure-messaging channel interface and the channel types a card profile can open.
#pragma once

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "terminal/ApduCommand.h"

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

// Announces (reader name, type, channel) whenever a card profile opens or drops its channel, so that every
// card profile of the same reader uses the same channel.
using SecureChannelChangedSignal =
    boost::signals2::signal<void(const std::string&, SecureChannelType, std::shared_ptr<ISecureChannel>)>;

SecureChannelChangedSignal& SecureChannelChanged();

}  // namespace Orv::Middleware::Terminal
