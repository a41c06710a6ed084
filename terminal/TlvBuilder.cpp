// BER length codec, the nested TLV writer and the bounded tag-path reader.
#include "terminal/TlvBuilder.h"

#include <algorithm>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

// The largest length the two-byte form can carry. Sizes are tested against it before the cast to
// 16 bits, where 65536 would turn into 0.
constexpr std::size_t kMaxValueSize = 0xFFFF;
// The same byte can also be a tag. The two don't clash because FindOffset tests for a separator
// only right after a complete tag: in 2F 2F 2F the middle byte separates two tags 2F.
constexpr std::uint8_t kPathSeparator = 0x2F;

[[noreturn]] void ThrowLengthTagNotRecognized() {
    throw TerminalException(TerminalError::InvalidArgument, "Length tag not recognized.");
}

[[noreturn]] void ThrowValueTooLarge() {
    throw TerminalException(TerminalError::InvalidArgument, "Tag value to large.");
}

// Leaves the short form and the long forms with one or two length bytes, which fit 16 bits. 80 is
// BER's indefinite form and states no length at all.
bool IsRefusedLengthByte(std::uint8_t first) { return first == 0x80 || first > 0x82; }

// The tag size of a tag the caller writes; a tag that is empty or does not end within its bytes cannot be
// written.
std::size_t RequireCompleteTag(const ByteVector& tag) {
    // Callers copy just this many bytes, so anything behind the first complete tag is dropped: 5F
    // 20 01 is written as 5F 20.
    const std::size_t size = GetBerTagSize(tag);
    if (size == 0) {
        throw TerminalException(TerminalError::InvalidArgument, "Input value not supported.");
    }
    return size;
}

}  // namespace

// 200 gives 81 C8 and 300 gives 82 01 2C. Close relies on the first byte always being present and
// on the rest being what a one-byte placeholder lacks.
ByteVector EncodeBerLength(std::uint16_t length) {
    if (length < 0x80) {
        return ByteVector{static_cast<std::uint8_t>(length)};
    }
    if (length <= 0xFF) {
        return ByteVector{0x81, static_cast<std::uint8_t>(length)};
    }
    return ByteVector{0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
}

std::uint16_t DecodeBerLength(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        detail::ThrowInputSizeUnexpected();
    }
    const std::uint8_t first = bytes[0];
    if (first < 0x80) {
        return first;
    }
    if (IsRefusedLengthByte(first)) {
        ThrowLengthTagNotRecognized();
    }
    // Can only be 1 or 2 after the refusal above. The first byte counts too, so 82 01 is too
    // short: two bytes are there and three are needed.
    const std::size_t following = first & 0x0F;
    if (bytes.size() <= following) {
        detail::ThrowInputSizeUnexpected();
    }
    return following == 1 ? bytes[1] : static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
}

std::uint16_t DecodeBerLength(const ByteVector& bytes, std::size_t position) {
    // A position equal to the size passes and yields an empty span, which the span overload
    // refuses. A larger one must be stopped here, since subspan has no defined result for it.
    if (position > bytes.size()) {
        detail::ThrowInputSizeUnexpected();
    }
    return DecodeBerLength(std::span<const std::uint8_t>(bytes).subspan(position));
}

std::size_t GetBerLengthSize(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        detail::ThrowInputSizeUnexpected();
    }
    // Judges the first byte alone: 84 gives 5 even if fewer bytes follow or DecodeBerLength would
    // refuse it. Callers compare the result with the bytes they have.
    return (bytes[0] & 0x80) == 0 ? 1 : 1 + (bytes[0] & 0x0F);
}

std::size_t GetBerLengthSize(const ByteVector& bytes, std::size_t position) {
    if (position > bytes.size()) {
        detail::ThrowInputSizeUnexpected();
    }
    return GetBerLengthSize(std::span<const std::uint8_t>(bytes).subspan(position));
}

std::size_t GetBerTagSize(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return 0;
    }
    if ((bytes[0] & 0x1F) != 0x1F) {
        return 1;
    }
    // Bit 7 set means another tag byte follows, so 9F 81 01 has size 3, while 9F 81 alone never
    // ends and gives 0.
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if ((bytes[i] & 0x80) == 0) {
            return i + 1;
        }
    }
    return 0;
}

