// The activation code digest and the initial-PIN decryption, against values the openssl command computes.
#include <gtest/gtest.h>

#include "client/InitialPin.h"
#include "client/tests/TestPki.h"
#include "terminal/TerminalException.h"
#include "testing/support/QtPrinters.h"

namespace Orv::Middleware::Client {
namespace {

using ClientTesting::RunOpenSsl;

// What the service does: AES-256-ECB (no padding) under the ASCII of the lower-case MD5 hex of oib, card
// number and code, then Base64; extra bytes are appended after the cipher text unencrypted.
std::string ServiceEncrypt(const QByteArray& joined, const QByteArray& block, const QByteArray& tail = {}) {
    // With -r the digest comes first on the output line, followed by the input's name, so the
    // first 32 characters are the MD5 in hex.
    const QByteArray md5 = RunOpenSsl({"dgst", "-md5", "-r"}, joined).left(32);
    // -K expects hex, so the 32 digest characters are hex-encoded once more: 64 digits, a 32-byte
    // key. With -nopad the block's length must be a multiple of 16.
    const QByteArray cipher = RunOpenSsl({"enc", "-aes-256-ecb", "-nopad", "-K", md5.toHex()}, block);
    return (cipher + tail).toBase64().toStdString();
}

// Bits left over that fill no byte are dropped: "TWF" carries 18 bits and gives two bytes, "TWFuT"
// carries 30 and gives three, and "TW=Fu" stops after 12 and gives one.
TEST(InitialPinTest, Base64DecodingStopsAtPaddingOrForeignCharacters) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWF", "Ma"},
        {"TWFuT", "Man"},
        {"TW=Fu", "M"},
        {"TW Fu", "M"},
        {"TWFu\nTWFu", "Man"},
        {"////", "\xFF\xFF\xFF"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"AAAA", std::string(3, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
}

TEST(InitialPinTest, DecryptsTheServicesBlock) {
    const std::string oib = "12345678903", cardNumber = "HR1234567", code = "482915";
    const QByteArray joined = QByteArray::fromStdString(oib + cardNumber + code);
    // Four digits and twelve zero bytes make exactly one AES block; the zeros must be gone from
    // the result.
    const std::string value = ServiceEncrypt(joined, QByteArray("4711") + QByteArray(12, '\0'));
    EXPECT_EQ(DecryptInitialPin(oib, cardNumber, code, value), "4711");

    // A different code gives a different key: the result is not the PIN.
    EXPECT_NE(DecryptInitialPin(oib, cardNumber, "482916", value), "4711");
}

TEST(InitialPinTest, ZeroBytesAreRemovedWhereverTheyStand) {
    const std::string oib = "98765432106", cardNumber = "000111222", code = "000000";
    const QByteArray joined = QByteArray::fromStdString(oib + cardNumber + code);
    // The explicit size keeps the zeros, as a plain C string would end at the first one. The
    // literal is split because "\012" would be read as a single octal escape.
    const QByteArray block = QByteArray(
        "\0"
        "12\0\0"
        "34\0"
        "5678\0\0\0\0\0",
        16);
    EXPECT_EQ(DecryptInitialPin(oib, cardNumber, code, ServiceEncrypt(joined, block)), "12345678");
}

TEST(InitialPinTest, OnlyTheFirstBlockIsDecrypted) {
    const std::string oib = "1", cardNumber = "2", code = "333333";
    const QByteArray joined = QByteArray::fromStdString(oib + cardNumber + code);
    // The value decodes to 18 bytes: 16 of cipher text, then "AB", which must come through as it
    // stands.
    const std::string value = ServiceEncrypt(joined, QByteArray("2468") + QByteArray(12, '\0'), "AB");
    EXPECT_EQ(DecryptInitialPin(oib, cardNumber, code, value), "2468AB");
}

TEST(InitialPinTest, AValueShorterThanOneBlockIsRefused) {
    try {
        // Fifteen bytes are one short of an AES block.
        DecryptInitialPin("1", "2", "333333", QByteArray(15, 'x').toBase64().toStdString());
        FAIL() << "no exception";
    } catch (const Terminal::TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -4);
    }
    // An empty value decodes to no bytes and so falls under the same refusal.
    EXPECT_THROW(DecryptInitialPin("1", "2", "333333", ""), Terminal::TerminalException);
}

TEST(InitialPinTest, CodeDigestIsLowerCaseSha512OfTheLocalEncoding) {
    const QString code = QStringLiteral("482915");
    const QByteArray expected = RunOpenSsl({"dgst", "-sha512", "-r"}, code.toLocal8Bit()).left(128);
    EXPECT_EQ(ActivationCodeDigest(code).toLatin1(), expected);
    // SHA-512 gives 64 bytes, hence 128 digits; the comparison above would also hold if both sides
    // were empty.
    EXPECT_EQ(ActivationCodeDigest(code).size(), 128);
}

}  // namespace
}  // namespace Orv::Middleware::Client
