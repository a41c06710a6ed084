// The EF.SOD request: its body and frame, the settings, and whole exchanges with a local test gateway,
// including replies that are broken, slow or lie about their length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "terminal/TerminalException.h"
#include "terminal/perso/SodRequest.h"
#include "terminal/perso/tests/TestGateway.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::TestGateway;

// The tests move from single steps to whole exchanges: body, frame and object extraction are
// checked on fixed bytes, settings on temporary files, and RequestSod over a real loopback
// connection. Calls expected to fail go through Failure, which hands the exception back so that
// code and message can both be compared. In an exchange the gateway's thread runs a handler, which
// can take the request with ReadFrame and write a prepared reply, while the test's thread waits in
// RequestSod. The fixture joins the two sides by writing the gateway's port into a settings file.
ByteVector Bytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }

template <typename Call>
TerminalException Failure(Call&& call) {
    try {
        call();
    } catch (const TerminalException& e) {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a placeholder still has to
    // be returned for the caller to inspect.
    ADD_FAILURE() << "no exception";
    return TerminalException(TerminalError::InternalError, "none");
}

// Reads one framed request, as the gateway does; returns its body (empty when the frame is broken).
ByteVector ReadFrame(int connection) {
    // The first byte is the length itself unless it is 81 or 82, which announce one or two length
    // bytes.
    const ByteVector tag = TestGateway::ReadExactly(connection, 1);
    if (tag.empty()) return {};
    std::size_t length = tag[0];
    if (tag[0] == 0x81 || tag[0] == 0x82) {
        length = 0;
        // The low bits give the count and the bytes come high first: 82 01 2C reads two bytes and
        // yields 1 * 256 + 44 = 300.
        for (const std::uint8_t byte : TestGateway::ReadExactly(connection, tag[0] & 0x07u))
            length = length << 8 | byte;
    }
    return TestGateway::ReadExactly(connection, length);
}

// The process id keeps parallel runs apart and the random number separates files within one run.
// The temporary stream closes at the end of its statement, so the content is on disk before the
// constructor returns.
struct SettingsFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("sod-settings-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".cfg");
    explicit SettingsFile(const std::string& content) { std::ofstream(path) << content; }
    ~SettingsFile() { std::filesystem::remove(path); }
};

TEST(SodRequestTest, BodyNamesAllSixteenGroups) {
    EXPECT_EQ(
        BuildSodRequestBody({}),
        "workerName=MRTDSODSigner&dataGroup1=&dataGroup2=&dataGroup3=&dataGroup4=&dataGroup5=&"
        "dataGroup6=&dataGroup7=&dataGroup8=&dataGroup9=&dataGroup10=&dataGroup11=&dataGroup12=&"
        "dataGroup13=&dataGroup14=&dataGroup15=&dataGroup16=&encoding=base64&ldsVersion=0107&submit=Submit");
    // The body is form-encoded: Base64's "+", "/" and "=" are percent-encoded, so a form decoder on the
    // gateway's side gets the hashed bytes back unchanged ("+" would otherwise turn into a blank).
    SodDataGroups groups;
    // FB FF becomes "+/8=" in Base64, so this one group covers all three escaped characters. "abc"
    // needs no padding and "a" needs two. Index 0 is dataGroup1, so index 6 appears as dataGroup7.
    groups[0] = {0xFB, 0xFF};
    groups[1] = Bytes("abc");
    groups[6] = Bytes("a");
    const std::string body = BuildSodRequestBody(groups);
    EXPECT_NE(body.find("&dataGroup1=%2B%2F8%3D&dataGroup2=YWJj&dataGroup3=&"), std::string::npos) << body;
    EXPECT_NE(body.find("&dataGroup7=YQ%3D%3D&dataGroup8=&"), std::string::npos) << body;
}

TEST(SodRequestTest, FrameCarriesTheBodyLength) {
    struct Case {
        std::size_t size;
        ByteVector prefix;
    };
    // 127 is the last size that fits a single byte and 128 the first that needs 81; 300 is 0x012C,
    // hence 82 01 2C.
    for (const Case& c : {Case{0, {0x00}}, Case{127, {0x7F}}, Case{128, {0x81, 0x80}},
                          Case{300, {0x82, 0x01, 0x2C}}, Case{65535, {0x82, 0xFF, 0xFF}}}) {
        const ByteVector frame = FrameSodRequest(std::string(c.size, 'x'));
        // This must stop the test on a mismatch, because the next line would read past the end of
        // a frame shorter than its prefix.
        ASSERT_EQ(frame.size(), c.prefix.size() + c.size);
        EXPECT_EQ(ByteVector(frame.begin(), frame.begin() + static_cast<long>(c.prefix.size())), c.prefix);
    }
    // Its length would not fit the 16-bit field.
    EXPECT_EQ(Failure([] { FrameSodRequest(std::string(65536, 'x')); }).GetCode(), -4);
}

TEST(SodRequestTest, ObjectIsCutFromTheReply) {
    // The length 0x0100 counts 256 content bytes; with the four header bytes the object is 260
    // long.
    ByteVector object{0x77, 0x82, 0x01, 0x00};
    object.resize(260, 0xA5);
    ByteVector reply = Bytes("HTTP/1.1 200 OK\r\nServer: test\r\n\r\n");
    reply.insert(reply.end(), object.begin(), object.end());
    EXPECT_EQ(ExtractSod(reply), object);

    struct Case {
        const char* name;
        ByteVector reply;
        std::string message;
    };
    // The two messages tell the steps apart: Pattern1 is the empty line that ends the header,
    // Pattern2 the start of the object.
    const Case failures[] = {
        {"no empty line, though 77 82 is there", Bytes("header\r\n\x77\x82\x01"), "Pattern1 not found."},
        {"no object", Bytes("header\r\n\r\nbody"), "Pattern2 not found."},
        {"empty reply", {}, "Pattern1 not found."},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        const TerminalException e = Failure([&] { ExtractSod(c.reply); });
        EXPECT_EQ(e.GetCode(), -4);
        EXPECT_EQ(e.GetMessage(), c.message);
    }
}

TEST(SodRequestTest, SettingsAndTheirDefaults) {
    const TerminalException missing = Failure([] { RequestSod("/nonexistent/module.cfg", SodDataGroups{}); });
    EXPECT_EQ(missing.GetCode(), -11);
    EXPECT_EQ(missing.GetMessage(), "Configuration not found");

    // Lines count from 1 and the section header is included, so the bad line is the third.
    SettingsFile broken("[Sod]\nAddress = 127.0.0.1\nthis line is not a setting\n");
    const TerminalException syntax = Failure([&] { ReadSodGatewaySettings(broken.path); });
    EXPECT_EQ(syntax.GetCode(), -11);
    EXPECT_EQ(syntax.GetMessage(), "Invalid configuration at line 3");

    // A missing section is no error, and an Address under another section must not be picked up.
    SettingsFile other("[CasService]\nAddress = elsewhere\n");
    const SodGatewaySettings defaults = ReadSodGatewaySettings(other.path);
    EXPECT_EQ(defaults.address, "localhost");
    EXPECT_EQ(defaults.port, 35000);
    EXPECT_EQ(defaults.timeoutMs, 30000);

    // Section and key names match in any case.
    SettingsFile set("[sod]\naddress = 10.1.2.3\nPORT = 4100\nTimeout = soon\n");
    const SodGatewaySettings read = ReadSodGatewaySettings(set.path);
    EXPECT_EQ(read.address, "10.1.2.3");
    EXPECT_EQ(read.port, 4100);
    EXPECT_EQ(read.timeoutMs, 30000) << "a value that is not a number keeps the default";
}

class SodExchangeTest : public ::testing::Test {
protected:
    // Runs one request against a gateway that answers with the given handler.
    ByteVector Exchange(TestGateway::Handler handler, const SodDataGroups& groups = {},
                        int timeoutMs = 2000) {
        // The gateway already listens once constructed, so its port is known and the client cannot
        // connect too early. Its destructor joins the handler's thread, even when RequestSod
        // throws, so data captured by reference can be read after Exchange returns.
        TestGateway gateway(std::move(handler));
        SettingsFile settings("[Sod]\nAddress = 127.0.0.1\nPort = " + std::to_string(gateway.Port()) +
                              "\nTimeout = " + std::to_string(timeoutMs) + "\n");
        return RequestSod(settings.path, groups);
    }
};

TEST_F(SodExchangeTest, ReturnsTheObjectOfTheGatewaysAnswer) {
    SodDataGroups groups;
    // 200 bytes give 268 Base64 characters.
    groups[0] = ByteVector(200, 0x11);  // a body over 255 bytes: a two-byte length
    std::string received;
    ByteVector object{0x77, 0x82, 0x01, 0x00};
    object.resize(260, 0x3C);
    const ByteVector result = Exchange(
        [&](int connection) {
            const ByteVector body = ReadFrame(connection);
            received.assign(body.begin(), body.end());
            ByteVector reply = Bytes("Status: signed\r\n\r\n");
            reply.insert(reply.end(), object.begin(), object.end());
            // The reply is 18 header bytes plus 260, so 278 or 0x0116, framed as 82 01 16.
            ByteVector frame{0x82, static_cast<std::uint8_t>(reply.size() >> 8),
                             static_cast<std::uint8_t>(reply.size())};
            frame.insert(frame.end(), reply.begin(), reply.end());
            TestGateway::Write(connection, frame);
        },
        groups);
    EXPECT_EQ(result, object);
    EXPECT_EQ(received, BuildSodRequestBody(groups));
}

TEST_F(SodExchangeTest, BrokenOrSlowGatewaysFail) {
    struct Case {
        const char* name;
        TestGateway::Handler gateway;
        int code;
        std::string message;
    };
    const auto answer = [](ByteVector frame) {
        // The frame is captured by value because the handler outlives this call. Waiting for the
        // client to close keeps a short reply from looking like a lost connection.
        return [frame](int connection) {
            ReadFrame(connection);
            TestGateway::Write(connection, frame);
            TestGateway::WaitForClose(connection);
        };
    };
    // The closing peer reads the request first, since closing with unread data can reset the
    // connection and change the error.
    const Case cases[] = {
        {"length tag 0x83", answer({0x83, 0, 0, 1}), -4, "Length tag not recognized."},
        {"length tag 0x80", answer({0x80}), -4, "Length tag not recognized."},
        // Announces 65535 bytes and sends two: the client waits no longer than its time-out.
        {"oversized length prefix", answer({0x82, 0xFF, 0xFF, 0x77, 0x82}), -3,
         "Timeout when receiving data from the socket."},
        {"never answers", [](int c) { TestGateway::WaitForClose(c); }, -3,
         "Timeout when receiving data from the socket."},
        {"closes without answering", [](int c) { ReadFrame(c); }, -3,
         "Connection lost when receiving data from the socket."},
        {"no object in the reply", answer({0x06, 'o', 'k', '\r', '\n', '\r', '\n'}), -4,
         "Pattern2 not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // The 300 ms time-out must come from the settings: the 30 s default would break the
        // five-second limit below.
        const TerminalException e = Failure([&] { Exchange(c.gateway, {}, 300); });
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetMessage(), c.message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