std::size_t CompareBerTag(std::span<const std::uint8_t> pathTag, std::span<const std::uint8_t> dataTag) {
    // Requiring equal sizes keeps a one-byte path tag off the first byte of a longer data tag, and a path tag
    // cut short off a longer data tag that merely starts the same way.
    const std::size_t size = GetBerTagSize(pathTag);
    if (size == 0 || GetBerTagSize(dataTag) != size) {
        return 0;
    }
    // The equal sizes found above also guarantee that dataTag holds enough bytes for this
    // comparison. Whatever follows the tag in the path is ignored.
    return std::equal(pathTag.begin(), pathTag.begin() + static_cast<std::ptrdiff_t>(size), dataTag.begin())
               ? size
               : 0;
}

ByteVector ParseTlvPath(std::string_view path) {
    ByteVector bytes;
    bytes.reserve(path.size() / 2 + 1);
    std::size_t k = 0;
    while (k < path.size()) {
        if (path[k] == '/') {
            bytes.push_back(kPathSeparator);
            ++k;
            continue;
        }
        // A single character left at the end, as in "62/8", is refused here because the pair below
        // would reach past the path.
        if (k + 1 >= path.size()) {
            detail::ThrowInputSizeUnexpected();
        }
        bytes.push_back(HexPairToByte(path.begin() + static_cast<std::ptrdiff_t>(k),
                                      path.begin() + static_cast<std::ptrdiff_t>(k + 2)));
        k += 2;
    }
    return bytes;
}

TlvBuilder::TlvBuilder(ByteVector data) : data_(std::move(data)) {}

// Each open element contains everything written after it, at any depth, so all of them grow
// together.
void TlvBuilder::GrowOpenElements(std::size_t bytes) {
    for (std::size_t& size : openSizes_) {
        size += bytes;
    }
}

void TlvBuilder::Open(const ByteVector& tag) {
    const std::size_t tagSize = RequireCompleteTag(tag);
    data_.insert(data_.end(), tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(tagSize));
    data_.push_back(0x00);
    // Runs before the new element is pushed, because its tag and placeholder count as content of
    // the enclosing elements and not of itself.
    GrowOpenElements(tagSize + 1);
    openPositions_.push_back(data_.size() - 1);
    openSizes_.push_back(0);
}

void TlvBuilder::Open(std::string_view hexTag) { Open(StringToBytes(hexTag, Encoding::Hex)); }

void TlvBuilder::Add(const ByteVector& tag, const ByteVector& value) {
    if (value.size() > kMaxValueSize) {
        ThrowValueTooLarge();
    }
    const std::size_t tagSize = RequireCompleteTag(tag);
    const ByteVector lengthField = EncodeBerLength(static_cast<std::uint16_t>(value.size()));
    data_.insert(data_.end(), tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(tagSize));
    data_.insert(data_.end(), lengthField.begin(), lengthField.end());
    data_.insert(data_.end(), value.begin(), value.end());
    // The whole element, header included, is content of every element still open.
    GrowOpenElements(tagSize + lengthField.size() + value.size());
}

void TlvBuilder::Add(std::string_view hexTag, const ByteVector& value) {
    Add(StringToBytes(hexTag, Encoding::Hex), value);
}

void TlvBuilder::Add(std::string_view hexTag, std::uint8_t value) {
    Add(StringToBytes(hexTag, Encoding::Hex), ByteVector{value});
}

void TlvBuilder::Close() {
    if (openPositions_.empty()) {
        throw TerminalException(
            TerminalError::InvalidOperation,
            std::string(GetErrorMessage(static_cast<std::int32_t>(TerminalError::InvalidOperation))),
            "No open element to close.");
    }
    const std::size_t size = openSizes_.back();
    // A larger length would be cut to 16 bits and corrupt the structure; the element stays open.
    if (size > kMaxValueSize) {
        ThrowValueTooLarge();
    }
    // Positions of the outer elements stay valid through the insertion below, since their
    // placeholders lie before this one.
    const std::size_t position = openPositions_.back();
    openPositions_.pop_back();
    openSizes_.pop_back();

    const ByteVector lengthField = EncodeBerLength(static_cast<std::uint16_t>(size));
    data_[position] = lengthField[0];
    data_.insert(data_.begin() + static_cast<std::ptrdiff_t>(position) + 1, lengthField.begin() + 1,
                 lengthField.end());
    // Open already counted the placeholder, so only the extra length bytes are added. With 200
    // content bytes the placeholder becomes 81, C8 is inserted and each outer size grows by 1.
    GrowOpenElements(lengthField.size() - 1);
}

