// The service client against a real SOAP service on 127.0.0.1: calls round-trip over HTTP and HTTPS, the
// server certificate must chain to the configured CA and name the host, and failures carry the fault text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "terminal/TerminalException.h"
#include "testing/support/Raised.h"
#include "webservice/SecureChannelWS.h"
#include "webservice/tests/TestService.h"

namespace Orv::Middleware::Cas {
namespace {

using Terminal::ByteVector;
using Terminal::TerminalException;
using Terminal::Testing::Raised;
using Testing::ServiceAnswer;
using Testing::ServiceCardAction;
using Testing::TestService;

// A test CA, a server certificate from it for 127.0.0.1 and localhost, one from it for another host, and one
// for the right host from a second CA; made with the openssl tool in a fresh folder.
class TestPki {
public:
    // Both CAs must exist before Issue signs with them. The two faulty certificates each differ
    // from the good one in one respect, either the host name or the issuer, so a refusal can be
    // traced to a single check.
    TestPki() {
        std::filesystem::create_directories(dir);
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TestCA"
            " -keyout ca.key -out ca.pem");
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=OtherCA"
            " -keyout other.key -out other.pem");
        Issue("server", "ca", "DNS:localhost,IP:127.0.0.1");
        Issue("wronghost", "ca", "DNS:cas.example.org");
        Issue("othercaserver", "other", "DNS:localhost,IP:127.0.0.1");
    }
    ~TestPki() { std::filesystem::remove_all(dir); }

    std::string Path(const std::string& name) const { return (dir / name).string(); }

private:
    // Each command runs inside the folder, so the file names in it are relative. The tool's output
    // is discarded, and a non-zero exit status throws with the command as the only hint.
    void Run(const std::string& command) const {
        const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
        if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    // The host names go into the signing request as subjectAltName, and copy_extensions carries
    // them into the certificate. Without that option the signed certificate would name no host,
    // and the good server would be refused too.
    void Issue(const std::string& name, const std::string& ca, const std::string& names) const {
        Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
            " -addext subjectAltName=" + names + " -keyout " + name + ".key -out " + name + ".csr");
        Run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -CAcreateserial"
            " -days 2 -copy_extensions copy -out " +
            name + ".crt");
        // The server's file: its certificate first, then its key.
        std::ofstream pem(dir / (name + ".pem"));
        pem << std::ifstream(dir / (name + ".crt")).rdbuf() << std::ifstream(dir / (name + ".key")).rdbuf();
    }

    // The process id keeps test programs running at the same time out of each other's folder. The
    // initialiser runs before the constructor body, which needs the path.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("cas-pki-" + std::to_string(::getpid()));
};

// Builds a successful answer: the flag that marks a fault is false and the fault texts stay empty.
ServiceAnswer Answer(ByteVector bytes) { return ServiceAnswer{std::move(bytes), false, {}, {}}; }

