// The type-5 channel end to end: a real OrvEidCard over a simulated card authenticates with the device key
// pair that the test card-management service holds, reached through the module settings file and the
// installed service client, and protected commands then travel over the channel. Its own program: its one
// test writes the program's module settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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

}  // namespace
}  // namespace Orv::Middleware::Cas
