// The card's status words that callers act on, and the judgments every caller makes of a failed card
// operation. Each judgment reads the status word that the failure carries as a value, never its texts.
#pragma once

#include <cstdint>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace StatusWords {
inline constexpr std::uint16_t Ok = 0x9000;
inline constexpr std::uint16_t WrongLength = 0x6700;
inline constexpr std::uint16_t AuthenticationBlocked = 0x6983;
inline constexpr std::uint16_t NoCurrentFile = 0x6986;
inline constexpr std::uint16_t NotFound = 0x6A82;  // file or application
inline constexpr std::uint16_t ReferenceNotFound = 0x6A88;
inline constexpr std::uint16_t FileExists = 0x6A89;
}  // namespace StatusWords

// The card answered that what the command addressed is not on it (6A82 or 6A88), plainly or as the bare
// answer to a protected command.
bool IsNotOnCard(const TerminalException& failure);

// A failure that says nothing lasting about the card, so that a later attempt may well succeed: a reset or
// lost connection, a broken secure channel (whatever the card answered, the next attempt authenticates
// afresh), a PC/SC failure, an answer without a status word, or a status word of the card's execution errors
// (64xx, 65xx, 66xx) or failures without diagnosis (6Fxx). Any other status word decides.
bool IsPassingFailure(const TerminalException& failure);

}  // namespace Orv::Middleware::Terminal
