// Fuzz target for reading card data: the tag-path search over arbitrary bytes with arbitrary paths (as path
// bytes and as path text), the BER length codec at the first positions, and a write-then-read round trip.
// Input layout: byte 0 gives the path length (mod 32), then come the path bytes, then the TLV data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/ByteVector.h"
#include "terminal/TerminalException.h"
#include "terminal/TlvBuilder.h"

using namespace Orv::Middleware::Terminal;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Bad input may be refused, but only as an argument error (-4).
template <typename Call>
void RefusedOnlyAsArgumentError(Call&& call) {
    try {
        call();
    } catch (const TerminalException& e) {
        Check(e.GetCode() == -4);
    }
}

void SearchByPathBytes(const ByteVector& path, const ByteVector& data) {
    RefusedOnlyAsArgumentError([&] {
        const std::ptrdiff_t offset =
            TlvBuilder::FindOffset(path.data(), path.size(), data.data(), data.size());
        const ByteVector value = TlvBuilder(data).FindValue(path.data(), path.size());
        if (offset < 0) {
            Check(offset == TlvBuilder::NotFound || offset == TlvBuilder::PathMismatch);
            Check(value.empty());
            return;
        }
        // The value must be the bytes right after a length field that lies wholly inside the data.
        const auto at = static_cast<std::size_t>(offset);
        Check(at < data.size());
        const std::size_t valueStart = at + GetBerLengthSize(data, at);
        Check(valueStart + value.size() <= data.size());
        Check(DecodeBerLength(data, at) == value.size());
        Check(std::equal(value.begin(), value.end(), data.begin() + static_cast<std::ptrdiff_t>(valueStart)));
    });
}

void SearchByPathText(const ByteVector& path, const ByteVector& data) {
    const std::string_view text(reinterpret_cast<const char*>(path.data()), path.size());
    RefusedOnlyAsArgumentError([&] { TlvBuilder(data).GetValue(text); });
}

void DecodeLengths(const ByteVector& data) {
    for (std::size_t position = 0; position <= data.size() && position < 64; ++position) {
        RefusedOnlyAsArgumentError([&] {
            const std::size_t size = GetBerLengthSize(data, position);
            const std::uint16_t length = DecodeBerLength(data, position);
            Check(size <= data.size() - position);
            Check(DecodeBerLength(EncodeBerLength(length)) == length);
        });
    }
}

// When the path bytes are one whole tag, wrapping the data in it inside a constructed element and searching
// for it must give the data back.
void WriteThenRead(const ByteVector& tag, const ByteVector& data) {
    if (tag.empty() || GetBerTagSize(tag) != tag.size()) {
        return;
    }
    RefusedOnlyAsArgumentError([&] {
        TlvBuilder writer;
        writer.Open("30");
        writer.Add(tag, data);
        writer.Close();
        ByteVector path{0x30, 0x2F};
        path.insert(path.end(), tag.begin(), tag.end());
        Check(writer.FindValue(path.data(), path.size()) == data);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t pathLength = std::min<std::size_t>(input[0] % 32, size - 1);
    const ByteVector path(input + 1, input + 1 + pathLength);
    ByteVector data(input + 1 + pathLength, input + size);
    data.shrink_to_fit();

    SearchByPathBytes(path, data);
    SearchByPathText(path, data);
    DecodeLengths(data);
    WriteThenRead(path, data);
    return 0;
}
