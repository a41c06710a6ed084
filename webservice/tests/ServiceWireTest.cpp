// The service client against the message texts themselves: requests are captured by a bare socket server and
// compared with the documented envelopes, and answers are served from envelopes written by hand, so that a
// misreading shared by the client and a server generated from the same description still shows.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "terminal/TerminalException.h"
#include "testing/support/Raised.h"
#include "webservice/SecureChannelWS.h"
#include "webservice/tests/PlainHttpServer.h"

namespace Orv::Middleware::Cas {
namespace {

using namespace std::chrono_literals;
using Terminal::ByteVector;
using Terminal::TerminalException;
using Terminal::Testing::Raised;
using Testing::HttpBody;
using Testing::HttpHeaderLines;
using Testing::PlainHttpServer;

// Drives a real client over loopback and checks both what it writes and what it makes of the
// reply. A test first queues one prepared reply per expected connection, then makes the calls, and
// last looks at the recorded request, the filled buffer or the raised exception. Replies are used
// up in the order they were queued and requests are numbered from zero in the order they came, so
// reordering calls inside a test shifts what each one gets. GoogleTest builds a new fixture for
// each test, so no queue or numbering carries over.
std::string Envelope(const std::string& file) {
    // Binary mode keeps line ends as stored, so the bytes served are the bytes on disk.
    std::ifstream in(std::filesystem::path(ORV_SERVICE_ANSWERS_DIR) / file, std::ios::binary);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // A missing file is recorded as a failure and an empty string goes back.
    EXPECT_TRUE(in) << file;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What every request carries around its one element.
const std::string RequestPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:ns=\"urn:sEIDWebService\""
    " xmlns:cms=\"urn:sEIDWebService:types\">"
    "<SOAP-ENV:Body>";
// The runtime ends the message with a line break after the envelope.
const std::string RequestEpilogue = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";

class ServiceWireTest : public ::testing::Test {
protected:
    // Must stay declared before the client: members are initialised in declaration order, and the
    // client's initialiser asks the server for its port.
    PlainHttpServer server;
    SecureChannelWS client{"127.0.0.1", server.Port(), false, "", 2s};
};

struct RequestCase {
    const char* name;
    std::function<void(SecureChannelWS&)> call;
    // Only the operation's own element; the loop wraps it in the prologue and epilogue before
    // comparing.
    std::string element;
};

TEST_F(ServiceWireTest, RequestsAreTheDocumentedMessages) {
    const std::vector<RequestCase> cases = {
        {"MutualAuthenticate",
         [](SecureChannelWS& c) {
             // The sample pins the hex form: upper case, two digits a byte, with 0x01 written as
             // 01 and not 1.
             ByteVector bytes{0x01, 0xAB, 0xFF};
             c.MutualAuthenticate(bytes);
         },
         "<MutualAuthenticate><terminalAuthenticationToken>01ABFF</terminalAuthenticationToken>"
         "</MutualAuthenticate>"},
        {"VerifyMutualAuthenticate",
         [](SecureChannelWS& c) {
             // A leading zero byte has to survive, so 00 7F becomes 007F.
             ByteVector bytes{0x00, 0x7F};
             c.VerifyMutualAuthenticate(bytes);
         },
         "<VerifyMutualAuthenticate><encryptedCardAuthenticationToken>007F</encryptedCardAuthenticationToken>"
         "</VerifyMutualAuthenticate>"},
        {"GenerateRandom",
         [](SecureChannelWS& c) {
             // The buffer is empty while 16 is asked for, so the size on the wire comes from the
             // argument and not from the buffer.
             ByteVector bytes;
             c.GenerateRandom(16, bytes);
         },
         "<GenerateRandom><size>16</size></GenerateRandom>"},
        {"GetCardAction",
         [](SecureChannelWS& c) {
             EIDWebService::cardAction action;
             // The number mixes letters outside ASCII, which must travel as plain UTF-8, with
             // characters that XML needs escaped. The status 255 is the largest value of an
             // unsigned byte.
             c.GetCardAction("HR-Šđ & <1>", 255, action);
         },
         "<GetCardAction><cardNumber>HR-Šđ &amp; &lt;1&gt;</cardNumber><cardStatus>255</cardStatus>"
         "</GetCardAction>"},
        {"ConfirmCardAction", [](SecureChannelWS& c) { c.ConfirmCardAction("action-Ž", 1); },
         "<ConfirmCardAction><actionId>action-Ž</actionId><result>1</result></ConfirmCardAction>"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A fault answers all the cases alike, so no matching response envelope is needed for each
        // operation; the request has been sent in full by the time the fault is read.
        server.AnswerXml(Envelope("FaultWithoutDetail.xml"), "500 Internal Server Error");
        EXPECT_THROW(cases[i].call(client), TerminalException) << "the fault ends every call";
        // The index matches the case only while each call makes exactly one request; a retry or an
        // extra call in the loop would shift all later cases.
        const std::string request = server.Request(i);
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST / HTTP/1.1");
        EXPECT_EQ(HttpBody(request), RequestPrologue + cases[i].element + RequestEpilogue);

        std::vector<std::string> headers = HttpHeaderLines(request);
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // header must be there, but its value is left open.
        const auto userAgent = std::find_if(headers.begin(), headers.end(), [](const std::string& h) {
            return h.rfind("User-Agent:", 0) == 0;
        });
        // ASSERT stops here because erasing the end iterator would be undefined.
        ASSERT_NE(userAgent, headers.end());
        headers.erase(userAgent);
        // Both lists are sorted so that header order doesn't matter, while a missing, extra or
        // repeated header still breaks the equality.
        std::sort(headers.begin(), headers.end());
        std::vector<std::string> expected = {
            "Host: 127.0.0.1:" + std::to_string(server.Port()),
            "Content-Type: text/xml; charset=utf-8",
            "Content-Length: " + std::to_string(HttpBody(request).size()),
            "Connection: close",
        };
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(headers, expected) << "no SOAPAction, no Accept-Encoding";
    }
}

TEST_F(ServiceWireTest, TwoWayAnswersAreRead) {
    server.AnswerXml(Envelope("MutualAuthenticateResponse.xml"));
    // The buffer is both input and output. The 64 bytes sent are replaced by the 72 received, so
    // the result may be longer than what went in.
    ByteVector bytes(64, 0x42);
    client.MutualAuthenticate(bytes);
    ByteVector expected;
    // Four rounds of 00, 11, 22 up to FF (15 * 0x11 = 255) give 64 bytes, and the bytes 1 to 8
    // after them make 72.
    for (int round = 0; round < 4; ++round)
        for (int i = 0; i < 16; ++i) expected.push_back(static_cast<std::uint8_t>(i * 0x11));
    for (std::uint8_t b = 1; b <= 8; ++b) expected.push_back(b);
    EXPECT_EQ(bytes, expected) << "72 bytes, digits of either case";

    server.AnswerXml(Envelope("VerifyMutualAuthenticateResponse.xml"));
    bytes = ByteVector(64, 0x01);
    client.VerifyMutualAuthenticate(bytes);
    EXPECT_EQ(bytes, (ByteVector{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));

    server.AnswerXml(Envelope("GenerateRandomResponse.xml"));
    // Unlike the two authentication calls, this one keeps what the buffer held: the 8 random bytes
    // go in front and EE FF stays behind them, ten bytes in all.
    bytes = {0xEE, 0xFF};
    client.GenerateRandom(8, bytes);
    EXPECT_EQ(bytes, (ByteVector{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0xEE, 0xFF}));

    server.AnswerXml(Envelope("MutualAuthenticateResponseWithoutMacEnc.xml"));
    // Starts filled, so that an empty result proves the call cleared it.
    bytes = ByteVector(64, 0x42);
    client.MutualAuthenticate(bytes);
    EXPECT_TRUE(bytes.empty()) << "an answer without mac-enc leaves nothing";
}

TEST_F(ServiceWireTest, CardActionIsReadWithItsCertificatesInDocumentOrderAndUtf8Texts) {
    server.AnswerXml(Envelope("GetCardActionResponse.xml"));
    EIDWebService::cardAction action;
    client.GetCardAction("C1", 4, action);
    EXPECT_EQ(action.id, "action-42");
    EXPECT_EQ(action.type, 2);
    // ASSERT guards the indexing below, as the null check on the request guards its dereferences.
    ASSERT_EQ(action.certificates.size(), 3u);
    EXPECT_EQ(action.certificates[0].privateKey, "key-1");
    EXPECT_EQ(action.certificates[1].value, "MIIB-second & <more>");
    EXPECT_EQ(action.certificates[1].type, 2);
    EXPECT_EQ(action.certificates[2].type, 255);
    ASSERT_NE(action.request, nullptr);
    EXPECT_EQ(action.request->officeName, "Ured Đakovo");
    EXPECT_EQ(action.request->officer, "Željka Šimić");
    EXPECT_EQ(action.request->userName, "Đurđica Čačić-Žužić");
    EXPECT_EQ(action.request->userOib, "12345678903");

    server.AnswerXml(Envelope("GetCardActionResponseWithoutRequest.xml"));
    // The same object is reused on purpose: the three certificates and the request of the first
    // answer must be gone after the second, not merged with it.
    client.GetCardAction("C1", 4, action);
    EXPECT_EQ(action.id, "action-43");
    EXPECT_TRUE(action.certificates.empty());
    EXPECT_EQ(action.request, nullptr);
}

TEST_F(ServiceWireTest, FaultsCarryTheirStringAndDetail) {
    server.AnswerXml(Envelope("FaultWithDetail.xml"), "500 Internal Server Error");
    EIDWebService::cardAction action;
    TerminalException e = Raised([&] { client.GetCardAction("C1", 4, action); });
    EXPECT_EQ(e.GetCode(), -1);
    // The message is built from the operation name, the fault string and the detail, whose markup
    // is kept as text. GetDetail stays empty even though the fault had a detail.
    EXPECT_EQ(e.GetMessage(), "Error calling GetCardAction.No action for the card. <code>7</code>.");
    EXPECT_EQ(e.GetDetail(), "");

    server.AnswerXml(Envelope("FaultWithoutDetail.xml"), "500 Internal Server Error");
    ByteVector bytes(64, 1);
    e = Raised([&] { client.MutualAuthenticate(bytes); });
    EXPECT_EQ(e.GetMessage(), "Error calling MutualAuthenticate.Card not registered.");

    server.AnswerXml(Envelope("FaultWithDetail.xml"), "500 Internal Server Error");
    // This call accepts replies without content, so it needs its own check that a fault still
    // raises.
    e = Raised([&] { client.ConfirmCardAction("a-1", 0); });
    EXPECT_EQ(e.GetMessage(), "Error calling ConfirmCardAction.No action for the card. <code>7</code>.")
        << "a refused confirmation is not a success";
}

TEST_F(ServiceWireTest, Soap12EnvelopesAreReadToo) {
    server.AnswerXml(Envelope("Soap12MutualAuthenticateResponse.xml"));
    ByteVector bytes(64, 1);
    client.MutualAuthenticate(bytes);
    EXPECT_EQ(bytes, (ByteVector{0xCA, 0xFE}));

    server.AnswerXml(Envelope("Soap12FaultWithDetail.xml"), "500 Internal Server Error");
    const TerminalException e = Raised([&] { client.MutualAuthenticate(bytes); });
    EXPECT_EQ(e.GetMessage(), "Error calling MutualAuthenticate.Service unavailable. <retry>later</retry>.");

    server.AnswerXml(Envelope("GenerateRandomResponse.xml"));
    bytes.clear();
    client.GenerateRandom(8, bytes);
    // Index 2 is the third request, sent after two SOAP 1.2 replies; the version of a reply must
    // not change the envelope the client writes next.
    EXPECT_EQ(HttpBody(server.Request(2)).rfind(RequestPrologue, 0), 0u) << "requests stay SOAP 1.1";
}

TEST_F(ServiceWireTest, MalformedAnswersFailTheCall) {
    // EmptyBody.xml fails here because this operation needs a result, while ConfirmCardAction
    // takes the same file as success.
    for (const char* file : {"PrefixedAnswerElement.xml", "OddHexDigits.xml", "EmptyBody.xml"}) {
        server.AnswerXml(Envelope(file));
        ByteVector bytes(64, 1);
        const TerminalException e = Raised([&] { client.MutualAuthenticate(bytes); });
        EXPECT_EQ(e.GetCode(), -1) << file;
        // Only the prefix is fixed; the rest of the text may differ from file to file.
        EXPECT_EQ(e.GetMessage().rfind("Error calling MutualAuthenticate.", 0), 0u) << e.GetMessage();
    }
}

TEST_F(ServiceWireTest, ConfirmationAcceptsAnEmptyAnswer) {
    // Three forms of an answer without content: 202 and 200 with no body at all, and an envelope
    // with nothing in its body.
    server.Answer("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    server.AnswerXml(Envelope("EmptyBody.xml"));
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(client.ConfirmCardAction("a-" + std::to_string(i), 1)) << i;
    // Three calls, three connections: none was repeated and none shared a connection.
    EXPECT_EQ(server.Connections(), 3u);

    // The body is as empty as before, so the status alone must make this call fail.
    server.Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const TerminalException e = Raised([&] { client.ConfirmCardAction("a-3", 1); });
    EXPECT_EQ(e.GetMessage().rfind("Error calling ConfirmCardAction.", 0), 0u) << e.GetMessage();
}

TEST_F(ServiceWireTest, ServiceThatNeverAnswersEndsEveryCallWithinTheTimeout) {
    // No reply is queued, so only the time limit can end the calls. A client of its own with 200
    // ms keeps the test shorter than the fixture's 2 s would.
    SecureChannelWS impatient("127.0.0.1", server.Port(), false, "", 200ms);
    ByteVector bytes(64, 1);
    TerminalException e = Raised([&] { impatient.MutualAuthenticate(bytes); });
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_NE(e.GetMessage().find("timed out"), std::string::npos) << e.GetMessage();

    // Silence must not pass for the empty answer that a confirmation accepts.
    e = Raised([&] { impatient.ConfirmCardAction("a-1", 1); });
    EXPECT_EQ(e.GetMessage().rfind("Error calling ConfirmCardAction.", 0), 0u) << e.GetMessage();
    EXPECT_NE(e.GetMessage().find("timed out"), std::string::npos) << e.GetMessage();
}

std::string Gzip(const std::string& text) {
    // Zeroed allocator fields make zlib use its own default allocation.
    z_stream stream{};
    // 15 is the largest window, 32 KB; adding 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. Its upper bound leaves room for the whole output,
    // so a single deflate call with Z_FINISH is enough.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Cuts the buffer from the bound down to the bytes really written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST_F(ServiceWireTest, CompressedAnswersAreRefused) {
    const std::string packed = Gzip(Envelope("MutualAuthenticateResponse.xml"));
    server.Answer(
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Encoding: gzip\r\n"
        "Content-Length: " +
        std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed);
    // The same packed bytes without the Content-Encoding header: the client must neither unpack on
    // request of the header nor detect gzip by itself.
    server.Answer("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                  std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed);
    for (int i = 0; i < 2; ++i) {
        ByteVector bytes(64, 1);
        const TerminalException e = Raised([&] { client.MutualAuthenticate(bytes); });
        EXPECT_EQ(e.GetMessage().rfind("Error calling MutualAuthenticate.", 0), 0u) << e.GetMessage();
        // A failed call leaves the caller's bytes as they were.
        EXPECT_EQ(bytes, ByteVector(64, 1)) << i;
    }
}

TEST_F(ServiceWireTest, OversizedAnswerIsRefused) {
    const std::string head = Envelope("MutualAuthenticateResponse.xml");
    // 9 is the length of the tag, so the position is just behind it, where the hex digits begin.
    const std::size_t at = head.find("<mac-enc>") + 9;
    // The filler is an even number of valid hex digits, so the value stays well formed and size is
    // the only thing left to refuse. The filler alone is twice the limit.
    const std::string body =
        head.substr(0, at) + std::string(2 * SecureChannelWS::MaximumAnswerSize, 'A') + head.substr(at);
    server.AnswerXml(body);
    ByteVector bytes(64, 1);
    const TerminalException e = Raised([&] { client.MutualAuthenticate(bytes); });
    EXPECT_EQ(e.GetMessage().rfind("Error calling MutualAuthenticate.", 0), 0u) << e.GetMessage();
}

}  // namespace
}  // namespace Orv::Middleware::Cas
