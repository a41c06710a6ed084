// Job documents read through the generated bindings: a full document round-trips, the validation rules hold,
// and malformed or hostile input is refused with a clear error, never a crash.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "terminal/ByteVector.h"
#include "terminal/TerminalException.h"
#include "testing/support/Raised.h"
#include "webservice/JobDocument.h"

namespace Orv::Middleware::Cas {
namespace {

using namespace JobDocument;
using Terminal::ByteVector;
using Terminal::TerminalException;
using Terminal::Testing::Raised;

// Reads job documents from strings and files and compares the resulting object tree, or the
// refusal, with what is expected. One full document serves as the reference: ExpectFullJob checks
// it after a direct read, after a file read and after Write has serialised it and a second reader
// has read it back. Smaller documents come from Chip, which wraps a fragment in the minimum job
// around it, usually with Serial in front because chip data without a serial number is refused.
// Bytes and Text turn generated values, including null ones, into plain values that can be
// compared. The tree is reached through the reader, so a reader must outlive the references its
// Read returned.
ByteVector Bytes(const xsd__hexBinary* binary) {
    if (binary == nullptr || binary->__ptr == nullptr) return {};
    return ByteVector(binary->__ptr, binary->__ptr + binary->__size);
}

// The marker for null keeps an absent element distinguishable from a present but empty one, which
// gives "".
std::string Text(const std::string* text) { return text != nullptr ? *text : "<null>"; }

// Children deliberately out of declaration order, a namespace prefix, entities and accented letters.
const std::string FullJob = R"(<?xml version="1.0" encoding="UTF-8"?>
<Job Id="batch-1" xmlns:j="urn:any">
  <Card Id="c1">
    <ContactChipData>
      <LastName>Horvat &amp; Sin</LastName>
      <SerialNumber>0a1B</SerialNumber>
      <FirstName>Ivana Šimić</FirstName>
      <j:BirthDate>1980-02-29</j:BirthDate>
      <Picture>FFD8FFE0</Picture>
      <Certificates>
        <Certificate type="1"><Certificate>3082</Certificate></Certificate>
        <Certificate type="6"><Certificate>30820001</Certificate></Certificate>
      </Certificates>
      <Pins><Pin type="1"><MinimumSize> 4 </MinimumSize><MaximumSize>255</MaximumSize><InitialValue>31323334</InitialValue></Pin></Pins>
      <SymmetricKeys><SymmetricKey type="127"><MacKey>BBBB</MacKey><EncKey>AAAA</EncKey></SymmetricKey></SymmetricKeys>
      <AsymmetricKeys><AsymmetricKey type="2"><PrivateKey>3082025C</PrivateKey><PublicKey>30819F</PublicKey></AsymmetricKey></AsymmetricKeys>
    </ContactChipData>
    <ThermoData><CardNumberThermo>123</CardNumberThermo><Additional>x</Additional><LogoThermo>00</LogoThermo></ThermoData>
  </Card>
  <Card Id="c2"/>
</Job>
)";

// An ASSERT failure returns from this helper only, not from the test that called it. The pointers
// are asserted before they are followed, so a missing part is reported instead of crashing the
// run.
void ExpectFullJob(const Job& job) {
    EXPECT_EQ(job.Id, "batch-1");
    ASSERT_NE(job.Card, nullptr);
    ASSERT_EQ(job.Card->size(), 2u);
    const Job_Card& card = (*job.Card)[0];
    EXPECT_EQ(card.Id, "c1");
    ASSERT_NE(card.ContactChipData, nullptr);
    const Job_Card_ContactChipData& chip = *card.ContactChipData;
    // SerialNumber is a plain member because it is required, so its address is passed; optional
    // binaries such as Picture are pointers already and may be null.
    EXPECT_EQ(Bytes(&chip.SerialNumber), (ByteVector{0x0A, 0x1B}));
    EXPECT_EQ(Text(chip.LastName), "Horvat & Sin");
    // The accented letters are spelled out as their UTF-8 bytes: C5 A0 for the capital S with
    // caron and C4 87 for the c with acute. A conversion to Latin-1 on the way would change or
    // lose them.
    EXPECT_EQ(Text(chip.FirstName), "Ivana \xC5\xA0imi\xC4\x87") << "UTF-8 kept byte for byte";
    // The element carries the prefix j, bound to a foreign namespace, and is still matched by its
    // local name.
    EXPECT_EQ(Text(chip.BirthDate), "1980-02-29");
    // The document has no CardNumber in its chip data; an absent optional element stays null.
    EXPECT_EQ(chip.CardNumber, nullptr);
    EXPECT_EQ(Bytes(chip.Picture), (ByteVector{0xFF, 0xD8, 0xFF, 0xE0}));
    ASSERT_NE(chip.Certificates, nullptr);
    ASSERT_EQ(chip.Certificates->Certificate.size(), 2u);
    EXPECT_EQ(chip.Certificates->Certificate[1].type, "6");
    EXPECT_EQ(Bytes(&chip.Certificates->Certificate[1].Certificate), (ByteVector{0x30, 0x82, 0x00, 0x01}));
    ASSERT_NE(chip.Pins, nullptr);
    ASSERT_EQ(chip.Pins->Pin.size(), 1u);
    const Job_Card_ContactChipData_Pins_Pin& pin = chip.Pins->Pin[0];
    EXPECT_EQ(pin.type, "1");
    ASSERT_NE(pin.MinimumSize, nullptr);
    // The document holds " 4 ", so white space around a number is accepted, unlike white space in
    // front of a hex value.
    EXPECT_EQ(*pin.MinimumSize, 4);
    ASSERT_NE(pin.MaximumSize, nullptr);
    // 255 is the largest size accepted; the table of invalid documents has 256 refused.
    EXPECT_EQ(*pin.MaximumSize, 255);
    EXPECT_EQ(Bytes(pin.InitialValue), (ByteVector{'1', '2', '3', '4'}));
    ASSERT_NE(chip.SymmetricKeys, nullptr);
    const auto& key = chip.SymmetricKeys->SymmetricKey.at(0);
    EXPECT_EQ(key.type, 127);
    // MacKey comes before EncKey in the document. The different values AA and BB show that the two
    // are assigned by name and not by position.
    EXPECT_EQ(Bytes(&key.EncKey), (ByteVector{0xAA, 0xAA}));
    EXPECT_EQ(Bytes(&key.MacKey), (ByteVector{0xBB, 0xBB}));
    ASSERT_NE(chip.AsymmetricKeys, nullptr);
    const auto& pair = chip.AsymmetricKeys->AsymmetricKey.at(0);
    EXPECT_EQ(pair.type, "2");
    EXPECT_EQ(Bytes(pair.PrivateKey), (ByteVector{0x30, 0x82, 0x02, 0x5C}));
    EXPECT_EQ(Bytes(pair.PublicKey), (ByteVector{0x30, 0x81, 0x9F}));
    ASSERT_NE(card.ThermoData, nullptr);
    EXPECT_EQ(Text(card.ThermoData->CardNumberThermo), "123");
    EXPECT_EQ(Text(card.ThermoData->Additional), "x");
    EXPECT_EQ(Bytes(card.ThermoData->LogoThermo), ByteVector{0x00});
    EXPECT_EQ(card.ThermoData->PictureThermo, nullptr);
    // The second card has only its Id, which shows that both data parts are optional.
    const Job_Card& bare = (*job.Card)[1];
    EXPECT_EQ(bare.Id, "c2");
    EXPECT_EQ(bare.ThermoData, nullptr);
    EXPECT_EQ(bare.ContactChipData, nullptr);
}

// Serialises a job with a context of its own, so nothing of the reader's context influences the
// output. The result is returned even when writing failed; the failure is then recorded in the
// test.
std::string Write(const Job& job) {
    struct soap* context = ::soap_new();
    std::ostringstream out;
    context->os = &out;
    // Without the UTF-8 mode the letters beyond Latin-1 would not survive the round trip.
    // Indenting also puts white space between elements, which the second read has to skip.
    soap_set_omode(context, SOAP_XML_INDENT | SOAP_C_UTFSTRING);
    // The code is kept in a local because the context is released before it is checked.
    const int error = soap_write_Job(context, &job);
    ::soap_destroy(context);
    ::soap_end(context);
    ::soap_free(context);
    EXPECT_EQ(error, SOAP_OK);
    return out.str();
}

TEST(JobDocumentTest, FullJobIsReadAndSurvivesARoundTrip) {
    JobDocumentReader reader;
    ExpectFullJob(reader.Read(FullJob));

    const std::string written = Write(*reader.GetJob());
    // The first '<' after the XML declaration must be the one that opens "<Job ", so the root is
    // written under that name, without a prefix and with nothing before it.
    EXPECT_EQ(written.find("<Job "), written.find('<', written.find("?>") + 2)) << written;
    // A second reader leaves the first one's tree untouched while the written text is read.
    JobDocumentReader again;
    ExpectFullJob(again.Read(written));
}

TEST(JobDocumentTest, FileIsReadAndAMissingOneIsReported) {
    const auto path = std::filesystem::temp_directory_path() / ("job-" + std::to_string(::getpid()) + ".xml");
    // The temporary stream closes at the end of the statement, so the whole document is on disk
    // before ReadFile opens it.
    std::ofstream(path) << FullJob;
    JobDocumentReader reader;
    ExpectFullJob(reader.ReadFile(path.string()));
    std::filesystem::remove(path);

    // The same reader has just read this file successfully. The failed call must also drop that
    // earlier job, which the null check on GetJob below confirms.
    const TerminalException e = Raised([&] { reader.ReadFile(path.string()); });
    EXPECT_EQ(e.GetCode(), -4);
    EXPECT_EQ(e.GetMessage(), "Unable to open job document.");
    EXPECT_EQ(reader.GetJob(), nullptr);
}

TEST(JobDocumentTest, OptionalPartsAndAnyRootName) {
    JobDocumentReader reader;
    // The root's name is not checked: Batch is accepted as long as it has the Id attribute.
    const Job& empty = reader.Read(R"(<Batch Id="7"></Batch>)");
    EXPECT_EQ(empty.Id, "7");
    EXPECT_EQ(empty.Card, nullptr) << "no Card element leaves the list null";

    // The pin has only its type and FirstName has no content, to tell an absent value from an
    // empty one.
    const Job& job =
        reader.Read(R"(<Job Id="j"><Card Id="a"><ContactChipData><SerialNumber>00</SerialNumber>)"
                    R"(<Pins><Pin type="1"/></Pins><FirstName></FirstName></ContactChipData></Card></Job>)");
    const Job_Card_ContactChipData* chip = job.Card->at(0).ContactChipData;
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(Text(chip->FirstName), "") << "an empty text element is present";
    const Job_Card_ContactChipData_Pins_Pin& pin = chip->Pins->Pin.at(0);
    EXPECT_EQ(pin.MinimumSize, nullptr);
    EXPECT_EQ(pin.InitialValue, nullptr);

    // Copies share the objects behind pointers with the document.
    Job_Card copy = job.Card->at(0);
    // Copying a card copies its pointers, not what they point to. A change made through a copy
    // shows in the document, and a copy does not keep the data alive once the reader lets it go.
    EXPECT_EQ(copy.ContactChipData, chip);

    // A hexBinary value followed by a line break before its end tag.
    const Job& lineBreak = reader.Read(
        "<Job Id=\"j\"><Card Id=\"a\"><ContactChipData><SerialNumber>0a1B\n"
        "</SerialNumber></ContactChipData></Card></Job>");
    // Only white space after the digits is tolerated; a leading space or a break between digits is
    // refused, as the table of invalid documents shows.
    EXPECT_EQ(Bytes(&lineBreak.Card->at(0).ContactChipData->SerialNumber), (ByteVector{0x0A, 0x1B}));
}

// A job around one card's chip data.
std::string Chip(const std::string& inner) {
    // The inner text is inserted as it stands, without escaping, so that callers can pass broken
    // markup on purpose.
    return R"(<Job Id="j"><Card Id="c"><ContactChipData>)" + inner + "</ContactChipData></Card></Job>";
}
// Put in front of fragments under test so that a missing serial number is not the reason for the
// refusal.
const std::string Serial = "<SerialNumber>01</SerialNumber>";

std::string Gzip(const std::string& text) {
    // compressBound covers the compressed data in zlib's own format; the extra 32 bytes leave room
    // for the larger gzip header and trailer. With the output this large, the single deflate call
    // below can finish.
    std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip wrapper instead of its own.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Cuts the buffer down to the bytes really produced. total_out has to be read from the stream
    // after deflate has finished.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST(JobDocumentTest, InvalidDocumentsAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        std::string xml;
        int error;  // the gSOAP code named in the message; 0: any
    };
    // In this table 42 goes with a missing attribute, 44 with too few elements of a kind, 3 with
    // an unknown or repeated element, and 4 with a value that breaks its type. Where 0 is given
    // only the refusal and the message's opening are checked. The byte-order mark case passes its
    // length of 6 explicitly because the text contains zero bytes, at which a plain C string would
    // end.
    const std::vector<Case> cases = {
        {"Job without Id", R"(<Job><Card Id="c"/></Job>)", 42},
        {"Card without Id", R"(<Job Id="j"><Card/></Job>)", 42},
        {"certificate without type",
         Chip(Serial + "<Certificates><Certificate><Certificate>01</Certificate>"
                       "</Certificate></Certificates>"),
         42},
        {"pin without type", Chip(Serial + "<Pins><Pin/></Pins>"), 42},
        {"symmetric key without type",
         Chip(Serial + "<SymmetricKeys><SymmetricKey><EncKey>01</EncKey><MacKey>01</MacKey>"
                       "</SymmetricKey></SymmetricKeys>"),
         42},
        {"key pair without type", Chip(Serial + "<AsymmetricKeys><AsymmetricKey/></AsymmetricKeys>"), 42},
        {"chip data without serial number", Chip("<FirstName>A</FirstName>"), 44},
        {"empty chip data", R"(<Job Id="j"><Card Id="c"><ContactChipData/></Card></Job>)", 44},
        {"empty certificate list", Chip(Serial + "<Certificates></Certificates>"), 44},
        {"empty pin list", Chip(Serial + "<Pins/>"), 44},
        {"empty symmetric key list", Chip(Serial + "<SymmetricKeys/>"), 44},
        {"empty key pair list", Chip(Serial + "<AsymmetricKeys></AsymmetricKeys>"), 44},
        {"symmetric key without MacKey",
         Chip(Serial +
              R"(<SymmetricKeys><SymmetricKey type="3"><EncKey>01</EncKey></SymmetricKey></SymmetricKeys>)"),
         44},
        {"certificate item without its value",
         Chip(Serial + R"(<Certificates><Certificate type="1"></Certificate></Certificates>)"), 44},
        {"second FirstName", Chip(Serial + "<FirstName>A</FirstName><FirstName>B</FirstName>"), 3},
        {"unknown element", Chip(Serial + "<Nickname>A</Nickname>"), 3},
        {"unknown element in Job", R"(<Job Id="j"><Extra/></Job>)", 3},
        {"bad PIN value",
         Chip(Serial + R"(<Pins><Pin type="1"><InitialValue>31323Z</InitialValue></Pin></Pins>)"), 4},
        {"odd number of hex digits", Chip("<SerialNumber>0a1</SerialNumber>"), 4},
        {"hex value starting with white space", Chip("<SerialNumber> 0a1B</SerialNumber>"), SOAP_END_TAG},
        {"hex value broken over two lines", Chip("<SerialNumber>0a\n1B</SerialNumber>"), SOAP_END_TAG},
        {"non-hex character", Chip("<SerialNumber>0G</SerialNumber>"), 0},
        {"size 256", Chip(Serial + R"(<Pins><Pin type="1"><MinimumSize>256</MinimumSize></Pin></Pins>)"), 4},
        {"size -1", Chip(Serial + R"(<Pins><Pin type="1"><MinimumSize>-1</MinimumSize></Pin></Pins>)"), 4},
        {"empty size", Chip(Serial + R"(<Pins><Pin type="1"><MaximumSize></MaximumSize></Pin></Pins>)"),
         SOAP_EMPTY},
        {"size 4a", Chip(Serial + R"(<Pins><Pin type="1"><MaximumSize>4a</MaximumSize></Pin></Pins>)"), 4},
        {"symmetric key type 128",
         Chip(Serial + R"(<SymmetricKeys><SymmetricKey type="128"><EncKey>01</EncKey><MacKey>01</MacKey>)"
                       "</SymmetricKey></SymmetricKeys>"),
         4},
        {"text inside a class element", R"(<Job Id="j">text<Card Id="c"/></Job>)", SOAP_END_TAG},
        {"mismatched end tag", R"(<Job Id="j"><Card Id="c"></Cards></Job>)", 0},
        {"nil root", R"(<Job Id="j" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:nil="true"/>)",
         23},
        {"UTF-16 byte-order mark", std::string("\xFF\xFE<\0J\0", 6), 48},
        {"empty input", "", 0},
        {"truncated", FullJob.substr(0, FullJob.size() / 2), 0},
        {"not XML", "\x01\x02garbage", 0},
        {"HTTP message around a job", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<Job Id=\"j\"/>", 0},
        {"compressed job", Gzip(R"(<Job Id="j"/>)"), 0},
    };
    for (const Case& c : cases) {
        // A fresh reader for each case keeps one refusal from affecting the next.
        JobDocumentReader reader;
        const TerminalException e = Raised([&] { reader.Read(c.xml); });
        EXPECT_EQ(e.GetCode(), -4) << c.what;
        // rfind with start position 0 can only match at the very beginning, so this is a prefix
        // test.
        EXPECT_EQ(e.GetMessage().rfind("Invalid job document. ", 0), 0u) << c.what << ": " << e.GetMessage();
        if (c.error != 0) {
            // The parentheses are part of the search: "(error 4)." does not match a message that
            // says "(error 44).", which a search for the bare number would.
            EXPECT_NE(e.GetMessage().find("(error " + std::to_string(c.error) + ")."), std::string::npos)
                << c.what << ": " << e.GetMessage();
        }
        EXPECT_EQ(reader.GetJob(), nullptr) << c.what;
        // The bad PIN case has the value 31323Z; its leading digits would turn up here if the
        // message quoted the offending text.
        EXPECT_EQ(e.GetMessage().find("31323"), std::string::npos) << "values never appear in the message";
    }
}

