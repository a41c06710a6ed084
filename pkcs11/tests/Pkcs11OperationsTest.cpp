// Argument and state rules of sessions, objects and operations, on a session of the simulated card, and the
// PIN cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkcs11/PinCache.h"
#include "pkcs11/Pkcs11.h"
#include "pkcs11/Pkcs11Object.h"
#include "platform/testing/FakePcsc.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Pkcs11 {
namespace {

namespace Sim = Orv::CardSim;
using Bytes = std::vector<std::uint8_t>;

// Fixture that gives each test a fresh fake reader with a simulated card in it, an initialized
// library and one open session on slot 1. The session starts without a login, so tests can check
// the refusals that apply before one. The fakes are members, so they are destroyed only after
// TearDown has finalized the library.
class Pkcs11OperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        pcsc.AddReader("Reader 0");
        Sim::InsertSimulatedCard(pcsc, "Reader 0", card);
        // The reader and card are put in place first, so they are already there when the library
        // starts. A failed ASSERT in SetUp skips the test body, but TearDown still runs.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // Returns the result code instead of asserting, because a fatal assertion in a helper would
    // leave only the helper and let the test go on. The PIN is copied into a local string because
    // the C interface takes a non-const pointer.
    CK_RV Login() {
        std::string pin = Sim::Profiles::kDefaultPin02;
        return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }

    Terminal::Testing::TestKeyFile keys;
    Platform::Testing::FakePcsc pcsc;
    Sim::SimulatedCard card{Sim::Profiles::OrvEidCard()};
    CK_SESSION_HANDLE session = 0;
};