TEST(SecureChannelWSTest, CallsRoundTripOverHttp) {
    TestService service;
    ByteVector authenticateInput;
    // The reply is 72 bytes for 64 sent, so the test also shows that the client resizes the
    // caller's buffer to the answer instead of filling it in place.
    service.mutualAuthenticate = [&](const ByteVector& in) {
        authenticateInput = in;
        return Answer(ByteVector(72, 0xA5));
    };
    // Reversing the input ties the reply to what was sent: {1, 2, 3} must come back as {3, 2, 1},
    // which a fixed answer would not prove.
    service.verifyMutualAuthenticate = [](const ByteVector& in) {
        return Answer(ByteVector(in.rbegin(), in.rend()));
    };
    service.generateRandom = [](int size) {
        return Answer(ByteVector(static_cast<std::size_t>(size), 0x11));
    };
    service.getCardAction = [](const std::string& cardNumber, int cardStatus) {
        ServiceCardAction action;
        // Joins both arguments, so the single id checked later, "C123/255", shows that card number
        // and status both arrived.
        action.id = cardNumber + "/" + std::to_string(cardStatus);
        action.type = 3;
        // The values hold a byte outside ASCII, a line feed and characters that XML must escape,
        // and all of them have to come back unchanged.
        action.certificates = {{"k1", 1, "MII\xE9"}, {"k2", 2, "line\nfeed & <tag>"}};
        action.withRequest = true;
        action.officer = "Ana";
        return action;
    };

    SecureChannelWS client("127.0.0.1", service.Port(), false, "");
    EXPECT_EQ(client.GetEndpoint(), "http://127.0.0.1:" + std::to_string(service.Port()));

    ByteVector buffer(64, 0x42);
    client.MutualAuthenticate(buffer);
    EXPECT_EQ(authenticateInput, ByteVector(64, 0x42));
    EXPECT_EQ(buffer, ByteVector(72, 0xA5));

    buffer = {1, 2, 3};
    client.VerifyMutualAuthenticate(buffer);
    EXPECT_EQ(buffer, (ByteVector{3, 2, 1}));

    ByteVector random{0xEE, 0xFF};
    // The vector starts with two bytes and must end with ten: eight of 0x11 followed by 0xEE and
    // 0xFF.
    client.GenerateRandom(8, random);
    ByteVector expected(8, 0x11);
    expected.push_back(0xEE);
    expected.push_back(0xFF);
    EXPECT_EQ(random, expected) << "random bytes go in front of what the vector held";

    EIDWebService::cardAction action;
    client.GetCardAction("C123", 255, action);
    EXPECT_EQ(action.id, "C123/255");
    EXPECT_EQ(action.type, 3);
    // An assertion that stops the test, because the lines below index both certificates; the check
    // on the request pointer does the same for its dereference.
    ASSERT_EQ(action.__sizecertificates, 2);
    EXPECT_EQ(action.certificates[0].privateKey, "k1");
    EXPECT_EQ(action.certificates[0].value, "MII\xE9");
    EXPECT_EQ(action.certificates[1].type, 2);
    EXPECT_EQ(action.certificates[1].value, "line\nfeed & <tag>");
    ASSERT_NE(action.request, nullptr);
    EXPECT_EQ(action.request->officer, "Ana");

    client.ConfirmCardAction("action-7", 1);
    // The call may return before the service has handled the confirmation, so the test polls for
    // up to 100 times 20 ms, about two seconds, and goes on as soon as one is counted.
    for (int i = 0; i < 100 && service.confirmations == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(service.confirmations, 1);
    EXPECT_EQ(service.confirmedActionId, "action-7");
    EXPECT_EQ(service.confirmedResult, 1);
}

// The expected message is the prefix with the method name, the fault text and a full stop, then
// the fault's detail with another full stop if there is one. "Bad token" with a detail gives "Bad
// token. <reason>MAC</reason>.", while "Card unknown" without one ends after its own full stop.
TEST(SecureChannelWSTest, FailuresCarryThePrefixAndTheFaultText) {
    TestService service;
    service.mutualAuthenticate = [](const ByteVector&) {
        return ServiceAnswer{{}, true, "Card unknown", {}};
    };
    service.verifyMutualAuthenticate = [](const ByteVector&) {
        return ServiceAnswer{{}, true, "Bad token", "<reason>MAC</reason>"};
    };
    // Succeeds with no bytes at all, which is not a fault, so the client must not throw.
    service.generateRandom = [](int) { return Answer({}); };
    service.getCardAction = [](const std::string&, int) {
        ServiceCardAction action;
        action.answer = ServiceAnswer{{}, true, "No action", "<code>7</code>"};
        return action;
    };
    SecureChannelWS client("127.0.0.1", service.Port(), false, "");

    ByteVector buffer{1, 2};
    TerminalException e = Raised([&] { client.MutualAuthenticate(buffer); });
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_EQ(e.GetMessage(), "Error calling MutualAuthenticate.Card unknown.");
    EXPECT_EQ(e.GetDetail(), "");

    e = Raised([&] { client.VerifyMutualAuthenticate(buffer); });
    EXPECT_EQ(e.GetMessage(), "Error calling VerifyMutualAuthenticate.Bad token. <reason>MAC</reason>.");

    EIDWebService::cardAction action;
    e = Raised([&] { client.GetCardAction("C1", 4, action); });
    EXPECT_EQ(e.GetMessage(), "Error calling GetCardAction.No action. <code>7</code>.");

    // The object stays usable; an answer without bytes empties the buffer.
    ByteVector random{9};
    client.GenerateRandom(4, random);
    // Zero bytes were put in front of the one already there, so the vector still holds just 9.
    EXPECT_EQ(random, ByteVector{9});

    // Nothing listens on the port any more.
    int port = 0;
    {
        // Lives only long enough to obtain a port number; its destruction at the end of the block
        // leaves a port that was valid a moment ago but has no listener.
        TestService gone;
        port = gone.Port();
    }
    SecureChannelWS closed("127.0.0.1", port, false, "");
    e = Raised([&] { closed.ConfirmCardAction("a", 0); });
    EXPECT_EQ(e.GetCode(), -1);
    // Finding the prefix at position 0 means the message starts with it. The text after it comes
    // from the failed connection and is not compared, only printed if the check fails.
    EXPECT_EQ(e.GetMessage().rfind("Error calling ConfirmCardAction.", 0), 0u) << e.GetMessage();
}

// The certificates are made once and shared by the tests of this suite, which only read them.
// Deleting the object at the end also removes its folder.
class SecureChannelWSTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    static TestPki* pki;
};
TestPki* SecureChannelWSTlsTest::pki = nullptr;

