// BER length codec, the nested TLV writer and the tag-path reader, including card data that is cut short or
// malformed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/TlvBuilder.h"

namespace Orv::Middleware::Terminal {
namespace {

// Compares the builder's output byte for byte with hex literals, then looks values up in such data
// by tag path. Writing follows an Open, Add, Close order in which Close settles the length of the
// innermost open element, while reading walks sibling elements and descends one level per slash.
// Refused calls go through ExpectRefused, which pins both code and message, because callers can
// tell a bad length form, a short field and a bad value apart only by the text.
const std::string kSizeError = "Input size different than expected.";
const std::string kValueError = "Input value not supported.";
const std::string kLengthError = "Length tag not recognized.";
const std::string kTooLarge = "Tag value to large.";

// The failure recorded when the call returns is non-fatal, so a loop over cases goes on to the
// next one. An exception of another type is not caught here and fails the whole test. Code -4 is
// shared by the size, value and length refusals, hence the message check.
template <typename Call>
void ExpectRefused(Call&& call, const std::string& message, int code = -4) {
    try {
        call();
        ADD_FAILURE() << "expected refusal: " << message;
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), code);
        EXPECT_EQ(e.GetMessage(), message);
    }
}

// Hex text with optional blanks between the parts of a structure.
ByteVector Hex(std::string text) {
    std::erase(text, ' ');
    return StringToBytes(text, Encoding::Hex);
}