ByteVector TlvBuilder::GetValue(std::string_view path) const {
    const ByteVector pathBytes = ParseTlvPath(path);
    return FindValue(pathBytes.data(), pathBytes.size());
}

ByteVector TlvBuilder::FindValue(const std::uint8_t* path, std::size_t pathLength) const {
    const std::ptrdiff_t offset = FindOffset(path, pathLength, data_.data(), data_.size());
    // Both negative results end up as an empty value, which a caller can't tell from an element of
    // length 0. A refused length byte still throws.
    if (offset < 0) {
        return {};
    }
    // FindOffset has checked that the whole element lies inside the data.
    const auto lengthField = std::span<const std::uint8_t>(data_).subspan(static_cast<std::size_t>(offset));
    const std::size_t valueStart = static_cast<std::size_t>(offset) + GetBerLengthSize(lengthField);
    const std::size_t length = DecodeBerLength(lengthField);
    return ByteVector(data_.begin() + static_cast<std::ptrdiff_t>(valueStart),
                      data_.begin() + static_cast<std::ptrdiff_t>(valueStart + length));
}

// Path 6F 2F 84 over 6F 04 84 02 A0 00: tag 6F matches, the search narrows to offsets 2 to 6, tag
// 84 matches there and 3 is returned, the offset of its length byte.
std::ptrdiff_t TlvBuilder::FindOffset(const std::uint8_t* path, std::size_t pathLength,
                                      const std::uint8_t* data, std::size_t dataLength) {
    if (path == nullptr || pathLength == 0 || data == nullptr) {
        return NotFound;
    }
    const std::span<const std::uint8_t> pathBytes(path, pathLength);
    const std::span<const std::uint8_t> bytes(data, dataLength);

    std::size_t i = 0;           // position in the path
    std::size_t o = 0;           // start of the current element
    std::size_t e = dataLength;  // end (exclusive) of the enclosing element
    while (o < e) {
        const std::span<const std::uint8_t> element = bytes.subspan(o, e - o);
        const std::size_t tagSize = GetBerTagSize(element);
        if (tagSize == 0 || tagSize >= element.size()) {
            return NotFound;  // the tag or its length field runs past the enclosing element
        }
        const std::size_t lengthAt = o + tagSize;
        const std::span<const std::uint8_t> lengthField = bytes.subspan(lengthAt, e - lengthAt);
        // Must come before the size is taken, which would accept such a byte. It applies to
        // skipped elements too, so a bad length ahead of the wanted element ends the search with
        // an exception.
        if (IsRefusedLengthByte(lengthField[0])) {
            ThrowLengthTagNotRecognized();
        }
        const std::size_t lengthSize = GetBerLengthSize(lengthField);
        if (lengthSize > lengthField.size()) {
            return NotFound;
        }
        const std::size_t valueStart = lengthAt + lengthSize;
        const std::size_t elementEnd = valueStart + DecodeBerLength(lengthField);
        if (elementEnd > e) {
            return NotFound;  // the value runs past the enclosing element
        }

        // The path position moves only on a match, so siblings are compared with the same path tag
        // until one fits or the enclosing element ends.
        const std::size_t matched = CompareBerTag(pathBytes.subspan(i), element);
        if (matched == 0) {
            o = elementEnd;
            continue;
        }
        i += matched;
        if (i == pathLength) {
            return static_cast<std::ptrdiff_t>(lengthAt);
        }
        if (path[i] != kPathSeparator) {
            return PathMismatch;
        }
        ++i;
        if (i == pathLength) {
            return NotFound;  // a path that ends with "/" names no element
        }
        // Descends into the first match for good: if the rest of the path isn't inside it, a later
        // sibling with the same tag is not tried.
        o = valueStart;
        e = elementEnd;
    }
    return NotFound;
}

}  // namespace Orv::Middleware::Terminal
