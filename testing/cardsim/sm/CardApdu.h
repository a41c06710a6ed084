// Command and response records of the simulated card's security layer, and the status words it answers.
#pragma once

#include <cstdint>
#include <optional>

#include "testing/cardsim/sm/CardCrypto.h"

namespace Orv::CardSim::Sm {

// A command as the card executes it: after secure messaging was removed when it arrived protected.
struct CommandApdu {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes data;
    std::optional<std::uint8_t>
        le;                        // the short Le byte as sent (00 stands for up to 256); absent in case 1/3
    bool secureMessaging = false;  // true when the command reached the card protected

    // Short APDU bytes: header, Lc and data when there are data, Le when present.
    Bytes Encode() const;
};

// Reads a short command APDU (cases 1 to 4). Extended lengths and an Lc that disagrees with the length give
// nothing: the card answers those 6700.
std::optional<CommandApdu> ParseCommandApdu(ByteSpan apdu);

// What a command handler gives back: the complete response data and the status word.
struct ResponseApdu {
    Bytes data;
    std::uint16_t sw = 0x9000;

    Bytes Encode() const;  // data || SW1 SW2
};

namespace StatusWord {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kAuthenticationFailed = 0x6300;
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kSecureMessagingNotSupported = 0x6882;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kSmDataObjectsMissing = 0x6987;
inline constexpr std::uint16_t kSmDataObjectsIncorrect = 0x6988;
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kReferenceNotFound = 0x6A88;
}  // namespace StatusWord

}  // namespace Orv::CardSim::Sm
