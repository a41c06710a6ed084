// Device authentication with the card and the set-up of the secure channel that follows it: MANAGE SECURITY
// ENVIRONMENT naming the card's device key, GET CHALLENGE and one MUTUAL AUTHENTICATE, after which host and
// card share fresh secure-messaging keys.
#pragma once

#include <cstdint>
#include <memory>

#include "terminal/ByteVector.h"
#include "terminal/card/EidSecureChannel.h"

namespace Orv::Middleware::Terminal {

class Card;
class File;

// The host side of an authentication whose device keys the card-management service holds. Each call replaces
// the buffer's contents with the service's answer; failures are TerminalExceptions.
class ISecureChannelService {
public:
    virtual ~ISecureChannelService() = default;
    // In: the host's 64-byte authentication input. Out: the 72-byte token for the card (cryptogram and MAC).
    virtual void MutualAuthenticate(ByteVector& buffer) = 0;
    // In: the card's 64-byte cryptogram (without its MAC). Out: the 64 deciphered bytes
    // RND.ICC, SN.ICC, RND.IFD, SN.IFD, K.ICC.
    virtual void VerifyMutualAuthenticate(ByteVector& buffer) = 0;
};

// Card key references of the device key objects.
inline constexpr std::uint8_t DevUserKeyReference = 0x0C;
inline constexpr std::uint8_t DevAdminKeyReference = 0x0A;

// Runs the authentication through the card's Execute (unprotected: the caller has dropped any channel) and
// returns the new channel. With a service the service computes the host's cryptograms and the keys are not
// used; without one, encryptionKey and macKey are the 16-byte device keys. serialNumberFile is EF.SN; its
// last 8 bytes are SN.ICC. Failures: -5 with the status word for a refused command, -5 for an answer or
// serial number of the wrong length, -8 "Wrong MAC." and -8 "Wrong rndIfd or snIfd." when the card fails to
// prove itself, -8 for a service answer of the wrong length, and whatever the service raises.
std::shared_ptr<EidSecureChannel> EstablishSecureChannel(Card& card, const File& serialNumberFile,
                                                         std::uint8_t keyReference,
                                                         const ByteVector& encryptionKey,
                                                         const ByteVector& macKey,
                                                         ISecureChannelService* service);

}  // namespace Orv::Middleware::Terminal
