// The type-5 channel end to end: a real OrvEidCard over a simulated card authenticates with the device key
// pair that the test card-management service holds, reached through the module settings file and the
// installed service client, and protected commands then travel over the channel. Its own program: its one
// test writes the program's module settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/CardClasses.h"
#include "testing/cardsim/SimulatedCardHandler.h"
#include "testing/cardsim/TestKeys.h"
#include "testing/cardsim/sm/CardCrypto.h"
#include "testing/support/Raised.h"
#include "webservice/SecureChannelWS.h"
#include "webservice/tests/PlainHttpServer.h"
#include "webservice/tests/TestService.h"

namespace Orv::Middleware::Cas {
namespace {

namespace Sim = Orv::CardSim;
using Terminal::ByteVector;
using Terminal::SecureChannelType;
using Terminal::TerminalException;
using Terminal::Testing::Raised;
using Testing::ServiceAnswer;
using Testing::TestService;

// The service's half of the device authentication: it holds the DevAdmin pair of the card-management system.
struct CardManagementKeys {
    Sim::Sm::DeviceKeyPair keys = Sim::TestKeys::Pair("DevAdmin/CardManagement");
    std::mutex lock;
    std::vector<ByteVector> tokens;
    bool refuse = false;

    void Serve(TestService& service) {
        service.mutualAuthenticate = [this](const ByteVector& input) {
            std::lock_guard guard(lock);
            if (refuse) return ServiceAnswer{{}, true, "Card not registered", {}};
            if (input.size() != 64) return ServiceAnswer{{}, true, "Bad input length", {}};
            ByteVector token = Sim::Sm::CardCrypto::TripleDesCbcEncrypt(keys.ke, input);
            const auto mac = Sim::Sm::CardCrypto::RetailMac(keys.km, token);
            token.insert(token.end(), mac.begin(), mac.end());
            tokens.push_back(token);
            return ServiceAnswer{token, false, {}, {}};
        };
        service.verifyMutualAuthenticate = [this](const ByteVector& cryptogram) {
            if (cryptogram.size() != 64) return ServiceAnswer{{}, true, "Bad cryptogram length", {}};
            return ServiceAnswer{
                Sim::Sm::CardCrypto::TripleDesCbcDecrypt(keys.ke, cryptogram), false, {}, {}};
        };
    }
};

TEST(ServiceChannelTest, ServiceKeysChannelOpensThroughTheServiceAndProtectsCommands) {
    TestService service;
    CardManagementKeys cardManagement;
    cardManagement.Serve(service);

    const std::string settings = Terminal::GetModuleSettingsPath();
    std::ofstream(settings) << "[CasService]\nHostName=127.0.0.1\nPort=" << service.Port()
                            << "\nUseSsl=false\n";
    InstallSecureChannelService();

    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidCard()};
    Terminal::OrvEidCard card("Simulated Reader 0", Sim::ToHex(simulated.Atr()),
                              std::make_shared<Sim::SimulatedCardHandler>(simulated), true,
                              std::string(Terminal::OrvEidCard::ClassName));
    card.SetSecureChannel(SecureChannelType::ServiceKeys);

    std::vector<std::string> wire;
    for (const auto& entry : simulated.Trace()) wire.push_back(Sim::ToHex(entry.command));
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(wire[wire.size() - 3], "0022C1A40680018C83010A00") << "the DevAdmin key is named";
    EXPECT_EQ(wire[wire.size() - 2], "0084000008");
    {
        std::lock_guard guard(cardManagement.lock);
        ASSERT_EQ(cardManagement.tokens.size(), 1u);
        EXPECT_EQ(wire.back(), "0082000048" + Sim::ToHex(cardManagement.tokens[0]) + "48")
            << "the card receives the service's token";
    }
    EXPECT_EQ(service.requests, 2);

    simulated.ClearTrace();
    EXPECT_EQ(Terminal::GetAppletStatus(card), 4);
    ASSERT_FALSE(simulated.Trace().empty());
    EXPECT_TRUE(simulated.Trace().at(0).unwrapped) << "GET APPLET STATUS went protected";

    // A service that refuses the card: both attempts fail and the service's text comes through.
    {
        std::lock_guard guard(cardManagement.lock);
        cardManagement.refuse = true;
    }
    const TerminalException e = Raised([&] { card.SetSecureChannel(SecureChannelType::ServiceKeys); });
    EXPECT_EQ(e.GetCode(), -8);
    EXPECT_NE(e.GetMessage().find("Error calling MutualAuthenticate.Card not registered."), std::string::npos)
        << e.GetMessage();

    std::filesystem::remove(settings);
}

// The value of the first element `name` in an XML text, or nothing.
std::optional<ByteVector> HexElement(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t start = xml.find(open);
    const std::size_t end = xml.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos) return std::nullopt;
    return Sim::FromHex(xml.substr(start + open.size(), end - start - open.size()));
}

std::string AnswerEnvelope(const std::string& element, const std::string& child, const ByteVector& bytes) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:ns=\"urn:sEIDWebService\">\n<SOAP-ENV:Body>\n<" +
           element + ">\n<" + child + ">" + Sim::ToHex(bytes) + "</" + child + ">\n</" + element +
           ">\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
}

// The same channel against a service that is nothing but hand-written envelopes over a bare socket.
TEST(ServiceChannelTest, ServiceKeysChannelOpensAgainstAHandWrittenExchange) {
    Testing::PlainHttpServer server;
    const Sim::Sm::DeviceKeyPair keys = Sim::TestKeys::Pair("DevAdmin/CardManagement");
    server.responder = [&](const std::string& request) -> std::optional<std::string> {
        if (auto input = HexElement(request, "terminalAuthenticationToken")) {
            ByteVector token = Sim::Sm::CardCrypto::TripleDesCbcEncrypt(keys.ke, *input);
            const auto mac = Sim::Sm::CardCrypto::RetailMac(keys.km, token);
            token.insert(token.end(), mac.begin(), mac.end());
            return Testing::XmlAnswer(AnswerEnvelope("MutualAuthenticateResponse", "mac-enc", token));
        }
        if (auto cryptogram = HexElement(request, "encryptedCardAuthenticationToken"))
            return Testing::XmlAnswer(
                AnswerEnvelope("VerifyMutualAuthenticateResponse", "cardAuthenticationToken",
                               Sim::Sm::CardCrypto::TripleDesCbcDecrypt(keys.ke, *cryptogram)));
        return std::nullopt;
    };
    const int port = server.Port();
    Terminal::SetSecureChannelServiceFactory([port](Terminal::CasServiceSection) {
        return std::make_unique<SecureChannelWS>("127.0.0.1", port, false, "");
    });

    Sim::SimulatedCard simulated{Sim::Profiles::OrvEidCard()};
    Terminal::OrvEidCard card("Simulated Reader 0", Sim::ToHex(simulated.Atr()),
                              std::make_shared<Sim::SimulatedCardHandler>(simulated), true,
                              std::string(Terminal::OrvEidCard::ClassName));
    card.SetSecureChannel(SecureChannelType::ServiceKeys);
    EXPECT_EQ(server.Connections(), 2u);
    simulated.ClearTrace();
    EXPECT_EQ(Terminal::GetAppletStatus(card), 4);
    ASSERT_FALSE(simulated.Trace().empty());
    EXPECT_TRUE(simulated.Trace().at(0).unwrapped) << "GET APPLET STATUS went protected";
}

}  // namespace
}  // namespace Orv::Middleware::Cas
