// Key operations on the card. Both commands of a pair go through Card::Execute back to back; the second
// relies on the environment the first one set.
#include "terminal/card/KeyCommands.h"

#include <utility>

#include "terminal/ApduCommand.h"
#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::uint8_t kCla = 0x00;
constexpr std::uint8_t kInsManageSecurityEnvironment = 0x22;
// P1 of the command; the template tag that follows it as P2 tells the card which kind of operation
// the key is being set for.
constexpr std::uint8_t kSet = 0x41;
constexpr std::uint8_t kAuthenticationTemplate = 0xA4;
constexpr std::uint8_t kConfidentialityTemplate = 0xB8;
constexpr std::uint8_t kAlgorithmSignature = 0x02;
constexpr std::uint8_t kAlgorithmDecipherment = 0x1A;
constexpr std::uint8_t kInsInternalAuthenticate = 0x88;
constexpr std::uint8_t kInsPerformSecurityOperation = 0x2A;
// P1 names what the card returns and P2 what it is sent: plain value out, enciphered value in.
constexpr std::uint8_t kPlainValue = 0x80;
constexpr std::uint8_t kEncipheredValue = 0x86;
// The padding-indicator byte put in front of the cryptogram.
constexpr std::uint8_t kPaddingIndicator = 0x81;

// The data field is two TLV elements, 80 for the algorithm and 84 for the key. Signing with key
// reference 05 sends 80 01 02 84 01 05. A refusal by the card throws here, so the operation that
// depends on this environment is not sent.
void SetEnvironment(Card& card, std::uint8_t templateTag, std::uint8_t algorithm, std::uint8_t keyReference) {
    card.Execute(ApduCommand(kCla, kInsManageSecurityEnvironment, kSet, templateTag,
                             ByteVector{0x80, 0x01, algorithm, 0x84, 0x01, keyReference}, 0x00));
}

// Turns a key without a card into an exception before anything is dereferenced. The two PrivateKey
// methods below replace that InvalidState with their own InternalError.
Card& CardOf(const PrivateKey& key) {
    Card* card = key.GetCard();
    if (card == nullptr) throw TerminalException(TerminalError::InvalidState, "Card object has no card.");
    return *card;
}

}  // namespace

// The second command carries no key reference; the card uses the key chosen just before. Another
// SetEnvironment slipped in between would make it work with a different key.
ByteVector InternalAuthenticate(Card& card, std::uint8_t keyReference, const ByteVector& data) {
    SetEnvironment(card, kAuthenticationTemplate, kAlgorithmSignature, keyReference);
    return card.Execute(ApduCommand(kCla, kInsInternalAuthenticate, 0x00, 0x00, data, 0x00)).GetData();
}

ByteVector PsoDecipher(Card& card, std::uint8_t keyReference, const ByteVector& data) {
    SetEnvironment(card, kConfidentialityTemplate, kAlgorithmDecipherment, keyReference);
    ByteVector payload;
    // One byte more than the cryptogram, for the indicator in front: 256 bytes of input make a
    // payload of 257.
    payload.reserve(data.size() + 1);
    payload.push_back(kPaddingIndicator);
    payload.insert(payload.end(), data.begin(), data.end());
    return card
        .Execute(ApduCommand(kCla, kInsPerformSecurityOperation, kPlainValue, kEncipheredValue,
                             std::move(payload), 0x00))
        .GetData();
}

// Callers learn only that the operation failed: the cause (an identifier, a card status, a reset connection)
// stays here.
ByteVector PrivateKey::SignWithKey(const ByteVector& data) {
    try {
        // The identifier is the key reference in hexadecimal text, "05" for 0x05. It is converted
        // inside the try so that a malformed one ends in the same InternalError as a card failure.
        const std::uint8_t reference = HexTextToByte(GetIdentifier());
        return InternalAuthenticate(CardOf(*this), reference, data);
    } catch (...) {
        throw TerminalException(TerminalError::InternalError, "Unable to encrypt provided data.");
    }
}

ByteVector PrivateKey::DecipherWithKey(const ByteVector& data) {
    try {
        // Conversion and the card check both precede PsoDecipher, so a bad identifier or a key
        // without a card fails with no command sent.
        const std::uint8_t reference = HexTextToByte(GetIdentifier());
        return PsoDecipher(CardOf(*this), reference, data);
    } catch (...) {
        throw TerminalException(TerminalError::InternalError, "Unable to decrypt provided data.");
    }
}

}  // namespace Orv::Middleware::Terminal
