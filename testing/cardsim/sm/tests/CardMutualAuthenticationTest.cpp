// Device authentication against a host side written in the test: the exact exchange, the keys and counter
// both sides derive, and the card's refusals.
#include <gtest/gtest.h>

#include <functional>

#include "testing/cardsim/sm/CardSecurityLayer.h"
#include "testing/cardsim/sm/tests/TestHost.h"

namespace Orv::CardSim::Sm {
namespace {

using TestHost::Concat;
using TestHost::Hex;

DeviceKeyPair NewKeyPair() { return DeviceKeyPair{TestHost::Random(16), TestHost::Random(16)}; }

// The host's values of one authentication and its computations, written from the host's view.
struct HostAuthentication {
    // The random defaults are drawn once per object, and Token and Finish both use them. The
    // object that made a token must therefore also check the answer to it.
    DeviceKeyPair keys;
    Bytes snIcc;
    Bytes rndIfd = TestHost::Random(8);
    Bytes snIfd = TestHost::Random(8);
    Bytes kIfd = TestHost::Random(32);

    // Encrypts 8 + 8 + 8 + 8 + 32 = 64 bytes, whole DES blocks without padding, and then appends
    // the eight-byte MAC over the cryptogram, which gives 72 bytes.
    Bytes Token(const Bytes& rndIcc) const {
        const Bytes s = Concat({rndIfd, snIfd, rndIcc, snIcc, kIfd});
        const Bytes eIfd = TestHost::TripleDes(keys.ke, s, true);
        return Concat({eIfd, TestHost::RetailMac(keys.km, eIfd)});
    }

    // Lc follows the token's real size, so a shortened token still makes a consistent APDU (71
    // bytes give Lc 47). Le 48 asks for the 72 answer bytes.
    static Bytes MutualAuthenticate(const Bytes& token) {
        return Concat({{0x00, 0x82, 0x00, 0x00, static_cast<std::uint8_t>(token.size())}, token, {0x48}});
    }

    // Checks the card's answer as the host does and builds the channel; fails the test on any mismatch.
    TestHost::Channel Finish(const Bytes& rndIcc, const Bytes& answer) const {
        // EXPECT is used throughout because a function that returns a value cannot contain ASSERT
        // macros.
        EXPECT_EQ(answer.size(), 72u + 2);
        EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), Hex("9000"));
        const Bytes eIcc(answer.begin(), answer.begin() + 64);
        EXPECT_EQ(TestHost::RetailMac(keys.km, eIcc), Bytes(answer.begin() + 64, answer.begin() + 72));
        const Bytes r = TestHost::TripleDes(keys.ke, eIcc, false);
        // The card's values come first here, the reverse of the order in the token, so an echoed
        // token would not pass.
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 32), Concat({rndIcc, snIcc, rndIfd, snIfd}));

        Bytes secret(32);
        // Bytes 32 to 63 of the decrypted answer are the card's half of the key material. XOR with
        // the host's half gives the secret that both sides hash.
        for (std::size_t i = 0; i < 32; ++i) secret[i] = kIfd[i] ^ r[32 + i];
        TestHost::Channel channel;
        for (std::uint8_t counter : {std::uint8_t{1}, std::uint8_t{2}}) {
            // The counter is four bytes, high byte first, so each hash covers 36 bytes. Counter 1
            // gives the encryption key and counter 2 the MAC key, each from the first 16 bytes of
            // the digest.
            const Bytes input = Concat({secret, {0, 0, 0, counter}});
            std::uint8_t digest[SHA256_DIGEST_LENGTH];
            SHA256(input.data(), input.size(), digest);
            (counter == 1 ? channel.kEnc : channel.kMac) = Bytes(digest, digest + 16);
        }
        // The starting counter is the last four bytes of RND.ICC followed by the last four of
        // RND.IFD.
        channel.ssc =
            Concat({Bytes(rndIcc.begin() + 4, rndIcc.end()), Bytes(rndIfd.begin() + 4, rndIfd.end())});
        return channel;
    }
};

// MSE SET naming a device key, with the Le the host always sends.
Bytes Mse(std::uint8_t reference) { return Concat({Hex("0022C1A4 06 80018C 8301"), {reference, 0x00}}); }

// Public members: the case tables below reach them through a reference to the fixture.
class CardMutualAuthenticationTest : public ::testing::Test {
public:
    // Stands in for the dispatcher: it records what reaches it and answers CAFE. A command missing
    // from seen was answered by the layer itself.
    Bytes Send(const Bytes& apdu) {
        return layer.Process(apdu, [this](const CommandApdu& command) {
            seen.push_back(command);
            return ResponseApdu{Hex("CAFE"), 0x9000};
        });
    }

