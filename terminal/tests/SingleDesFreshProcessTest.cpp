// Single DES needs OpenSSL 3's legacy provider: this executable checks that the helpers load it on their own
// in a process where nothing else has prepared OpenSSL, and that they leave the default library context
// untouched.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include "terminal/CryptoHelpers.h"
#include "terminal/TDes.h"
#include "terminal/tests/CryptoTestSupport.h"

namespace Orv::Middleware::Terminal {
namespace {

using TestSupport::Hex;
using TestSupport::ToHex;

TEST(SingleDesFreshProcessTest, SingleDesAndRetailMacWorkWithoutAnyPreparation) {
    TDes des(Hex("133457799BBCDFF1"), TDes::ModeEcb);
    ByteVector block = Hex("0123456789ABCDEF");
    des.Encrypt(block);
    EXPECT_EQ(ToHex(block), "85E813540F0AB405");

    EXPECT_EQ(
        ToHex(CalculateRetailMac(Hex("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"),
                                 Hex("7962D9ECE03D1ACD4C76089DCE131543"))),
        "5F1448EEA8AD90A7");

    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
