// BER-TLV as the card and its files use it: the length codec, a writer of nested elements and a reader of
// values by tag path ("04/01" is tag 01 inside tag 04). The data read here comes from the card, so every step
// of the search stays inside the data and inside the enclosing element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

// The shortest length form: 1 byte for 0-127, 81 xx for 128-255, 82 xx xx for 256-65535.
ByteVector EncodeBerLength(std::uint16_t length);

// The length whose field starts at bytes[0]. A first byte 80 or 83-FF is refused with "Length tag not
// recognized."; a field that runs past the bytes with "Input size different than expected.".
std::uint16_t DecodeBerLength(std::span<const std::uint8_t> bytes);
std::uint16_t DecodeBerLength(const ByteVector& bytes, std::size_t position);

// The size of the length field starting at bytes[0]: 1 when bit 7 is clear, otherwise 1 + its low four bits.
// An empty range (or a position at the end) is refused with "Input size different than expected.".
std::size_t GetBerLengthSize(std::span<const std::uint8_t> bytes);
std::size_t GetBerLengthSize(const ByteVector& bytes, std::size_t position);

// The size of the tag starting at bytes[0]: one byte unless its low five bits are all set, then up to and
// including the first following byte with bit 7 clear. 0 when the tag does not end within the bytes.
std::size_t GetBerTagSize(std::span<const std::uint8_t> bytes);

// The tag at the start of pathTag against the tag at the start of dataTag: the tag size when both are
// complete, equally long and equal, otherwise 0.
std::size_t CompareBerTag(std::span<const std::uint8_t> pathTag, std::span<const std::uint8_t> dataTag);

// "62/80" -> 62 2F 80: every "/" becomes 0x2F, every other pair of characters one byte.
ByteVector ParseTlvPath(std::string_view path);

class TlvBuilder {
public:
    static constexpr std::ptrdiff_t NotFound = -1;
    static constexpr std::ptrdiff_t PathMismatch = -2;

    TlvBuilder() = default;
    explicit TlvBuilder(ByteVector data);

    // Writing. Callers open and close in strict nesting and take the data after the last close.
    void Open(const ByteVector& tag);
    void Open(std::string_view hexTag);
    void Add(const ByteVector& tag, const ByteVector& value);
    void Add(std::string_view hexTag, const ByteVector& value);
    void Add(std::string_view hexTag, std::uint8_t value);
    void Close();

    ByteVector GetData() const { return data_; }

    // Reading. The value of the element at the path, empty when there is none.
    ByteVector GetValue(std::string_view path) const;
    ByteVector FindValue(const std::uint8_t* path, std::size_t pathLength) const;

    // The offset of the length field of the element at the path; NotFound when no element matches (or the
    // element runs past its data or its enclosing element), PathMismatch when the path goes on after a tag
    // without a "/".
    static std::ptrdiff_t FindOffset(const std::uint8_t* path, std::size_t pathLength,
                                     const std::uint8_t* data, std::size_t dataLength);

private:
    void GrowOpenElements(std::size_t bytes);

    ByteVector data_;
    // Per open constructed element: the offset of its one-byte length placeholder and its content size so
    // far.
    std::vector<std::size_t> openPositions_;
    std::vector<std::size_t> openSizes_;
};

}  // namespace Orv::Middleware::Terminal
