// Text, byte and Base64 conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

// Converts between text, bytes, 16-bit and 32-bit integers and Base64, comparing results with
// literals or with the input after a round trip. The three messages here tell the refusals apart:
// wrong length, a character that is no hex digit, and an unknown encoding. ExpectRefused checks
// them together with code -4, and Unsupported supplies encodings outside the handled ones. Tables
// hold the cases where many inputs share one call, and SCOPED_TRACE names the failing row.
const std::string kSizeError = "Input size different than expected.";
const std::string kValueError = "Input value not supported.";
const std::string kEncodingError = "Encoding not supported.";

// Catches TerminalException alone; another exception type leaves the helper and fails the test in
// GoogleTest. ADD_FAILURE records the missing exception without throwing, so the catch block does
// not hide it.
template <typename Call>
void ExpectRefused(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected refusal: " << message;
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -4);
        EXPECT_EQ(e.GetMessage(), message);
    }
}

// The values used here (2, 7, 9 and -1) are treated as neither Hex nor Raw by the conversions.
Encoding Unsupported(int value) { return static_cast<Encoding>(value); }

TEST(EncodingTest, StringToBytes) {
    struct Case {
        std::string text;
        Encoding encoding;
        ByteVector expected;
        std::string error;
    };
    // An empty error field marks a row that must succeed. The raw row gives its length explicitly,
    // because a string built from the bare literal would end at the zero byte. A blank is refused
    // as a digit here, unlike in the test helper Hex, which skips blanks.
    const std::vector<Case> cases = {
        {"", Unsupported(7), {}, ""},  // empty text wins over the encoding check
        {"", Encoding::Hex, {}, ""},
        {"0aFf", Encoding::Hex, {0x0A, 0xFF}, ""},
        {"09AFaf", Encoding::Hex, {0x09, 0xAF, 0xAF}, ""},
        {std::string("A\0\xFF", 3), Encoding::Raw, {0x41, 0x00, 0xFF}, ""},
        {"ABC", Encoding::Hex, {}, kSizeError},
        {"0g", Encoding::Hex, {}, kValueError},
        {"0 ", Encoding::Hex, {}, kValueError},
        {"0A", Unsupported(2), {}, kEncodingError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error.empty()) {
            EXPECT_EQ(StringToBytes(c.text, c.encoding), c.expected);
        } else {
            ExpectRefused([&] { StringToBytes(c.text, c.encoding); }, c.error);
        }
    }
}

TEST(EncodingTest, BytesToTextForms) {
    EXPECT_EQ(BytesToString({0x0A, 0xFF}, Encoding::Hex), "0AFF");
    EXPECT_EQ(BytesToString({0x41, 0x00, 0x42}, Encoding::Raw), std::string("A\0B", 3));
    // As in StringToBytes, empty input returns before the encoding is looked at.
    EXPECT_EQ(BytesToString({}, Unsupported(9)), "");
    ExpectRefused([] { BytesToString({0x01}, Unsupported(2)); }, kEncodingError);

    // A single byte is written in lower case, whereas BytesToString and UInt16ToString use upper
    // case. Code that compares such texts depends on this difference.
    EXPECT_EQ(ByteToString(0x0A, Encoding::Hex), "0a");
    EXPECT_EQ(ByteToString(0xFE, Encoding::Hex), "fe");
    EXPECT_EQ(ByteToString(0x41, Encoding::Raw), "A");
    ExpectRefused([] { ByteToString(0x41, Unsupported(-1)); }, kEncodingError);

    EXPECT_EQ(UInt16ToString(0x6A82, Encoding::Hex), "6A82");
    EXPECT_EQ(UInt16ToString(0x9000, Encoding::Hex), "9000");
    // Leading zeros are kept, so the hex form has four digits even for 5.
    EXPECT_EQ(UInt16ToString(0x0005, Encoding::Hex), "0005");
    // The high byte comes first: 0x41 is A, 0x42 is B.
    EXPECT_EQ(UInt16ToString(0x4142, Encoding::Raw), "AB");
}