    // MSE SET for the reference, then GET CHALLENGE; returns RND.ICC.
    Bytes Begin(std::uint8_t reference) {
        EXPECT_EQ(Send(Mse(reference)), Hex("9000"));
        // The answer is the eight-byte challenge and two status bytes, hence the ten bytes
        // expected below.
        const Bytes answer = Send(Hex("0084000008"));
        EXPECT_EQ(answer.size(), 10u);
        EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), Hex("9000"));
        return Bytes(answer.begin(), answer.begin() + 8);
    }

    // Each call draws new host randoms, so a test that needs both Token and Finish must keep the
    // returned object.
    HostAuthentication Host(std::uint8_t reference) const {
        return HostAuthentication{keys.at(reference), snIcc};
    }

    // Members are initialised in the order they are declared: snIcc reads serialFile, and layer
    // reads both keys and serialFile, so this order must stay.
    const Bytes serialFile = TestHost::Random(16);
    const Bytes snIcc{serialFile.end() - 8, serialFile.end()};
    const std::map<std::uint8_t, DeviceKeyPair> keys{
        {DeviceKeyReference::kDevAdmin, NewKeyPair()},
        {DeviceKeyReference::kDevUser, NewKeyPair()},
        {DeviceKeyReference::kDevPerso, NewKeyPair()},
    };
    CardSecurityLayer layer{keys, serialFile};
    std::vector<CommandApdu> seen;
};