TEST_F(SecureChannelWSTlsTest, ServerWithACertificateForTheHostFromTheConfiguredCaIsReached) {
    TestService service(pki->Path("server.pem"));
    service.mutualAuthenticate = [](const ByteVector& in) { return Answer(ByteVector(in.size() + 8, 0x5A)); };
    // The certificate names the address and the host name separately, so each form of the host is
    // checked against its own entry.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SecureChannelWS client(host, service.Port(), true, pki->Path("ca.pem"));
        EXPECT_EQ(client.GetEndpoint(),
                  std::string("https://") + host + ":" + std::to_string(service.Port()));
        ByteVector buffer(64, 1);
        client.MutualAuthenticate(buffer);
        EXPECT_EQ(buffer, ByteVector(72, 0x5A)) << host;
    }
}

// Each server fails one check only: the first chains to the configured CA but names another host,
// the second names the right host but comes from the other CA. A client that skipped either check
// would get through in one of the two rounds.
TEST_F(SecureChannelWSTlsTest, ServerCertificateForAnotherHostOrFromAnotherCaIsRefused) {
    for (const char* server : {"wronghost.pem", "othercaserver.pem"}) {
        TestService service(pki->Path(server));
        service.mutualAuthenticate = [](const ByteVector& in) { return Answer(in); };
        SecureChannelWS client("127.0.0.1", service.Port(), true, pki->Path("ca.pem"));
        ByteVector buffer(64, 1);
        const TerminalException e = Raised([&] { client.MutualAuthenticate(buffer); });
        EXPECT_EQ(e.GetCode(), -1) << server;
        EXPECT_EQ(e.GetMessage().rfind("Error calling MutualAuthenticate.", 0), 0u) << e.GetMessage();
        // Some reason must follow the prefix, whatever its wording.
        EXPECT_GT(e.GetMessage().size(), std::string("Error calling MutualAuthenticate.").size()) << server;
        // The refusal has to come during the TLS handshake, before any request is sent, so the
        // service's counter stays at zero.
        EXPECT_EQ(service.requests, 0) << server << ": nothing reached the service";
    }
}

// The CA file is loaded while the client is constructed, so the error comes from the constructor
// and no server has to listen on the port given.
TEST_F(SecureChannelWSTlsTest, UnreadableCaFileFailsConstruction) {
    const TerminalException e =
        Raised([&] { SecureChannelWS("127.0.0.1", 443, true, pki->Path("missing-ca.pem")); });
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_EQ(e.GetMessage().rfind("Unable to create SSL context.", 0), 0u) << e.GetMessage();
    EXPECT_GT(e.GetMessage().size(), std::string("Unable to create SSL context.").size());
}

}  // namespace
}  // namespace Orv::Middleware::Cas