// Refused opens must leave no trace, which the handle check after the table proves. Slots 0 and 6
// do not exist, while slot 3 exists but holds no card, hence the different codes.
TEST_F(Pkcs11OperationsTest, OpenSessionRefusals) {
    struct Case {
        CK_SLOT_ID slot;
        CK_FLAGS flags;
        // When false, a null pointer is passed in place of the handle output.
        bool handle;
        CK_RV expected;
    };
    const Case cases[] = {
        {1, CKF_SERIAL_SESSION, false, CKR_ARGUMENTS_BAD},  // before the flags are looked at
        {1, 0, true, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {1, CKF_SERIAL_SESSION | 0x1, true, CKR_ARGUMENTS_BAD},
        {0, CKF_SERIAL_SESSION, true, CKR_SLOT_ID_INVALID},
        {6, CKF_SERIAL_SESSION, true, CKR_SLOT_ID_INVALID},
        {3, CKF_SERIAL_SESSION, true, CKR_TOKEN_NOT_PRESENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(C_OpenSession(c.slot, c.flags, nullptr, nullptr, c.handle ? &handle : nullptr), c.expected);
    }
    CK_SESSION_HANDLE next = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
    // Handles are numbered in sequence, so a difference of exactly one shows that none of the
    // refused opens above used up a number.
    EXPECT_EQ(next, session + 1);
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    // The second session was opened read-only; the first must still report its own read/write
    // flags.
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    EXPECT_EQ(C_GetSessionInfo(session, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_CloseAllSessions(6), CKR_SLOT_ID_INVALID);
    // Slot 4 is valid but no session was opened there, and closing none counts as success.
    EXPECT_EQ(C_CloseAllSessions(4), CKR_OK);
}

TEST_F(Pkcs11OperationsTest, AttributeReadsAndTheirErrors) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    // A null value pointer asks for the length only: 26 for this label. The buffer made from it
    // below is one byte short, at 25.
    ASSERT_EQ(C_GetAttributeValue(session, 3, &label, 1), CKR_OK);
    EXPECT_EQ(label.ulValueLen, std::string("Identification Private Key").size());
    std::vector<char> shortBuffer(label.ulValueLen - 1);
    label.pValue = shortBuffer.data();
    label.ulValueLen = shortBuffer.size();
    EXPECT_EQ(C_GetAttributeValue(session, 3, &label, 1), CKR_BUFFER_TOO_SMALL);
    // The failed read overwrites the length with the unavailable marker, not the needed size, so a
    // caller has to query with a null pointer again.
    EXPECT_EQ(label.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    Bytes modulus(256);
    // 0x55 is neither CK_TRUE nor CK_FALSE, so any write to this entry would show.
    CK_BBOOL sign = 0x55;
    // The order matters: a readable entry, then the refused one, then another readable one. The
    // first is filled in, the second is marked unavailable and reading stops there.
    CK_ATTRIBUTE three[] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                            {CKA_PRIVATE_EXPONENT, nullptr, 0},
                            {CKA_SIGN, &sign, 1}};
    EXPECT_EQ(C_GetAttributeValue(session, 3, three, 3), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(three[0].ulValueLen, 256u);
    EXPECT_EQ(three[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(sign, 0x55) << "entries after the refused one are untouched";

    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    // An attribute the key does not have gets a different code from one it has but will not
    // reveal, such as the private exponent above.
    EXPECT_EQ(C_GetAttributeValue(session, 3, &value, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(value.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE check{CKA_CHECK_VALUE, nullptr, 0};
    ASSERT_EQ(C_GetAttributeValue(session, 1, &check, 1), CKR_OK);
    EXPECT_EQ(check.ulValueLen, 20u);

    EXPECT_EQ(C_GetAttributeValue(session, 0, &check, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_GetAttributeValue(session, 4, &check, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_SetAttributeValue(session, 1, &check, 1), CKR_ATTRIBUTE_READ_ONLY);
    // The odd starting value shows that the refused call leaves the output alone. The unknown
    // handle 4 is still reported as such, so the handle check comes before the general refusal.
    CK_ULONG size = 77;
    EXPECT_EQ(C_GetObjectSize(session, 1, &size), CKR_INFORMATION_SENSITIVE);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(C_GetObjectSize(session, 4, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Pkcs11OperationsTest, SearchesPageThroughMatchesAndNeedAnInit) {
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(session, &handle, 1, &count), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(Login(), CKR_OK);
    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> seen;
    // Four rounds for three objects: the last one returns CKR_OK with a count of 0, so the end of
    // a search is not an error. The count has to be tested before the handle is used.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(C_FindObjects(session, &handle, 1, &count), CKR_OK);
        if (count == 1) seen.push_back(handle);
    }
    EXPECT_EQ(seen, (std::vector<CK_OBJECT_HANDLE>{1, 2, 3}));
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);

    // One byte instead of a full CK_ULONG, so the value is right but its length is not.
    const std::uint8_t shortClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wrongLength{CKA_CLASS, const_cast<std::uint8_t*>(&shortClass), 1};
    ASSERT_EQ(C_FindObjectsInit(session, &wrongLength, 1), CKR_OK);
    ASSERT_EQ(C_FindObjects(session, &handle, 1, &count), CKR_OK);
    EXPECT_EQ(count, 0u) << "a class value of the wrong length matches nothing";
    CK_ATTRIBUTE noValue{CKA_LABEL, nullptr, 4};
    // The previous search was never finalized, so this also shows that the bad template is
    // reported ahead of the search still open. A null value is refused here because its length is
    // not zero.
    EXPECT_EQ(C_FindObjectsInit(session, &noValue, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(Pkcs11OperationsTest, SignOperationStates) {
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_SignInit(session, &rsa, 3), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(), CKR_OK);
    // Signing tells handle 0 from an unknown non-zero handle, and both from an object of the wrong
    // kind. Decryption reports the unknown handle 4 with the key handle code instead.
    EXPECT_EQ(C_SignInit(session, &rsa, 0), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_SignInit(session, &rsa, 4), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_SignInit(session, &rsa, 1), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(C_DecryptInit(session, &rsa, 1), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(C_DecryptInit(session, &rsa, 4), CKR_KEY_HANDLE_INVALID);

    Bytes data(35, 0x01);
    CK_ULONG length = 100;
    Bytes small(100);
    ASSERT_EQ(C_SignInit(session, &rsa, 3), CKR_OK);
    // Drops the traffic of the login and the init, so whatever the trace holds afterwards comes
    // from C_Sign alone.
    card.ClearTrace();
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), small.data(), &length), CKR_BUFFER_TOO_SMALL);
    // The needed size replaces the capacity of 100, and the next call passes this 256 on as the
    // capacity of the full-sized buffer.
    EXPECT_EQ(length, 256u);
    EXPECT_TRUE(card.Trace().empty()) << "a buffer that is too small costs no card traffic";
    Bytes signature(256);
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK) << "still active";

    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    // The init accepts a digest mechanism for the key; the refusal comes only from C_Sign, which
    // also ends the operation.
    ASSERT_EQ(C_SignInit(session, &sha, 3), CKR_OK);
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(C_SignInit(session, &rsa, 3), CKR_OK);
    EXPECT_EQ(C_SignUpdate(session, data.data(), data.size()), CKR_OK);
    // Once data has been added with C_SignUpdate, the single-call form is refused.
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(C_SignInit(session, &rsa, 3), CKR_OK);
    EXPECT_EQ(C_SignUpdate(session, data.data(), data.size()), CKR_OK);
    // The update was accepted for this mechanism, so a multi-part signature fails only at the
    // final step.
    EXPECT_EQ(C_SignFinal(session, signature.data(), &length), CKR_MECHANISM_INVALID);
    ASSERT_EQ(C_SignInit(session, &rsa, 3), CKR_OK);
    // A final call with no update before it is refused and ends the operation, as the repeated
    // call shows.
    EXPECT_EQ(C_SignFinal(session, signature.data(), &length), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(C_SignFinal(session, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Pkcs11OperationsTest, DigestsNeedLoginAndFollowTheOutputRules) {
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    EXPECT_EQ(C_DigestInit(session, &sha256), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(), CKR_OK);
    CK_MECHANISM sha512{CKM_SHA512, nullptr, 0};
    EXPECT_EQ(C_DigestInit(session, &sha512), CKR_MECHANISM_INVALID);

    Bytes abc = {'a', 'b', 'c'};
    // The well-known SHA-256 test vector for "abc".
    const Bytes expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                            0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                            0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
    CK_ULONG length = 0;
    // Asking for the length with a null buffer keeps the operation active, and the 32 it returns
    // serves as the capacity in the next call.
    ASSERT_EQ(C_Digest(session, abc.data(), abc.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 32u);
    Bytes digest(32);
    ASSERT_EQ(C_Digest(session, abc.data(), abc.size(), digest.data(), &length), CKR_OK);
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(C_Digest(session, abc.data(), abc.size(), digest.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
    // An empty update is refused without ending the operation, since the updates that follow
    // succeed.
    EXPECT_EQ(C_DigestUpdate(session, abc.data(), 0), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_DigestUpdate(session, abc.data(), 1), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(session, abc.data() + 1, 2), CKR_OK);
    // Clears the earlier result, so the comparison can pass only if the split input, 1 byte and
    // then 2, gives the same digest.
    std::fill(digest.begin(), digest.end(), 0);
    ASSERT_EQ(C_DigestFinal(session, digest.data(), &length), CKR_OK);
    EXPECT_EQ(digest, expected);
    ASSERT_EQ(C_DigestInit(session, &sha256), CKR_OK);
    EXPECT_EQ(C_DigestFinal(session, digest.data(), &length), CKR_OPERATION_ACTIVE);
}

TEST_F(Pkcs11OperationsTest, EncryptionLimitsAndRandomBytes) {
    ASSERT_EQ(Login(), CKR_OK);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_EncryptInit(session, &rsa, 2), CKR_OK);
    // The refused second init leaves the first operation in place: the next C_Encrypt fails on the
    // data length, not for want of an init.
    EXPECT_EQ(C_EncryptInit(session, &rsa, 2), CKR_OPERATION_ACTIVE);
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus leaves room for 245. This
    // input is one byte over; the call further down uses exactly 245.
    Bytes data(246, 0x42);
    Bytes out(256);
    CK_ULONG length = out.size();
    EXPECT_EQ(C_Encrypt(session, data.data(), data.size(), out.data(), &length), CKR_DATA_LEN_RANGE);
    ASSERT_EQ(C_EncryptInit(session, &rsa, 2), CKR_OK);
    EXPECT_EQ(C_Encrypt(session, data.data(), 245, out.data(), &length), CKR_OK);
    ASSERT_EQ(C_EncryptInit(session, &rsa, 2), CKR_OK);
    EXPECT_EQ(C_EncryptUpdate(session, data.data(), 1, out.data(), &length), CKR_MECHANISM_INVALID);
    // The refused update has already ended the operation.
    EXPECT_EQ(C_EncryptFinal(session, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    Bytes first(32), second(32);
    EXPECT_EQ(C_GenerateRandom(session, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SeedRandom(session, first.data(), 0), CKR_OK);
    ASSERT_EQ(C_GenerateRandom(session, first.data(), first.size()), CKR_OK);
    ASSERT_EQ(C_GenerateRandom(session, second.data(), second.size()), CKR_OK);
    // Two equal draws of 32 random bytes are too unlikely to make this check flaky.
    EXPECT_NE(first, second);
}

TEST(PinCacheTest, KeepsOnlyCiphertextOfThePaddedLengthAndGivesThePinBack) {
    for (const std::string pin : {"1234", "1234567890123456", "123456789012345"}) {
        SCOPED_TRACE(pin);
        PinCache cache;
        cache.Set(pin);
        // Padding is added even when the PIN fills a whole block: 4 and 15 characters give 16
        // bytes, but 16 characters give 32.
        EXPECT_EQ(cache.Ciphertext().size(), (pin.size() / 16 + 1) * 16);
        const std::string kept(cache.Ciphertext().begin(), cache.Ciphertext().end());
        EXPECT_EQ(kept.find(pin), std::string::npos);
        EXPECT_EQ(cache.Get().Get(), pin);
        cache.Clear();
        EXPECT_TRUE(cache.IsEmpty());
        // Reading a cleared cache gives an empty value, not an error.
        EXPECT_TRUE(cache.Get().IsEmpty());
    }
}

TEST(Pkcs11ObjectTest, CertificateTimesBecomeCkDates) {
    struct Case {
        const char* time;
        const char* date;
    };
    // Two-digit years split at 50, as X.509 requires: 24 becomes 2024 and 99 becomes 1999. The
    // four-digit form is taken as it stands, the time of day is dropped, and text that is no time
    // gives an empty date.
    const Case cases[] = {{"240615120000Z", "20240615"},
                          {"991231235959Z", "19991231"},
                          {"20550101000000Z", "20550101"},
                          {"garbage", ""}};
    for (const Case& c : cases) {
        const Bytes date = Pkcs11Object::ToCkDate(c.time);
        EXPECT_EQ(std::string(date.begin(), date.end()), c.date) << c.time;
    }
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
