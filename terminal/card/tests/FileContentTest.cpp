// Parsing the contents of the identity, card-information, picture and certificate files, against byte
// examples and against what the setters build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/File.h"

namespace Orv::Middleware::Terminal {
namespace {

// Strips the spaces before decoding, so the examples can be grouped as tag, length and value: "02
// 03" becomes "0203" and then two bytes.
ByteVector Hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    return StringToBytes(digits, Encoding::Hex);
}

ByteVector Text(std::string_view text) { return ByteVector(text.begin(), text.end()); }

ByteVector Concat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const ByteVector& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The outer length 1D is 29: thirteen elements of two header bytes each make 26, and "Kos" adds
// three. One set field is enough for the twelve empty ones to be written with length 00. The
// second half parses the same bytes and expects them back unchanged.
TEST(FileContentTest, IdentityWithOnlyALastNameWritesAllThirteenElements) {
    FileIdentity identity(nullptr, "CD00CD01", 0, {}, 0);
    identity.SetLastName("Kos");
    const ByteVector expected =
        Concat({Hex("01 1D 01 00 02 03"), Text("Kos"),
                Hex("03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 00 0B 00 0C 00 0D 00")});
    EXPECT_EQ(identity.GetContent(), expected);

    FileIdentity parsed(nullptr, "CD00CD01", 0, {}, 0);
    parsed.Parse(expected);
    EXPECT_EQ(parsed.GetLastName(), "Kos");
    EXPECT_EQ(parsed.GetFirstName(), "");
    EXPECT_EQ(parsed.GetContent(), expected);
}

TEST(FileContentTest, IdentityParsesEveryFieldAndDropsTrailingFiller) {
    FileIdentity written(nullptr, "CD00CD01", 0, {}, 0);
    // The order here is the order of the letters below: SetOib is seventh and so gets seven times
    // 'g', SetNationality is thirteenth and gets 'm' thirteen times. A different letter and length
    // per field makes a mix-up of two elements visible.
    const std::vector<void (FileIdentity::*)(const std::string&)> setters = {
        &FileIdentity::SetFirstName,  &FileIdentity::SetLastName,        &FileIdentity::SetBirthDate,
        &FileIdentity::SetBirthPlace, &FileIdentity::SetGender,          &FileIdentity::SetResidence,
        &FileIdentity::SetOib,        &FileIdentity::SetEmployer,        &FileIdentity::SetDepartment,
        &FileIdentity::SetFunction,   &FileIdentity::SetReferenceNumber, &FileIdentity::SetAdditional,
        &FileIdentity::SetNationality};
    for (std::size_t i = 0; i < setters.size(); ++i)
        (written.*setters[i])(std::string(i + 1, static_cast<char>('a' + i)) +
                              "\xC5\xBE");  // raw bytes, no conversion
    // The values take 117 bytes and the element headers 26, so the outer length is 143, beyond the
    // 127 that a one-byte length can hold. This covers the longer length form too.
    ByteVector fromCard = written.GetContent();
    fromCard.insert(fromCard.end(), 40, 0x00);  // the rest of the file as the card reads it

    FileIdentity parsed(nullptr, "CD00CD01", 0, {}, 0);
    std::vector<std::string> reported;
    // Connected before Parse so that the notifications raised while parsing are caught; thirteen
    // are expected, one for each element filled.
    parsed.ConnectChanged([&](const std::string& name) { reported.push_back(name); });
    parsed.Parse(fromCard);
    EXPECT_EQ(parsed.GetFirstName(), "a\xC5\xBE");
    EXPECT_EQ(parsed.GetOib(), "ggggggg\xC5\xBE");
    EXPECT_EQ(parsed.GetNationality(), std::string(13, 'm') + "\xC5\xBE");
    EXPECT_EQ(parsed.GetContent(), written.GetContent());
    EXPECT_EQ(reported.size(), 13u);
    EXPECT_TRUE(parsed.IsChanged());
}

// Two elements of length zero carry no value, so parsing them must neither mark the object as
// changed nor make GetContent write a row of empty elements.
TEST(FileContentTest, EmptyIdentityLeavesTheObjectAsConstructed) {
    FileIdentity parsed(nullptr, "CD00CD01", 0, {}, 0);
    parsed.Parse(Hex("01 04 01 00 02 00"));
    EXPECT_TRUE(parsed.GetContent().empty());
    EXPECT_FALSE(parsed.IsChanged());
}

TEST(FileContentTest, CardInfoWithoutIssuingStateLeavesItEmpty) {
    // Outer length 1C is 28: 6 bytes for the number, 10 for each date and 2 for the empty element
    // 04. Element 05 is absent altogether. The rebuilt content adds "05 00", which raises the
    // length to 1E, so GetContent does not simply return the bytes that were parsed.
    const ByteVector content = Concat({Hex("04 1C 01 04"), Text("1234"), Hex("02 08"), Text("20240101"),
                                       Hex("03 08"), Text("20340101"), Hex("04 00")});
    FileCardInfo info(nullptr, "CD00CD03", 0, {}, 0);
    info.Parse(content);
    EXPECT_EQ(info.GetCardNumber(), "1234");
    EXPECT_EQ(info.GetIssueDate(), "20240101");
    EXPECT_EQ(info.GetExpirationDate(), "20340101");
    EXPECT_EQ(info.GetIssuer(), "");
    EXPECT_EQ(info.GetIssuingState(), "");
    // Rebuilt with all five elements.
    EXPECT_EQ(info.GetContent(), Concat({Hex("04 1E 01 04"), Text("1234"), Hex("02 08"), Text("20240101"),
                                         Hex("03 08"), Text("20340101"), Hex("04 00 05 00")}));
}

TEST(FileContentTest, CertificateAndPictureTakeTheirElementOrNothing) {
    // The inner length 0128 is 296, and with its four header bytes the certificate has 300, which
    // is the 012C in the element around it.
    const ByteVector der = Concat({Hex("30 82 01 28"), ByteVector(296, 0x5A)});  // 300 bytes
    const ByteVector stored = Concat({Hex("03 82 01 2C"), der});

    FileCertificate certificate(nullptr, "C000C001", 0, {}, 0x800);
    // The hundred zero bytes lie outside the announced length and must not end up in the
    // certificate. Unlike the identity above, a parsed certificate does not count as changed.
    certificate.Parse(Concat({stored, ByteVector(100, 0x00)}));
    EXPECT_EQ(certificate.GetCertificate(), der);
    EXPECT_EQ(certificate.GetContent(), stored);
    EXPECT_FALSE(certificate.IsChanged());

    FileCertificate bare(nullptr, "C000C002", 0, {}, 0x800);
    // The first byte is 30 and not 03, so nothing is taken, and the content is then written as an
    // empty element 03.
    bare.Parse(der);  // a certificate stored without its element 03
    EXPECT_TRUE(bare.GetCertificate().empty());
    EXPECT_EQ(bare.GetContent(), Hex("03 00"));

    FilePicture picture(nullptr, "CD00CD02", 0, {}, 0);
    // Length form 81 announces 80, that is 128 bytes, while one byte follows. The same object then
    // parses a good element, which shows that the refused one leaves nothing behind that disturbs
    // it.
    picture.Parse(Hex("02 81 80 FF"));
    EXPECT_TRUE(picture.GetPicture().empty()) << "an element running past the content is not taken";
    picture.Parse(Concat({Hex("02 03 FF D8 FF"), Hex("00 00")}));
    EXPECT_EQ(picture.GetPicture(), Hex("FF D8 FF"));
    EXPECT_EQ(picture.GetContent(), Hex("02 03 FF D8 FF"));
}

// 83 would announce three length bytes, here 00 00 05. The forms 81 and 82 are accepted in the
// tests above; this one must raise an exception instead of being read as some other length.
TEST(FileContentTest, UnknownLengthFormIsRefused) {
    FileIdentity identity(nullptr, "CD00CD01", 0, {}, 0);
    try {
        // FAIL ends the test when Parse returns normally; without it a missing exception would
        // pass unnoticed.
        identity.Parse(Hex("01 83 00 00 05 01 00"));
        FAIL() << "expected an exception";
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -4);
        EXPECT_EQ(e.GetMessage(), "Length tag not recognized.");
    }
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