TEST(EncodingTest, HexRoundTripOverEveryByte) {
    ByteVector all;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<std::uint8_t>(b));
    }
    const std::string text = BytesToString(all, Encoding::Hex);
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(StringToBytes(text, Encoding::Hex), all);
    EXPECT_EQ(StringToBytes(BytesToString(all, Encoding::Raw), Encoding::Raw), all);
}

TEST(EncodingTest, HexDigitsAndPairs) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('A'), 10);
    EXPECT_EQ(HexDigitValue('f'), 15);
    // The characters right next to each accepted range.
    for (char c : {'/', ':', '@', 'G', '`', 'g', '\0'}) {
        // Traced as a number, so that the zero character can be read in the failure text too.
        SCOPED_TRACE(static_cast<int>(c));
        ExpectRefused([c] { HexDigitValue(c); }, kValueError);
    }

    EXPECT_EQ(HexTextToByte("7f"), 0x7F);
    EXPECT_EQ(HexTextToByte("C3"), 0xC3);
    // Exactly two characters are required. Empty text is an error here, although StringToBytes
    // accepts it.
    for (const char* text : {"", "A", "0A0"}) {
        ExpectRefused([text] { HexTextToByte(text); }, kSizeError);
    }
    ExpectRefused([] { HexTextToByte("G0"); }, kValueError);

    const std::string text = "x9Bx";
    // The range covers characters 1 and 2, which is 9B; the x on both sides proves that nothing
    // outside the range is read.
    EXPECT_EQ(HexPairToByte(text.begin() + 1, text.begin() + 3), 0x9B);
    ExpectRefused([&] { HexPairToByte(text.begin() + 1, text.begin() + 2); }, kSizeError);
    ExpectRefused([&] { HexPairToByte(text.begin(), text.begin() + 2); }, kValueError);
}

TEST(EncodingTest, ByteAndIntegerHelpers) {
    EXPECT_EQ(BytesToByte({}), 0);
    // The first byte counts and the rest is ignored; BytesToUInt16 likewise stops after two bytes.
    EXPECT_EQ(BytesToByte({0x12, 0x34}), 0x12);
    EXPECT_EQ(ByteToBytes(0x7E), ByteVector{0x7E});
    // The outer parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(UInt16ToBytes(0x9000), (ByteVector{0x90, 0x00}));
    EXPECT_EQ(BytesToUInt16({}), 0);
    EXPECT_EQ(BytesToUInt16({0x12}), 0x0012);  // a single byte is the value itself
    EXPECT_EQ(BytesToUInt16({0x6A, 0x82}), 0x6A82);
    EXPECT_EQ(BytesToUInt16({0x12, 0x34, 0x56}), 0x1234);
    EXPECT_EQ(IntToBigEndianBytes(0x01020304), (ByteVector{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(IntToBigEndianBytes(0x80000000), (ByteVector{0x80, 0x00, 0x00, 0x00}));
}

TEST(EncodingTest, Base64) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The test vectors of RFC 4648, then the top of the alphabet.
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xFE", "+//+"},
        {std::string("\0", 1), "AA=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const ByteVector bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(EncodeBase64(bytes), c.expected);
        EXPECT_EQ(EncodeBase64(bytes.data(), bytes.size()), c.expected);
    }

    // 100 bytes make 34 groups of three, the last one partial, and 34 times 4 is 136 characters.
    // The exact size and the search below show that long output is not wrapped into lines.
    const std::string longText = EncodeBase64(ByteVector(100, 0xA5));
    EXPECT_EQ(longText.size(), 136u);
    EXPECT_EQ(longText.find_first_of("\r\n"), std::string::npos);

    // A null pointer is accepted with length 0 and refused with a positive length.
    EXPECT_EQ(EncodeBase64(nullptr, 0), "");
    ExpectRefused([] { EncodeBase64(nullptr, 3); }, kValueError);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
