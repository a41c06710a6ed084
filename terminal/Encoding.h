// Conversions between byte buffers and text (raw characters or hexadecimal digits), and Base64 output.
// Identifiers, references, status words and file paths travel through the library as hex text, so these sit
// under almost every card command. Every refusal is a TerminalException with code -4; nothing returns partial
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

enum class Encoding : int {
    Raw = 0,  // one character per byte, the character code is the byte
    Hex = 1,  // two hexadecimal digits per byte
};

ByteVector StringToBytes(std::string_view text, Encoding encoding);
// Hex output is upper-case ("0AFF").
std::string BytesToString(const ByteVector& bytes, Encoding encoding);
// The two bytes high first, then BytesToString (0x9000 -> "9000").
std::string UInt16ToString(std::uint16_t value, Encoding encoding);
// Hex output is lower-case ("0a").
std::string ByteToString(std::uint8_t value, Encoding encoding);

enum class HexCase { Upper, Lower };
// Two hex digits per byte of a raw buffer ("0AFF" or "0aff"); an empty buffer gives "".
std::string HexText(const std::uint8_t* data, std::size_t length, HexCase letters = HexCase::Upper);

// Exactly two hex digits -> one byte.
std::uint8_t HexTextToByte(std::string_view text);
// One hex digit -> 0-15.
std::uint8_t HexDigitValue(char character);

namespace detail {
[[noreturn]] void ThrowInputSizeUnexpected();
}

// The range [first, last) must hold exactly two hex digits.
template <typename Iterator>
std::uint8_t HexPairToByte(Iterator first, Iterator last) {
    if (std::distance(first, last) != 2) {
        detail::ThrowInputSizeUnexpected();
    }
    const std::uint8_t high = HexDigitValue(*first);
    const std::uint8_t low = HexDigitValue(*std::next(first));
    return static_cast<std::uint8_t>(high << 4 | low);
}

// The first byte; 0 for an empty vector.
std::uint8_t BytesToByte(const ByteVector& bytes);
ByteVector ByteToBytes(std::uint8_t value);
// Two bytes, high first.
ByteVector UInt16ToBytes(std::uint16_t value);
// The first two bytes, high first; 0 for an empty vector; a single byte is the value itself (its low byte).
std::uint16_t BytesToUInt16(const ByteVector& bytes);
// Four bytes, most significant first.
ByteVector IntToBigEndianBytes(std::uint32_t value);

// Standard Base64 with "=" padding and no line breaks.
std::string EncodeBase64(const std::uint8_t* data, std::size_t length);
std::string EncodeBase64(const ByteVector& data);

}  // namespace Orv::Middleware::Terminal
