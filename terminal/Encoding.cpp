// Text, byte and Base64 conversions.
#include "terminal/Encoding.h"

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";
// Indexed by a six-bit value: 0 gives A, 26 gives a, 52 gives 0 and 63 gives the slash.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void ThrowEncodingNotSupported() {
    throw TerminalException(TerminalError::InvalidArgument, "Encoding not supported.");
}

[[noreturn]] void ThrowInputValueNotSupported() {
    throw TerminalException(TerminalError::InvalidArgument, "Input value not supported.");
}

}  // namespace

namespace detail {
void ThrowInputSizeUnexpected() {
    throw TerminalException(TerminalError::InvalidArgument, "Input size different than expected.");
}
}  // namespace detail

// Accepts both letter cases, so 'c' and 'C' both give 12. Any other character throws, so a result
// is always in 0 to 15.
std::uint8_t HexDigitValue(char character) {
    if (character >= '0' && character <= '9') {
        return static_cast<std::uint8_t>(character - '0');
    }
    if (character >= 'A' && character <= 'F') {
        return static_cast<std::uint8_t>(character - 'A' + 10);
    }
    if (character >= 'a' && character <= 'f') {
        return static_cast<std::uint8_t>(character - 'a' + 10);
    }
    ThrowInputValueNotSupported();
}

std::uint8_t HexTextToByte(std::string_view text) { return HexPairToByte(text.begin(), text.end()); }

ByteVector StringToBytes(std::string_view text, Encoding encoding) {
    // Comes before the switch, so empty text gives an empty vector whatever the encoding value is.
    if (text.empty()) {
        return {};
    }
    switch (encoding) {
        case Encoding::Raw:
            return ByteVector(text.begin(), text.end());
        case Encoding::Hex: {
            // An odd length must be refused before the loop, which takes two characters at a time
            // and would otherwise step past the end.
            if (text.size() % 2 != 0) {
                detail::ThrowInputSizeUnexpected();
            }
            ByteVector bytes;
            bytes.reserve(text.size() / 2);
            for (std::size_t i = 0; i < text.size(); i += 2) {
                bytes.push_back(HexPairToByte(text.begin() + i, text.begin() + i + 2));
            }
            return bytes;
        }
    }
    // Reached only by an encoding value outside the cases above, such as one cast from an integer.
    ThrowEncodingNotSupported();
}

// Mirrors StringToBytes: empty input returns early, and Raw copies the bytes unchanged, zero bytes
// included.
std::string BytesToString(const ByteVector& bytes, Encoding encoding) {
    if (bytes.empty()) {
        return {};
    }
    switch (encoding) {
        case Encoding::Raw:
            return std::string(bytes.begin(), bytes.end());
        case Encoding::Hex:
            return HexText(bytes.data(), bytes.size());
    }
    ThrowEncodingNotSupported();
}

std::string HexText(const std::uint8_t* data, std::size_t length, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? kUpperDigits : kLowerDigits;
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first: 0x39 gives '3' and then '9'.
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

// Goes through the big-endian bytes, so 0x9000 gives "9000" in Hex and the two characters 0x90,
// 0x00 in Raw.
std::string UInt16ToString(std::uint16_t value, Encoding encoding) {
    return BytesToString(UInt16ToBytes(value), encoding);
}

std::string ByteToString(std::uint8_t value, Encoding encoding) {
    switch (encoding) {
        case Encoding::Raw:
            // The explicit count keeps a zero value as a string of one character.
            return std::string(1, static_cast<char>(value));
        case Encoding::Hex:
            // Asks for lower-case letters explicitly, so 0xAB gives "ab".
            return HexText(&value, 1, HexCase::Lower);
    }
    ThrowEncodingNotSupported();
}

// An empty vector and a first byte of zero both give 0; callers that must tell them apart have to
// check the size. Further bytes are ignored.
std::uint8_t BytesToByte(const ByteVector& bytes) { return bytes.empty() ? 0 : bytes.front(); }

ByteVector ByteToBytes(std::uint8_t value) { return ByteVector{value}; }

ByteVector UInt16ToBytes(std::uint16_t value) {
    return ByteVector{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

// Inverse of UInt16ToBytes for two bytes: 90 00 gives 0x9000. A single byte is the low one, so 90
// gives 0x0090, and bytes after the second are ignored.
std::uint16_t BytesToUInt16(const ByteVector& bytes) {
    if (bytes.empty()) {
        return 0;
    }
    if (bytes.size() == 1) {
        return bytes[0];
    }
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Always four bytes, leading zeros included: 0x00012345 gives 00 01 23 45. Each cast keeps the low
// eight bits of the shifted value.
ByteVector IntToBigEndianBytes(std::uint32_t value) {
    return ByteVector{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::string EncodeBase64(const std::uint8_t* data, std::size_t length) {
    // Must precede the null test, since data() of an empty vector may be null and is valid input
    // here.
    if (length == 0) {
        return {};
    }
    if (data == nullptr) {
        ThrowInputValueNotSupported();
    }
    std::string text;
    // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 = 2 groups,
    // so 8 characters.
    text.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Joins three bytes into 24 bits, then cuts them into four six-bit indexes from the top:
        // 4D 61 6E gives 19, 22, 5, 46, which is "TWFu".
        const std::uint32_t group =
            std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        text.push_back(kBase64Alphabet[group >> 18 & 0x3F]);
        text.push_back(kBase64Alphabet[group >> 12 & 0x3F]);
        text.push_back(kBase64Alphabet[group >> 6 & 0x3F]);
        text.push_back(kBase64Alphabet[group & 0x3F]);
    }
    const std::size_t rest = length - i;
    // One or two bytes are left over. Missing bytes count as zero bits, and '=' fills the group to
    // four characters: 4D gives "TQ==", 4D 61 gives "TWE=".
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{data[i + 1]} << 8;
        }
        text.push_back(kBase64Alphabet[group >> 18 & 0x3F]);
        text.push_back(kBase64Alphabet[group >> 12 & 0x3F]);
        text.push_back(rest == 2 ? kBase64Alphabet[group >> 6 & 0x3F] : '=');
        text.push_back('=');
    }
    return text;
}

std::string EncodeBase64(const ByteVector& data) { return EncodeBase64(data.data(), data.size()); }

}  // namespace Orv::Middleware::Terminal