TEST(JobDocumentTest, EntitiesOfADocumentTypeAreNeverExpanded) {
    JobDocumentReader reader;
    // The Id chains an external entity, an internal one with the value abc, character 65, which is
    // A, and the predefined lt. What the first two leave behind is not fixed by this test beyond
    // the absence of their content, so only the last two characters are compared exactly.
    const Job& job = reader.Read(
        R"(<?xml version="1.0"?><!DOCTYPE Job [<!ENTITY x SYSTEM "file:///etc/passwd"><!ENTITY y "abc">]>)"
        R"(<Job Id="&x;&y;&#65;&lt;"/>)");
    EXPECT_EQ(job.Id.find("root"), std::string::npos) << "no external entity is fetched";
    EXPECT_EQ(job.Id.find("abc"), std::string::npos) << "no declared entity is expanded";
    EXPECT_EQ(job.Id.substr(job.Id.size() - 2), "A<") << "predefined entities and character references are";
}

TEST(JobDocumentTest, ListAndSizeLimits) {
    std::string pins;
    // Each Pin element is 15 bytes, so the list alone takes 1,500,000 bytes; the default size
    // limit has to lie above that for this test to reach the list limit.
    for (int i = 0; i < 100000; ++i) pins += R"(<Pin type="1"/>)";
    JobDocumentReader reader;
    EXPECT_EQ(
        reader.Read(Chip(Serial + "<Pins>" + pins + "</Pins>")).Card->at(0).ContactChipData->Pins->Pin.size(),
        100000u);
    // One more element, 100001 in all, is refused with the same code as a list with too few.
    const TerminalException tooMany =
        Raised([&] { reader.Read(Chip(Serial + "<Pins>" + pins + R"(<Pin type="1"/></Pins>)")); });
    EXPECT_NE(tooMany.GetMessage().find("(error 44)."), std::string::npos) << tooMany.GetMessage();

    JobDocumentReader small(1000);
    EXPECT_NO_THROW(small.Read(R"(<Job Id="j"><Card Id="c"/></Job>)"));
    // 2000 letters A are an even number of valid hex digits, so the hex rules give no reason to
    // refuse the value; the expected message names the size limit.
    const TerminalException tooLarge =
        Raised([&] { small.Read(Chip("<SerialNumber>" + std::string(2000, 'A') + "</SerialNumber>")); });
    EXPECT_EQ(tooLarge.GetCode(), -4);
    EXPECT_NE(tooLarge.GetMessage().find("larger than 1000 bytes"), std::string::npos)
        << tooLarge.GetMessage();
}

TEST(JobDocumentTest, SecretsAreWipedAndPublicDataKept) {
    JobDocumentReader reader;
    const Job& job = reader.Read(FullJob);
    Job copy = job;  // shares the byte buffers with the document
    // The wipe goes through the copy, and the checks below look at the original: the shared
    // buffers themselves are overwritten.
    WipeJobSecrets(copy);
    const Job_Card_ContactChipData& chip = *job.Card->at(0).ContactChipData;
    // The buffers keep their length and hold zeros: four bytes for the PIN 31323334. The
    // parentheses matter, since ByteVector{4, 0} would be the two bytes 4 and 0.
    EXPECT_EQ(Bytes(chip.Pins->Pin[0].InitialValue), ByteVector(4, 0));
    EXPECT_EQ(Bytes(&chip.SymmetricKeys->SymmetricKey[0].EncKey), ByteVector(2, 0));
    EXPECT_EQ(Bytes(&chip.SymmetricKeys->SymmetricKey[0].MacKey), ByteVector(2, 0));
    EXPECT_EQ(Bytes(chip.AsymmetricKeys->AsymmetricKey[0].PrivateKey), ByteVector(4, 0));
    // The public half of the pair keeps its bytes although the private half beside it is wiped;
    // the certificate below is left alone too.
    EXPECT_EQ(Bytes(chip.AsymmetricKeys->AsymmetricKey[0].PublicKey), (ByteVector{0x30, 0x81, 0x9F}));
    EXPECT_EQ(Bytes(chip.Certificates->Certificate[0].Certificate.__ptr
                        ? &chip.Certificates->Certificate[0].Certificate
                        : nullptr),
              (ByteVector{0x30, 0x82}));
}

}  // namespace
}  // namespace Orv::Middleware::Cas
