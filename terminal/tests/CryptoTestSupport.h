// Small helpers shared by the crypto tests: hexadecimal text to bytes and back, and the TerminalException
// expectation used by their tables of refused inputs.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>

#include "terminal/ByteVector.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal::TestSupport {

// Hex digits to bytes; blanks are ignored so that vectors can be written in groups.
inline ByteVector Hex(std::string_view text) {
    ByteVector bytes;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return bytes;
}

inline std::string ToHex(const ByteVector& bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto b : bytes) {
        text.push_back(Digits[b >> 4]);
        text.push_back(Digits[b & 0xF]);
    }
    return text;
}

inline ByteVector Bytes(std::string_view text) { return ByteVector(text.begin(), text.end()); }

// Runs `action` and expects a TerminalException with this code and message.
inline void ExpectTerminalError(const std::function<void()>& action, std::int32_t code,
                                const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), code);
        EXPECT_EQ(e.GetMessage(), message);
    }
}

}  // namespace Orv::Middleware::Terminal::TestSupport
