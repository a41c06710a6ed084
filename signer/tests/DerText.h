// A tiny DER writer for tests, independent of the code under test: expected structures are written out here
// element by element.
#pragma once

#include <initializer_list>
#include <string_view>

#include "terminal/ByteVector.h"
#include "terminal/Encoding.h"

namespace Orv::Middleware::Signer::Testing {

using Terminal::ByteVector;

inline ByteVector Hex(std::string_view text) {
    return Terminal::StringToBytes(text, Terminal::Encoding::Hex);
}

inline ByteVector Cat(std::initializer_list<ByteVector> parts) {
    ByteVector all;
    for (const ByteVector& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline ByteVector Tlv(std::uint8_t tag, const ByteVector& content) {
    ByteVector out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

}  // namespace Orv::Middleware::Signer::Testing
