// Command and response APDUs as the simulated card sees them: parsed from the bytes that arrive and encoded
// for the answer, and the status words the card answers. Written from the card's side; nothing here is shared
// with the host library. The card core, its layers and its secure messaging all use these records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Orv::CardSim {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

struct CommandApdu {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes data{};
    std::optional<std::uint8_t>
        le{};                      // the short Le byte as sent (00 stands for 256); absent in cases 1 and 3
    bool secureMessaging = false;  // set by the secure-messaging layer when the command arrived protected

    // The number of response bytes the terminal accepts: 0 when Le is absent, 256 for Le 00.
    std::size_t ExpectedLength() const { return le ? (*le == 0 ? 256 : *le) : 0; }
    // Short APDU bytes: header, Lc and data when there are data, Le when present.
    Bytes Encode() const;
};

// Reads a short command APDU (cases 1 to 4). Extended lengths and an Lc that disagrees with the length give
// nothing: the card answers those 6700.
std::optional<CommandApdu> ParseCommandApdu(ByteSpan apdu);

struct ResponseApdu {
    Bytes data{};
    std::uint16_t sw = 0x9000;

    Bytes Encode() const;  // data, then SW1 SW2
};

namespace StatusWord {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kMoreData = 0x6100;  // SW2 carries the length of the next piece (00: 256)
inline constexpr std::uint16_t kEndOfData = 0x6282;
inline constexpr std::uint16_t kAuthenticationFailed = 0x6300;
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kSecureMessagingNotSupported = 0x6882;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kSmDataObjectsMissing = 0x6987;
inline constexpr std::uint16_t kSmDataObjectsIncorrect = 0x6988;
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kReferenceNotFound = 0x6A88;
inline constexpr std::uint16_t kWrongLe = 0x6C00;  // SW2 carries the exact length
inline constexpr std::uint16_t kInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kClaNotSupported = 0x6E00;
}  // namespace StatusWord

// Upper-case hexadecimal, two digits per byte, and back (spaces allowed between bytes; nothing on bad input).
std::string ToHex(ByteSpan bytes);
std::optional<Bytes> FromHex(std::string_view text);

}  // namespace Orv::CardSim