ByteVector Concat(ByteVector head, const ByteVector& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(BerLengthTest, EncodesShortestFormAndDecodesItBack) {
    struct Case {
        std::uint16_t length;
        std::string encoded;
    };
    // Each pair sits on a boundary: 127 is the last length held in one byte, 128 needs the 81
    // prefix, and 256 needs 82 with two bytes, high byte first.
    const std::vector<Case> cases = {
        {0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}, {65535, "82FFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const ByteVector encoded = Hex(c.encoded);
        EXPECT_EQ(EncodeBerLength(c.length), encoded);
        EXPECT_EQ(DecodeBerLength(encoded), c.length);
        EXPECT_EQ(GetBerLengthSize(encoded), encoded.size());
    }
    // Longer forms than needed are still read.
    EXPECT_EQ(DecodeBerLength(Hex("8105")), 5);
    EXPECT_EQ(DecodeBerLength(Hex("820005")), 5);
}

TEST(BerLengthTest, RefusesUnknownFormsAndFieldsCutShort) {
    // 83010203 carries all three of its announced bytes, so it is refused for its form. 84 and FF
    // stand alone and still give the length error, so the form is judged before the number of
    // bytes left.
    for (const char* field : {"80", "83010203", "84", "FF"}) {
        SCOPED_TRACE(field);
        ExpectRefused([&] { DecodeBerLength(Hex(field)); }, kLengthError);
    }
    // These forms are supported but incomplete: no byte at all, 81 without its one byte, 82 with
    // one of its two.
    for (const char* field : {"", "81", "8201"}) {
        SCOPED_TRACE(field);
        ExpectRefused([&] { DecodeBerLength(Hex(field)); }, kSizeError);
    }
    // The size rule reads only the first byte: 1 + its low four bits.
    EXPECT_EQ(GetBerLengthSize(Hex("05")), 1u);
    // A size is given even for forms DecodeBerLength refuses, and without the following bytes
    // being there: 83 gives 1 + 3 = 4. With the top bit clear, as in 05 above, the byte is itself
    // the length and the size is 1.
    EXPECT_EQ(GetBerLengthSize(Hex("83")), 4u);
    EXPECT_EQ(GetBerLengthSize(Hex("8F")), 16u);
    ExpectRefused([] { GetBerLengthSize(ByteVector{}); }, kSizeError);

    // Offset 1 skips the tag and lands on 82 01 00, which decodes to 256 although only two bytes
    // follow: decoding a length does not check that the value is there.
    const ByteVector response = Hex("6F8201000102");
    EXPECT_EQ(DecodeBerLength(response, 1), 256);
    EXPECT_EQ(GetBerLengthSize(response, 1), 3u);
    // The data has six bytes, so offset 6 is just past the end and 7 is beyond it. The second case
    // guards against an unsigned "size minus offset" wrapping to a huge remainder.
    ExpectRefused([&] { DecodeBerLength(response, 6); }, kSizeError);
    ExpectRefused([&] { DecodeBerLength(response, 7); }, kSizeError);
    ExpectRefused([&] { GetBerLengthSize(response, 7); }, kSizeError);
}

TEST(TlvWriterTest, PrimitiveLengthForms) {
    struct Case {
        std::size_t valueSize;
        std::string header;
    };
    const std::vector<Case> cases = {{0, "0400"}, {127, "047F"}, {128, "048180"}, {256, "04820100"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valueSize);
        const ByteVector value(c.valueSize, 0x5A);
        TlvBuilder builder;
        builder.Add("04", value);
        EXPECT_EQ(builder.GetData(), Concat(Hex(c.header), value));
    }

    TlvBuilder maximum;
    maximum.Add(Hex("04"), ByteVector(65535, 0x01));
    EXPECT_EQ(maximum.GetData().size(), 1u + 3u + 65535u);
    TlvBuilder tooLarge;
    ExpectRefused([&] { tooLarge.Add("04", ByteVector(65536, 0x01)); }, kTooLarge);
    // The size is refused before anything is written; a tag left behind would corrupt whatever is
    // added next.
    EXPECT_TRUE(tooLarge.GetData().empty());
}

TEST(TlvWriterTest, NestedElements) {
    TlvBuilder one;
    one.Open("30");
    one.Add("04", Hex("010203"));
    one.Close();
    EXPECT_EQ(one.GetData(), Hex("3005 0403010203"));

    TlvBuilder two;
    two.Open(Hex("30"));
    two.Open("A1");
    two.Add(Hex("04"), Hex("010203"));
    two.Close();
    two.Close();
    // The lengths build from the inside out: 04 03 plus three bytes is 5, so A1 gets 05, and its
    // two header bytes make 7 for the outer 30.
    EXPECT_EQ(two.GetData(), Hex("3007 A105 0403010203"));

    TlvBuilder tags;
    // A three-byte tag: the low five bits of BF are all set, 8A has its top bit set and so
    // continues, and 01 ends it. The content is 4 + 2 = 6 bytes, and the 02 added after Close
    // lands outside it.
    tags.Open("BF8A01");
    tags.Add("5F1F", std::uint8_t{0x41});
    tags.Add("80", ByteVector{});
    tags.Close();
    tags.Add("02", std::uint8_t{0x07});
    EXPECT_EQ(tags.GetData(), Hex("BF8A0106 5F1F0141 8000 020107"));
}

TEST(TlvWriterTest, LongerLengthOnCloseGrowsEveryOuterElement) {
    // 197 value bytes make a 200-byte element 04 81 C5 ...; each close needs 81 xx and lengthens the outer
    // ones.
    const ByteVector value(197, 0x33);
    TlvBuilder builder;
    builder.Open("30");
    builder.Open("A1");
    builder.Open("A2");
    builder.Add("04", value);
    builder.Close();
    builder.Close();
    builder.Close();
    const ByteVector data = builder.GetData();
    // Each header adds three bytes: 3 + 197 = 200 (C8), then 203 (CB), then 206 (CE).
    EXPECT_EQ(data, Concat(Hex("3081CE A181CB A281C8 0481C5"), value));
    EXPECT_EQ(TlvBuilder(data).GetValue("30/A1/A2/04"), value);

    // Crossing 255 inserts two bytes; a sibling added afterwards lands after the grown element.
    const ByteVector big(296, 0x44);
    TlvBuilder wide;
    wide.Open("30");
    wide.Open("A1");
    wide.Add("04", big);  // 04 82 01 28 + 296 = 300 bytes
    wide.Close();
    wide.Add("05", std::uint8_t{0x09});
    wide.Close();
    const ByteVector wideData = wide.GetData();
    // The A1 content is 300 bytes (012C). With its four header bytes and the three-byte sibling 05
    // 01 09, the outer content is 304 + 3 = 307 (0133).
    EXPECT_EQ(ByteVector(wideData.begin(), wideData.begin() + 8), Hex("30820133 A182012C"));
    const TlvBuilder reader(wideData);
    EXPECT_EQ(reader.GetValue("30/A1/04"), big);
    EXPECT_EQ(reader.GetValue("30/05"), ByteVector{0x09});
}

TEST(TlvWriterTest, RefusesBadTagsAndUnbalancedOrOversizedClose) {
    TlvBuilder builder;
    ExpectRefused([&] { builder.Open(""); }, kValueError);
    ExpectRefused([&] { builder.Open(Hex("5F")); }, kValueError);  // multi-byte tag without its end
    ExpectRefused([&] { builder.Add(Hex("BF8A"), ByteVector{}); }, kValueError);
    // A single digit is half a byte and fails on size, while "0x" below has an even count and
    // fails on the digit x.
    ExpectRefused([&] { builder.Add("5", std::uint8_t{1}); }, kSizeError);
    ExpectRefused([&] { builder.Open("0x"); }, kValueError);
    EXPECT_TRUE(builder.GetData().empty());

    // Also shows that the refused Open calls above left no element open.
    ExpectRefused([&] { builder.Close(); }, "Invalid operation.", -12);

    // Content of 65536 bytes or more cannot be written; the element stays open and the data unchanged.
    builder.Open("30");
    // This value fits its own element, but its four header bytes bring the content of 30 to 65539.
    builder.Add("04", ByteVector(65535, 0x00));
    const ByteVector before = builder.GetData();
    ExpectRefused([&] { builder.Close(); }, kTooLarge);
    EXPECT_EQ(builder.GetData(), before);
}

TEST(TlvWriterTest, AppendsToDataItWasGiven) {
    TlvBuilder builder(Hex("0101AA"));
    builder.Open("30");
    builder.Add("02", std::uint8_t{0xBB});
    builder.Close();
    // The length of 30 counts only its own three content bytes, not the data that was there
    // before.
    EXPECT_EQ(builder.GetData(), Hex("0101AA 3003 0201BB"));
    EXPECT_EQ(builder.GetValue("30/02"), ByteVector{0xBB});
}

TEST(TlvReaderTest, ValuesByPath) {
    const TlvBuilder reader(Hex("0406 010141 020142"));
    struct Case {
        std::string path;
        std::string expected;
    };
    // GetValue answers an absent tag, a path without its slash and an empty path alike with an
    // empty value, so it cannot tell absent from empty. FindOffset below can.
    const std::vector<Case> cases = {
        {"04/02", "42"}, {"04/01", "41"}, {"04", "010141020142"}, {"05", ""}, {"04/03", ""}, {"0401", ""},
        {"04/", ""},     {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(reader.GetValue(c.path), Hex(c.expected));
    }

    const ByteVector data = reader.GetData();
    const auto offset = [&](const std::string& path) {
        const ByteVector bytes = ParseTlvPath(path);
        return TlvBuilder::FindOffset(bytes.data(), bytes.size(), data.data(), data.size());
    };
    // The offset is that of the length field, not of the tag or value: in 04 06 01 01 41 02 01 42,
    // tag 02 is at 5 and its length at 6.
    EXPECT_EQ(offset("04/02"), 6);
    EXPECT_EQ(offset("04"), 1);
    EXPECT_EQ(offset("0401"), TlvBuilder::PathMismatch);
    EXPECT_EQ(offset("05"), TlvBuilder::NotFound);
}

TEST(TlvReaderTest, MultiByteTagsMatchOnlyWhole) {
    const std::uint8_t path5F1F[] = {0x5F, 0x1F};
    const std::uint8_t path5F[] = {0x5F};
    const std::uint8_t pathBF8A[] = {0xBF, 0x8A};
    const std::uint8_t path04[] = {0x04};
    EXPECT_EQ(CompareBerTag(path5F1F, Hex("5F1F01")), 2u);
    // The result is the number of tag bytes matched, or 0. A path of 5F must not match the first
    // byte of 5F1F, or the 1F would be read as a length.
    EXPECT_EQ(CompareBerTag(path5F, Hex("5F1F01")), 0u);
    EXPECT_EQ(CompareBerTag(path5F1F, Hex("5F2001")), 0u);
    EXPECT_EQ(CompareBerTag(pathBF8A, Hex("BF8A0101")), 0u);  // path tag cut short
    EXPECT_EQ(CompareBerTag(path04, Hex("0401")), 1u);
    EXPECT_EQ(CompareBerTag(path04, Hex("1F04")), 0u);

    const TlvBuilder reader(Hex("5F200142 5F1F0141 BF8A0103 800107"));
    EXPECT_EQ(reader.GetValue("5F1F"), ByteVector{0x41});
    EXPECT_EQ(reader.GetValue("5F20"), ByteVector{0x42});
    EXPECT_TRUE(reader.GetValue("5F").empty());
    EXPECT_TRUE(reader.GetValue("1F").empty());
    EXPECT_EQ(reader.GetValue("BF8A01/80"), ByteVector{0x07});
    EXPECT_TRUE(reader.GetValue("BF8A").empty());
}

TEST(TlvReaderTest, RefusesUnknownLengthFormOnlyWhenTheSearchReadsIt) {
    const TlvBuilder reader(Hex("010141 0483000001 41"));
    EXPECT_EQ(reader.GetValue("01"), ByteVector{0x41});
    ExpectRefused([&] { reader.GetValue("04"); }, kLengthError);
    // To pass over 04 the search needs its length, so even a tag that is absent runs into the bad
    // form. Tag 01 was found before that point.
    ExpectRefused([&] { reader.GetValue("05"); }, kLengthError);
    ExpectRefused([] { TlvBuilder(Hex("3002 0480")).GetValue("30/04"); }, kLengthError);
}

TEST(TlvReaderTest, ElementsRunningPastTheirDataAreNotFound) {
    struct Case {
        const char* data;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"", "04"},
        {"04", "04"},         // no length field
        {"0405 0102", "04"},  // value past the data
        {"0481", "04"},       // length field cut short
        {"048201", "04"},
        {"5F", "5F1F"},  // tag cut short
        {"5F1F", "5F1F"},
        {"BF8A8A8A", "BF8A8A8A01"},
        {"3003 0405 414243", "30/04"},  // child value past its parent, though inside the data
        {"3002 0401 41", "30/04"},      // child value just past its parent
        {"3001 0401 41", "30/04"},      // child length field outside its parent
        {"0101 41 FFFFFF", "02"},       // padding after the last element
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.data) + " / " + c.path);
        const ByteVector data = Hex(c.data);
        const ByteVector path = ParseTlvPath(c.path);
        // An exactly sized heap copy, so a read past the end is a read past the allocation.
        const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[data.size()]);
        std::copy(data.begin(), data.end(), copy.get());
        EXPECT_EQ(TlvBuilder::FindOffset(path.data(), path.size(), copy.get(), data.size()),
                  TlvBuilder::NotFound);
        // DecodeBerLength throws on a field such as 81 cut short, but the reader reports the
        // element as absent.
        EXPECT_TRUE(TlvBuilder(data).GetValue(c.path).empty());
    }
    // What precedes the bad part is still found.
    EXPECT_EQ(TlvBuilder(Hex("010141FFFFFF")).GetValue("01"), ByteVector{0x41});
}

TEST(TlvReaderTest, PathText) {
    // The slash stays in the parsed path as its character code 2F, between the tag bytes.
    EXPECT_EQ(ParseTlvPath("7F41/80"), Hex("7F412F80"));
    EXPECT_EQ(ParseTlvPath("62/80"), Hex("622F80"));
    EXPECT_EQ(ParseTlvPath("03"), Hex("03"));
    ExpectRefused([] { ParseTlvPath("04/0"); }, kSizeError);
    // The slash stands where the second digit of a byte is due, so it counts as a bad digit and
    // not as a separator.
    ExpectRefused([] { ParseTlvPath("4/01"); }, kValueError);
    ExpectRefused([] { ParseTlvPath("0g"); }, kValueError);
    // A malformed path is refused, not reported as absent, even though its first tag is in the
    // data.
    ExpectRefused([] { TlvBuilder(Hex("0101AA")).GetValue("01/zz"); }, kValueError);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
