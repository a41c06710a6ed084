// End to end: libMindel.so loaded as the provider loads it, over the provider's own shared T=1 connection to
// the simulated card in a real pcscd. Reads the container map, presents the PIN and checks the signature with
// OpenSSL.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "cardmodule/tests/ProviderHarness.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/pcscrig/PcscdTest.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Mindel::Testing {
namespace {

// Adds nothing to the base class, which supplies Context() and Rig(); it only gives these tests
// their own suite name.
class MindelPcscdTest : public Orv::Testing::PcscdTest {};

// The test owns the connection and lends it to the module through the record. It therefore unloads
// the library first, then checks the allocations and the handle, and disconnects last.
TEST_F(MindelPcscdTest, LoadedModuleSignsOverTheProvidersConnection) {
    Terminal::Testing::TestKeyFile keys;
    SCARDHANDLE handle = 0;
    unsigned long protocol = 0;
    ASSERT_EQ(SCardConnect(Context(), Rig().ReaderName().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                           &handle, &protocol),
              SCARD_S_SUCCESS);
    void* library = dlopen(MINDEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto acquire = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(dlsym(library, "CardAcquireContext"));
    ASSERT_NE(acquire, nullptr);
    const auto profile = CardSim::Profiles::OrvEidCard();
    // The record keeps a pointer into this copy, so it has to outlive every call made through
    // data.
    Bytes atr = profile.atr;
    CARD_DATA data = MakeCardData(Context(), handle, atr);
    ASSERT_EQ(acquire(&data, 0), kSuccess);

    Bytes map;
    ASSERT_EQ(ReadFile(data, "mscp", "cmapfile", map), kSuccess) << Rig().Logs();
    // Two records mean container indexes 0 and 1; the signature below uses the second.
    EXPECT_EQ(map.size(), 2 * sizeof(CONTAINER_MAP_RECORD));
    Bytes certificate;
    ASSERT_EQ(ReadFile(data, "mscp", "ksc01", certificate), kSuccess);

    BYTE pin[] = {'1', '2', '3', '4'};
    // The PIN is passed as four ASCII digits with an explicit length and no terminator.
    ASSERT_EQ(data.pfnCardAuthenticateEx(&data, 1, 0, pin, 4, nullptr, nullptr, nullptr), kSuccess);
    // Any 20 bytes will do, the length of a SHA-1 digest, because both signing and verifying take
    // the digest and not a message.
    Bytes hash(20, 0x5A);
    CARD_SIGNING_INFO signing{};
    signing.dwVersion = 1;
    signing.bContainerIndex = 1;
    signing.dwKeySpec = kAtSignature;
    signing.aiHashAlg = kCalgSha1;
    signing.pbData = hash.data();
    signing.cbData = 20;
    ASSERT_EQ(data.pfnCardSignData(&data, &signing), kSuccess);
    // The module allocated this block through the provider's allocator, so the test has to copy it
    // before giving it back.
    Bytes signature(signing.pbSignedData, signing.pbSignedData + signing.cbSignedData);
    TrackingAllocator::Free(signing.pbSignedData);
    // The module returns the signature with the least significant byte first, while OpenSSL
    // expects the most significant first: 01 02 03 becomes 03 02 01.
    std::reverse(signature.begin(), signature.end());

    // d2i_X509 advances the pointer it is given, hence a separate cursor.
    const unsigned char* cursor = certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())), X509_free);
    ASSERT_TRUE(x509);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(x509.get()), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_init(context.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()), 1);
    // Failure can be 0 or negative, so only an exact 1 counts as a match.
    EXPECT_EQ(EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(), hash.size()),
              1);

    dlclose(library);
    EXPECT_EQ(TrackingAllocator::Live(), 0u);
    unsigned long state = 0;
    EXPECT_EQ(SCardStatus(handle, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS)
        << "the provider's connection is still open";
    // Leaves the card as it is, without a reset.
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
}

}  // namespace
}  // namespace Orv::Middleware::Mindel::Testing
