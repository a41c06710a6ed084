// Card-side primitives against published worked examples and against the tests' own DES-based host code.
#include <gtest/gtest.h>

#include "testing/cardsim/sm/CardCrypto.h"
#include "testing/cardsim/sm/tests/TestHost.h"

namespace Orv::CardSim::Sm {
namespace {

using TestHost::Hex;

Bytes ToBytes(const Mac& mac) { return Bytes(mac.begin(), mac.end()); }

// The secure-messaging worked example of ICAO Doc 9303 (SELECT EF.COM): same ciphers, padding and MAC form.
TEST(CardCryptoTest, MatchesPublishedWorkedExample) {
    const Bytes kEnc = Hex("979EC13B1CBFE9DCD01AB0FED307EAE5");
    const Bytes kMac = Hex("F1CB1F1FB5ADF208806B89DC579DC1F8");

    EXPECT_EQ(CardCrypto::TripleDesCbcEncrypt(kEnc, Hex("011E800000000000")), Hex("6375432908C044F6"));
    EXPECT_EQ(ToBytes(CardCrypto::RetailMac(kMac, Hex("0CA4020C80000000 8709016375432908C044F6"),
                                            Hex("887022120C06C227"))),
              Hex("BF8B92D635FF24F8"));
    EXPECT_EQ(ToBytes(CardCrypto::RetailMac(kMac, Hex("99029000"), Hex("887022120C06C228"))),
              Hex("FA855A5D4C50A8ED"));
}

// The card computes single DES through DES-EDE3; the host side here uses plain single DES.
TEST(CardCryptoTest, RetailMacAgreesWithSingleDesChainForAllLengths) {
    const Bytes key = TestHost::Random(16);
    const Bytes ssc = TestHost::Random(8);
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 63u, 64u, 249u}) {
        SCOPED_TRACE(length);
        const Bytes data = TestHost::Random(length);
        EXPECT_EQ(ToBytes(CardCrypto::RetailMac(key, data)), TestHost::RetailMac(key, data));
        EXPECT_EQ(ToBytes(CardCrypto::RetailMac(key, data, ssc)),
                  TestHost::RetailMac(key, TestHost::Concat({ssc, data})));
    }
    // The empty message is the MAC of the single block 80 00 ... 00.
    EXPECT_EQ(ToBytes(CardCrypto::RetailMac(key, {})),
              TestHost::RetailMacOfPadded(key, Hex("8000000000000000")));
}

TEST(CardCryptoTest, TripleDesRoundTripsAndRefusesPartialBlocks) {
    const Bytes key = TestHost::Random(16);
    const Bytes data = TestHost::Random(24);
    const Bytes cryptogram = CardCrypto::TripleDesCbcEncrypt(key, data);
    EXPECT_EQ(cryptogram, TestHost::TripleDes(key, data, true));
    EXPECT_EQ(CardCrypto::TripleDesCbcDecrypt(key, cryptogram), data);
    EXPECT_THROW(CardCrypto::TripleDesCbcEncrypt(key, Bytes(7)), std::invalid_argument);
    EXPECT_THROW(CardCrypto::TripleDesCbcEncrypt(Bytes(24), Bytes(8)), std::invalid_argument);
}

TEST(CardCryptoTest, PadAlwaysAddsAtLeastOneByte) {
    EXPECT_EQ(CardCrypto::Pad(Hex("0102030405060708")), Hex("0102030405060708 8000000000000000"));
    EXPECT_EQ(CardCrypto::Pad(Hex("41")), Hex("4180000000000000"));
    EXPECT_EQ(CardCrypto::Pad({}), Hex("8000000000000000"));
}

TEST(CardCryptoTest, UnpadIsStrict) {
    struct Case {
        const char* padded;
        std::optional<Bytes> plain;
    };
    const Case cases[] = {
        {"0102038000000000", Hex("010203")},
        {"4142800000000000", Hex("4142")},
        {"8000000000000000", Bytes{}},
        {"0102030405060708 8000000000000000", Hex("0102030405060708")},
        {"0000000000000000", std::nullopt},                   // no 80 at all
        {"4142430000000001", std::nullopt},                   // ends in data, not padding
        {"4180000000000000 0000000000000000", std::nullopt},  // more than one block of padding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.padded);
        EXPECT_EQ(CardCrypto::Unpad(Hex(c.padded)), c.plain);
    }
}

}  // namespace
}  // namespace Orv::CardSim::Sm