TEST_F(CardMutualAuthenticationTest, FullExchangeAgreesOnKeysAndCounterForEveryDeviceKey) {
    // The passes share one layer. The plain MSE SET at the start of each pass ends the session
    // that the previous pass opened.
    for (std::uint8_t reference :
         {DeviceKeyReference::kDevUser, DeviceKeyReference::kDevAdmin, DeviceKeyReference::kDevPerso}) {
        SCOPED_TRACE(static_cast<int>(reference));
        const HostAuthentication host = Host(reference);
        const Bytes rndIcc = Begin(reference);
        TestHost::Channel channel =
            host.Finish(rndIcc, Send(HostAuthentication::MutualAuthenticate(host.Token(rndIcc))));

        // The counter is compared before any protected command, while both sides still hold the
        // derived starting value.
        ASSERT_TRUE(layer.HasSession());
        EXPECT_EQ(Bytes(layer.GetSession()->GetSendSequenceCounter().begin(),
                        layer.GetSession()->GetSendSequenceCounter().end()),
                  channel.ssc);
        // A protected command and its answer both check out under the keys the host derived on its own.
        const auto answer = channel.Unwrap(Send(channel.Wrap(0x00, 0xB0, 0x00, 0x00, {}, 0x00)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data, Hex("CAFE"));
        EXPECT_TRUE(seen.back().secureMessaging);
    }
    // Three passes send nine authentication commands and three reads, and only the reads are
    // counted.
    EXPECT_EQ(seen.size(), 3u);  // the authentication commands never reach the dispatcher
}

TEST_F(CardMutualAuthenticationTest, FailedAuthenticationsAreRefusedWithoutSession) {
    using Run = std::function<Bytes(CardMutualAuthenticationTest&)>;
    const std::uint8_t user = DeviceKeyReference::kDevUser;
    struct Case {
        const char* name;
        Run run;
        std::uint16_t sw;
    };
    // The expected statuses separate three stages: 6985 when the key or the challenge is lacking,
    // 6700 for a wrong token length, and 6300 when the token itself does not check out.
    const Case cases[] = {
        {"no challenge",
         [&](auto& t) {
             EXPECT_EQ(t.Send(Mse(user)), Hex("9000"));
             return t.Send(HostAuthentication::MutualAuthenticate(t.Host(user).Token(TestHost::Random(8))));
         },
         0x6985},
        {"no key chosen",
         [&](auto& t) {
             // The challenge is given out without a chosen key, so the refusal comes only at
             // MUTUAL AUTHENTICATE.
             const Bytes challenge = t.Send(Hex("0084000008"));
             const Bytes rndIcc(challenge.begin(), challenge.begin() + 8);
             return t.Send(HostAuthentication::MutualAuthenticate(t.Host(user).Token(rndIcc)));
         },
         0x6985},
        {"token under another device key",
         [&](auto& t) {
             // The token is sound in itself but made with the admin pair, while MSE SET chose the
             // user pair.
             const Bytes rndIcc = t.Begin(user);
             return t.Send(
                 HostAuthentication::MutualAuthenticate(t.Host(DeviceKeyReference::kDevAdmin).Token(rndIcc)));
         },
         0x6300},
        {"wrong M.IFD",
         [&](auto& t) {
             Bytes token = t.Host(user).Token(t.Begin(user));
             // The last byte belongs to the MAC, so the cryptogram stays intact and only the MAC
             // comparison can fail.
             token.back() ^= 0x01;
             return t.Send(HostAuthentication::MutualAuthenticate(token));
         },
         0x6300},
        {"RND.ICC of another challenge",
         [&](auto& t) {
             // Begin's challenge is dropped on purpose. The token has a correct MAC and fails only
             // on the RND.ICC inside it.
             t.Begin(user);
             return t.Send(HostAuthentication::MutualAuthenticate(t.Host(user).Token(TestHost::Random(8))));
         },
         0x6300},
        {"wrong SN.ICC",
         [&](auto& t) {
             HostAuthentication host = t.Host(user);
             host.snIcc =
                 Bytes(t.serialFile.begin(), t.serialFile.begin() + 8);  // the first 8 bytes, not the last
             return t.Send(HostAuthentication::MutualAuthenticate(host.Token(t.Begin(user))));
         },
         0x6300},
        {"token one byte short",
         [&](auto& t) {
             Bytes token = t.Host(user).Token(t.Begin(user));
             // 71 bytes remain and Lc is built to match, so it is the token length that is
             // refused, not the form of the APDU.
             token.pop_back();
             return t.Send(HostAuthentication::MutualAuthenticate(token));
         },
         0x6700},
        {"replayed token",
         [&](auto& t) {
             const HostAuthentication host = t.Host(user);
             const Bytes apdu = HostAuthentication::MutualAuthenticate(host.Token(t.Begin(user)));
             // 74 bytes are 72 of answer and two of status, which shows that the first use
             // succeeded. The second meets 6985, not 6300, because the challenge is already used
             // up.
             EXPECT_EQ(t.Send(apdu).size(), 74u);
             t.layer.EndSession();
             return t.Send(apdu);
         },
         0x6985},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the key and the challenge left by the case before. Otherwise "no key chosen"
        // would start with the key that "no challenge" selected.
        layer.Reset();
        EXPECT_EQ(c.run(*this), TestHost::StatusOnly(c.sw));
        EXPECT_FALSE(layer.HasSession());
    }
}

TEST_F(CardMutualAuthenticationTest, MalformedSetupCommandsAreRefused) {
    struct Case {
        const char* apdu;
        const char* answer;
    };
    const Case cases[] = {
        {"0022C1A4 06 80018C 83010B 00", "6A88"},  // no such device key
        {"0022C1A4 06 80018D 83010C 00", "6A80"},  // another algorithm
        {"0022C1A4 03 80018C 00", "6A80"},         // no key reference
        {"0022C1A4 05 80018C 8301 00", "6A80"},    // truncated
        {"0084000010", "6700"},                    // challenge of 16 bytes
        {"0084010008", "6A86"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu);
        EXPECT_EQ(Send(Hex(c.apdu)), Hex(c.answer));
    }
    // Refused setup commands are not handed on to the dispatcher either.
    EXPECT_TRUE(seen.empty());
}

TEST_F(CardMutualAuthenticationTest, PlainSetupEndsAnOpenSessionAndStartsOver) {
    layer.StartSession(TestHost::Random(16), TestHost::Random(16), TestHost::Random(8));
    const HostAuthentication host = Host(DeviceKeyReference::kDevUser);
    const Bytes rndIcc = Begin(DeviceKeyReference::kDevUser);
    // The session is already gone after the setup commands, before the new authentication has
    // succeeded.
    EXPECT_FALSE(layer.HasSession());
    host.Finish(rndIcc, Send(HostAuthentication::MutualAuthenticate(host.Token(rndIcc))));
    EXPECT_TRUE(layer.HasSession());
}

TEST_F(CardMutualAuthenticationTest, CorruptedCardMacIsSeenByTheHost) {
    const HostAuthentication host = Host(DeviceKeyReference::kDevUser);
    const Bytes rndIcc = Begin(DeviceKeyReference::kDevUser);
    // Armed after Begin, but the order is not critical: the setup answers bring no session and so
    // do not use up the flag.
    layer.CorruptNextMac();
    const Bytes answer = Send(HostAuthentication::MutualAuthenticate(host.Token(rndIcc)));
    ASSERT_EQ(answer.size(), 74u);
    const Bytes eIcc(answer.begin(), answer.begin() + 64);
    // Only the MAC is compared, over the cryptogram as received. The flip hits the last of the 72
    // bytes, so the cryptogram is the one the card computed its MAC over.
    EXPECT_NE(TestHost::RetailMac(host.keys.km, eIcc), Bytes(answer.begin() + 64, answer.begin() + 72));
}

}  // namespace
}  // namespace Orv::CardSim::Sm
