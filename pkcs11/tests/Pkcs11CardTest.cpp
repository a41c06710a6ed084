// The module against a simulated OrvEidCard in the scripted PC/SC: the road of one signature from
// C_Initialize to a signature checked with OpenSSL, slots and token information, login, decryption and card
// events.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/Pkcs11.h"
#include "platform/testing/FakePcsc.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Pkcs11 {
namespace {

namespace Sim = Orv::CardSim;
using Bytes = std::vector<std::uint8_t>;

// Its length of 8 characters is written as a number in the slot description check of the card
// removal test; change both together.
constexpr const char* kReader = "Reader 0";
// A DER DigestInfo of SHA-256 over nothing in particular: what CKM_RSA_PKCS signs.
const Bytes kDigestInfo = [] {
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The 19 bytes above and these 32 (0 to 31) make 51 bytes, well within the 245 that a 256-byte
    // RSA key can take with PKCS #1 padding.
    for (int i = 0; i < 32; ++i) info.push_back(static_cast<std::uint8_t>(i));
    return info;
}();

// Takes the size because the fixed text fields of PKCS #11 are padded with blanks and have no
// terminating zero.
std::string Text(const CK_UTF8CHAR* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

// Puts a simulated eID card into a reader and initialises the module on it. The helpers check the
// calls they wrap, except Login, SignInit and Sign, which hand the return value back because the
// tests expect refusals from them. TearDown finalises the module while the card and the fake PC/SC
// are still alive.
class Pkcs11CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        pcsc.AddReader(kReader);
        // The card goes in before C_Initialize, so the module finds it there at the start and has
        // no slot event to report for it.
        Sim::InsertSimulatedCard(pcsc, kReader, card);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // A failure is recorded but does not stop the test; the session handle is then 0 and the calls
    // that follow fail as well.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION) {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }

    static CK_RV Login(CK_SESSION_HANDLE session, const std::string& pin, CK_USER_TYPE user = CKU_USER) {
        // The cast removes const because C_Login takes a plain pointer. The length travels with
        // the PIN, so no terminating zero is needed.
        return C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                       pin.size());
    }

    static std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session,
                                              std::vector<CK_ATTRIBUTE> search = {}) {
        // An empty search passes a null template with count 0, which matches every object the
        // session may see.
        EXPECT_EQ(C_FindObjectsInit(session, search.empty() ? nullptr : search.data(), search.size()),
                  CKR_OK);
        // One C_FindObjects call fetches at most 16 handles, and any further ones would be missed
        // without an error. The cards used here list far fewer.
        CK_OBJECT_HANDLE handles[16];
        CK_ULONG count = 0;
        EXPECT_EQ(C_FindObjects(session, handles, 16, &count), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
    }

    static Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        // The first call has a null value pointer and asks for the length alone; the second fills
        // a buffer of exactly that size.
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(session, object, &attribute, 1), CKR_OK);
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        EXPECT_EQ(C_GetAttributeValue(session, object, &attribute, 1), CKR_OK);
        return value;
    }

    static CK_RV SignInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                          CK_MECHANISM_TYPE type = CKM_RSA_PKCS) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return C_SignInit(session, &mechanism, key);
    }

    // An empty signature makes this a length query, after which the vector has the size the module
    // named and a second call signs into it. A vector that already has 256 bytes signs at once.
    // The vector takes over the length even after a failure, so tests refill it before they use it
    // again.
    static CK_RV Sign(CK_SESSION_HANDLE session, Bytes& signature) {
        CK_ULONG length = signature.size();
        const CK_RV rv = C_Sign(session, const_cast<CK_BYTE_PTR>(kDigestInfo.data()), kDigestInfo.size(),
                                signature.empty() ? nullptr : signature.data(), &length);
        signature.resize(length);
        return rv;
    }

    static CK_FLAGS TokenFlags(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
        return info.flags;
    }

    Terminal::Testing::TestKeyFile keys;
    Platform::Testing::FakePcsc pcsc;
    Sim::SimulatedCard card{Sim::Profiles::OrvEidCard()};
};

TEST_F(Pkcs11CardTest, MainRoadSignatureVerifiesAgainstTheCertificate) {
    CK_ULONG count = 0;
    // With CK_TRUE only slots holding a token count. The one card shows up as two tokens,
    // identification in slot 1 and signature in slot 2.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    CK_SLOT_ID slots[2];
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(slots[0], 1u);
    EXPECT_EQ(slots[1], 2u);

    CK_TOKEN_INFO info{};
    ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(Text(info.label, 32), "ORV eID Card (Identification)   ");
    // The serial number field has 16 characters; the last three, from position 13, tell the two
    // tokens of the same card apart.
    EXPECT_EQ(Text(info.serialNumber, 16).substr(13), "/01");
    EXPECT_EQ(Text(info.manufacturerID, 32), "ORV" + std::string(29, ' '));
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED |
                                                CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED));
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 8u);
    ASSERT_EQ(C_GetTokenInfo(2, &info), CKR_OK);
    EXPECT_EQ(Text(info.label, 32), "ORV eID Card (Signature)        ");
    EXPECT_EQ(Text(info.serialNumber, 16).substr(13), "/02");

    const CK_SESSION_HANDLE session = Open(1);
    // The handles within a token are fixed: 1 is the certificate, 2 the public key and 3 the
    // private key. The tests below use these numbers directly.
    EXPECT_EQ(Find(session), (std::vector<CK_OBJECT_HANDLE>{1, 2}))
        << "the private key is hidden before login";
    const Bytes label = Attribute(session, 1, CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "Identification Certificate");

    // Slot 1 is guarded by PIN 02 and slot 2 by PIN 01, so the numbers run opposite to each other.
    ASSERT_EQ(Login(session, Sim::Profiles::kDefaultPin02), CKR_OK);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const auto keysFound = Find(session, {{CKA_CLASS, &privateClass, sizeof(privateClass)}});
    ASSERT_EQ(keysFound, (std::vector<CK_OBJECT_HANDLE>{3}));

    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    Bytes signature;
    // A length query leaves the operation active, which is why the second call signs without
    // another C_SignInit. The 256 bytes are the modulus size of a 2048-bit key.
    ASSERT_EQ(Sign(session, signature), CKR_OK) << "length query";
    ASSERT_EQ(signature.size(), 256u);
    ASSERT_EQ(Sign(session, signature), CKR_OK);
    ASSERT_EQ(signature.size(), 256u);

    // OpenSSL recovers exactly the signed DigestInfo with the certificate's public key.
    const Bytes der = Attribute(session, 1, CKA_VALUE);
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and der.data()
    // stays usable.
    const std::uint8_t* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                     X509_free);
    ASSERT_NE(x509, nullptr);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(x509.get()), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(context.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
    // The buffer has the size of the modulus. Recovery strips the padding and sets the real
    // length, 51 here, to which the buffer is cut before the comparison.
    Bytes recovered(256);
    std::size_t recoveredLength = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(context.get(), recovered.data(), &recoveredLength, signature.data(),
                                      signature.size()),
              1);
    recovered.resize(recoveredLength);
    EXPECT_EQ(recovered, kDigestInfo);

    // The module's own verification with the public-key object agrees.
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    // C_Verify ends its operation whether it succeeds or not, so each of the two checks starts
    // with its own C_VerifyInit.
    ASSERT_EQ(C_VerifyInit(session, &mechanism, 2), CKR_OK);
    EXPECT_EQ(C_Verify(session, const_cast<CK_BYTE_PTR>(kDigestInfo.data()), kDigestInfo.size(),
                       signature.data(), signature.size()),
              CKR_OK);
    Bytes changed = kDigestInfo;
    // Turns the last byte from 0x1F into 0x1E. One changed bit is enough to tell a real comparison
    // from one that looks at the header or length alone.
    changed.back() ^= 1;
    ASSERT_EQ(C_VerifyInit(session, &mechanism, 2), CKR_OK);
    EXPECT_EQ(C_Verify(session, changed.data(), changed.size(), signature.data(), signature.size()),
              CKR_SIGNATURE_INVALID);
}

// A key that needs a log-in for each use takes the context-specific log-in between C_SignInit and C_Sign, as
// standard clients send it; the token stays logged in and the key asks again at its next use.
TEST_F(Pkcs11CardTest, AlwaysAuthenticateKeyTakesAContextSpecificLoginForEachUse) {
    const CK_SESSION_HANDLE session = Open(2);
    // A context-specific log-in belongs to an active operation. Without one it is refused, here
    // before the user log-in and further down after it, although the PIN is right both times.
    EXPECT_EQ(Login(session, Sim::Profiles::kDefaultPin01, CKU_CONTEXT_SPECIFIC),
              CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(Login(session, Sim::Profiles::kDefaultPin01), CKR_OK);
    const Bytes always = Attribute(session, 3, CKA_ALWAYS_AUTHENTICATE);
    ASSERT_EQ(always, Bytes{CK_TRUE});
    const Bytes label = Attribute(session, 3, CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "Signature Private Key");
    EXPECT_EQ(Login(session, Sim::Profiles::kDefaultPin01, CKU_CONTEXT_SPECIFIC),
              CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    // The wrong PIN costs a try but leaves the signature operation active: the right PIN is
    // accepted next without a new C_SignInit, and brings the tries back from 2 to 3.
    EXPECT_EQ(Login(session, "9999", CKU_CONTEXT_SPECIFIC), CKR_PIN_INCORRECT);
    EXPECT_EQ(card.Profile().securityObjects.RemainingTries(0x01), 2) << "one try spent";
    ASSERT_EQ(Login(session, Sim::Profiles::kDefaultPin01, CKU_CONTEXT_SPECIFIC), CKR_OK);
    EXPECT_EQ(card.Profile().securityObjects.RemainingTries(0x01), 3);
    Bytes signature;
    // The length query must not use up the log-in, or the real signature on the next line would be
    // refused.
    ASSERT_EQ(Sign(session, signature), CKR_OK) << "length query";
    ASSERT_EQ(Sign(session, signature), CKR_OK);
    EXPECT_EQ(signature.size(), 256u);

    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS)) << "the token stays logged in";
    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    card.ClearTrace();
    // The full-size buffer makes the next call a real signature. An empty one would be a length
    // query, which uses no key and so proves nothing about the log-in.
    Bytes again(256);
    EXPECT_EQ(Sign(session, again), CKR_USER_NOT_LOGGED_IN) << "the next use asks for the log-in again";
    // The refusal comes from the module itself, so a forgotten log-in costs neither a card command
    // nor a PIN try.
    EXPECT_TRUE(card.Trace().empty());
    // The refused C_Sign ended the operation, so the sequence starts over: C_SignInit, log-in,
    // C_Sign.
    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    ASSERT_EQ(Login(session, Sim::Profiles::kDefaultPin01, CKU_CONTEXT_SPECIFIC), CKR_OK);
    // The failed call may have changed the size of the vector through the returned length.
    again.assign(256, 0);
    EXPECT_EQ(Sign(session, again), CKR_OK);
}

// A PIN changed on the card behind the module's back is presented once at the next key use, then no more:
// the slot is logged out, and a log-in with the new PIN signs again.
TEST_F(Pkcs11CardTest, PinRefusedAtAKeyUseLogsTheSlotOut) {
    const CK_SESSION_HANDLE session = Open(1);
    ASSERT_EQ(Login(session, Sim::Profiles::kDefaultPin02), CKR_OK);
    // Changes the PIN on the card alone; the module still keeps the old one from the log-in above.
    card.Profile().securityObjects.SetPinValue(0x02, "87654321");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CK_RV init = SignInit(session, 3);
        // In round 0 the module still counts the slot as logged in, so C_SignInit passes and the
        // stale PIN reaches the card during C_Sign. That refusal logs the slot out, and rounds 1
        // and 2 stop at C_SignInit. The tries go from 3 to 2 and stay there; presenting the kept
        // PIN each round would have blocked it.
        if (i == 0) {
            ASSERT_EQ(init, CKR_OK);
            Bytes signature(256);
            EXPECT_EQ(Sign(session, signature), CKR_USER_NOT_LOGGED_IN);
        } else {
            EXPECT_EQ(init, CKR_USER_NOT_LOGGED_IN);
        }
    }
    EXPECT_EQ(card.Profile().securityObjects.RemainingTries(0x02), 2) << "the stale PIN cost one try only";
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
    ASSERT_EQ(Login(session, "87654321"), CKR_OK);
    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    Bytes signature(256);
    EXPECT_EQ(Sign(session, signature), CKR_OK);
}

// A failed key use names its cause; only a PIN the card refused reads as a log-in problem.
TEST_F(Pkcs11CardTest, FailedKeyUsesNameTheirCause) {
    const CK_SESSION_HANDLE session = Open(1);
    ASSERT_EQ(Login(session, Sim::Profiles::kDefaultPin02), CKR_OK);
    Bytes signature(256);
    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    card.ClearTrace();
    ASSERT_EQ(Sign(session, signature), CKR_OK);
    // Measured rather than written as a number, so that the removal further down still falls
    // within a signature when its command sequence changes.
    const std::size_t commandsOfASignature = card.Trace().size();

    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    card.ClearTrace();
    // PKCS #1 padding needs at least 11 bytes, so a 256-byte key takes up to 245 bytes of data.
    // 246 is the first length too long.
    Bytes tooLong(246, 0x01);
    CK_ULONG length = signature.size();
    EXPECT_EQ(C_Sign(session, tooLong.data(), tooLong.size(), signature.data(), &length), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(card.Trace().empty()) << "refused before any card command";

    // Each failed C_Sign ended its operation, so every cause tested here begins with a fresh
    // C_SignInit.
    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    // Makes the card answer 0x6F00 to the instruction 0x88. The PIN was accepted, so the failure
    // must read as a device error and must leave the log-in as it is.
    card.AnswerIns(0x88, 0x6F00);
    EXPECT_EQ(Sign(session, signature), CKR_DEVICE_ERROR);
    // Lifts the fault, which would otherwise also hit the next signature and hide the removal.
    card.ClearFaults();
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS)) << "a card error logs nobody out";

    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    card.ClearTrace();
    // The trace is cleared first, as it was before the measurement, so both count from the same
    // starting point.
    card.RemoveAt(commandsOfASignature);
    signature.assign(256, 0);
    EXPECT_EQ(Sign(session, signature), CKR_DEVICE_REMOVED);
}

// PIN results name their cause, and the token flags follow the PIN's remaining tries.
TEST_F(Pkcs11CardTest, PinLengthsAndTriesNameTheirCause) {
    const CK_SESSION_HANDLE session = Open(1);
    card.ClearTrace();
    // Three and nine characters lie just outside the range of 4 to 8 that the token information
    // reports.
    EXPECT_EQ(Login(session, "123"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(Login(session, "123456789"), CKR_PIN_LEN_RANGE);
    // The second byte of a command is its instruction, and 0x20 is VERIFY. Other commands may
    // appear in the trace; the test forbids this one because it would spend a try.
    for (const auto& entry : card.Trace()) EXPECT_NE(entry.command.at(1), 0x20) << "no VERIFY was sent";
    EXPECT_EQ(card.Profile().securityObjects.RemainingTries(0x02), 3);
    C_CloseSession(session);

    struct Case {
        std::uint8_t tries;
        CK_FLAGS flags;
    };
    // Masks out the flags that do not depend on the tries, so each case compares these three
    // alone.
    const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    // With 3 tries no flag is set, with 2 the count is low, and with 1 the final-try flag joins
    // it. With 0 the locked flag stands alone: the low and final-try flags are gone.
    for (const Case c :
         {Case{3, 0}, Case{2, CKF_USER_PIN_COUNT_LOW},
          Case{1, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY}, Case{0, CKF_USER_PIN_LOCKED}}) {
        SCOPED_TRACE(static_cast<int>(c.tries));
        // The module keeps token information it has read, so it is finalised before the tries
        // change and initialised afterwards. Without this each case would see the flags of the one
        // before.
        C_Finalize(nullptr);
        card.Profile().securityObjects.SetRemainingTries(0x02, c.tries);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(TokenFlags(1) & pinFlags, c.flags);
    }
    const CK_SESSION_HANDLE blocked = Open(1);
    // Even the right PIN is answered as locked once no tries are left.
    EXPECT_EQ(Login(blocked, Sim::Profiles::kDefaultPin02), CKR_PIN_LOCKED);
}

// A PIN that another program blocked after the module read it with its tries: once the card refuses the
// module's own use of it as blocked, the token shows it locked, and still does when the session has closed.
TEST_F(Pkcs11CardTest, APinBlockedElsewhereShowsLockedOnceTheCardSaysSo) {
    const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    const std::string pin = Sim::Profiles::kDefaultPin02;
    struct Case {
        const char* use;
        CK_FLAGS sessionFlags;
        bool loggedInFirst;
        // A std::function and not a plain pointer, because the lambdas below capture the PIN.
        std::function<CK_RV(CK_SESSION_HANDLE)> run;
        CK_RV refused;
    };
    // The same blocked PIN gives two results. Where the caller supplies the PIN, the answer is
    // that it is locked; where the module uses the PIN it kept, the key use reports a missing
    // log-in instead.
    const Case cases[] = {
        {"log-in", CKF_SERIAL_SESSION, false, [&](CK_SESSION_HANDLE s) { return Login(s, pin); },
         CKR_PIN_LOCKED},
        {"PIN change", CKF_SERIAL_SESSION | CKF_RW_SESSION, false,
         [&](CK_SESSION_HANDLE s) {
             // Copies, because C_SetPIN takes pointers to data that is not const.
             std::string old = pin;
             std::string changed = "24681357";
             return C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(old.data()), old.size(),
                             reinterpret_cast<CK_UTF8CHAR_PTR>(changed.data()), changed.size());
         },
         CKR_PIN_LOCKED},
        {"signature with the kept PIN", CKF_SERIAL_SESSION, true,
         [&](CK_SESSION_HANDLE s) {
             EXPECT_EQ(SignInit(s, 3), CKR_OK);
             Bytes signature(256);
             return Sign(s, signature);
         },
         CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.use);
        C_Finalize(nullptr);
        // The tries are set back while the module is finalised, so the next C_Initialize starts
        // from an unblocked PIN whatever the case before left.
        card.Profile().securityObjects.SetRemainingTries(0x02, 3);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        // This read also matters for what follows: it gives the module token information with full
        // tries, which the card's refusal must then override.
        EXPECT_EQ(TokenFlags(1) & pinFlags, 0u) << "read with all its tries";
        const CK_SESSION_HANDLE session = Open(1, c.sessionFlags);
        if (c.loggedInFirst) {
            ASSERT_EQ(Login(session, pin), CKR_OK);
        }

        card.Profile().securityObjects.SetRemainingTries(0x02, 0);  // blocked by another program
        EXPECT_EQ(c.run(session), c.refused);
        EXPECT_NE(TokenFlags(1) & CKF_USER_PIN_LOCKED, 0u) << "right after the refusal";
        ASSERT_EQ(C_CloseSession(session), CKR_OK);
        // The refusal must be kept for the token and not for the session, or closing the session
        // would bring back the flags read earlier. The comparison is exact: locked, without the
        // low or final-try flag.
        EXPECT_EQ(TokenFlags(1) & pinFlags, CKF_USER_PIN_LOCKED) << "after the session closed";
    }
}

TEST_F(Pkcs11CardTest, LoginRefusalsAndTheWrongPinMark) {
    const CK_SESSION_HANDLE session = Open(1);
    // Two sessions on one slot share its log-in state, while the mark of a wrong PIN is tied to
    // the session that entered it.
    const CK_SESSION_HANDLE other = Open(1);
    EXPECT_EQ(C_Login(session, CKU_SO, nullptr, 0), CKR_USER_TYPE_INVALID);
    // A null PIN with a length is refused as a bad argument.
    EXPECT_EQ(C_Login(session, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Login(session, "1234", CKU_CONTEXT_SPECIFIC), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_Logout(session), CKR_USER_NOT_LOGGED_IN);

    EXPECT_EQ(Login(session, "87654321"), CKR_PIN_INCORRECT);
    EXPECT_NE(TokenFlags(1) & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(Login(other, Sim::Profiles::kDefaultPin02), CKR_OK);
    // The right PIN has restored the tries on the card, yet the flag stays set, because the failed
    // attempt came from the first session.
    EXPECT_NE(TokenFlags(1) & CKF_USER_PIN_COUNT_LOW, 0u) << "another session's login leaves the mark";
    // The log-in through the other session counts for the whole slot, so this session is already
    // logged in although its own attempt failed.
    EXPECT_EQ(Login(session, Sim::Profiles::kDefaultPin02), CKR_USER_ALREADY_LOGGED_IN);
    // The log-out ends the log-in for both sessions, as the state of the other one shows below,
    // and clears the mark left by the wrong PIN.
    EXPECT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(TokenFlags(1) & CKF_USER_PIN_COUNT_LOW, 0u);

    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(other, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));
    EXPECT_EQ(SignInit(other, 3), CKR_USER_NOT_LOGGED_IN);

    // Two more refusals use up the PIN: the last one reports it locked.
    EXPECT_EQ(Login(session, "00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(session, "00000000"), CKR_PIN_INCORRECT);
    // The successful log-in above restored all three tries, so they run 3, 2, 1, 0 over these
    // calls. The third reports the lock itself and not merely a wrong PIN.
    EXPECT_EQ(Login(session, "00000000"), CKR_PIN_LOCKED);
}

TEST_F(Pkcs11CardTest, EncryptedDataDecryptsOnTheCardAndIsKeptForTheSecondCall) {
    const CK_SESSION_HANDLE session = Open(1);
    ASSERT_EQ(Login(session, Sim::Profiles::kDefaultPin02), CKR_OK);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    // Encryption uses the public key, handle 2; the private key, handle 3, comes in at the
    // decryption.
    ASSERT_EQ(C_EncryptInit(session, &mechanism, 2), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(C_Encrypt(session, plain.data(), plain.size(), nullptr, &length), CKR_OK);
    ASSERT_EQ(length, 256u);
    Bytes encrypted(length);
    ASSERT_EQ(C_Encrypt(session, plain.data(), plain.size(), encrypted.data(), &length), CKR_OK);

    ASSERT_EQ(C_DecryptInit(session, &mechanism, 3), CKR_OK);
    // A second start is refused and leaves the first operation intact, as the decryption below
    // still works.
    EXPECT_EQ(C_DecryptInit(session, &mechanism, 3), CKR_OPERATION_ACTIVE);
    // The length of the plaintext, 6 bytes here, is known only once the padding is removed. The
    // length query therefore decrypts for real and the module keeps the result.
    ASSERT_EQ(C_Decrypt(session, encrypted.data(), encrypted.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, plain.size());
    // The log-out comes between the two calls on purpose: a second decryption would now need a
    // log-in, so success shows that the kept plaintext was used.
    ASSERT_EQ(C_Logout(session), CKR_OK);
    Bytes decrypted(length);
    ASSERT_EQ(C_Decrypt(session, encrypted.data(), encrypted.size(), decrypted.data(), &length), CKR_OK)
        << "the kept plaintext is handed out after the log-out";
    EXPECT_EQ(decrypted, plain);
    // Handing out the plaintext ends the operation, so it cannot be fetched twice.
    EXPECT_EQ(C_Decrypt(session, encrypted.data(), encrypted.size(), decrypted.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

// The token information is read from the card once for an insertion, within the cache period of the PIN it
// was read with: a client polling it begins no transaction, which could wait behind another program's. A card
// put in again is read afresh.
TEST_F(Pkcs11CardTest, TokenInformationIsReadOncePerInsertionWithinTheCachePeriod) {
    const CK_FLAGS first = TokenFlags(1);
    EXPECT_NE(first & CKF_USER_PIN_INITIALIZED, 0u);
    // Both records are emptied after the first read, so whatever they hold below was caused by the
    // second one.
    card.ClearTrace();
    pcsc.ClearCalls();
    EXPECT_EQ(TokenFlags(1), first);
    EXPECT_TRUE(card.Trace().empty()) << "the card was asked again";
    EXPECT_EQ(pcsc.CallCount(Platform::Testing::PcscFunction::BeginTransaction), 0u);

    pcsc.RemoveCard(kReader);
    // Changed while the card is out of the reader. The new flags can appear only if the module
    // drops what it kept for the earlier insertion.
    card.Profile().appletStatus = 5;  // locked
    Sim::InsertSimulatedCard(pcsc, kReader, card);
    const CK_FLAGS locked = TokenFlags(1);
    EXPECT_NE(locked & CKF_USER_PIN_LOCKED, 0u);
    EXPECT_EQ(locked & CKF_USER_PIN_INITIALIZED, 0u);
}

TEST_F(Pkcs11CardTest, CardRemovalQueuesBothSlotsAndClosesTheirSessions) {
    CK_SLOT_ID changed = 0;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_NO_EVENT)
        << "initialisation queues nothing";
    const CK_SESSION_HANDLE first = Open(1);
    const CK_SESSION_HANDLE second = Open(2);
    pcsc.RemoveCard(kReader);
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_OK);
    // One removal gives one event for each of the card's two slots, and slot 2 comes out of the
    // queue first.
    EXPECT_EQ(changed, 2u);
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_OK);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr), CKR_NO_EVENT);
    CK_SESSION_INFO info;
    // The sessions end with the card, not when the client closes them, so their handles are
    // already invalid here.
    EXPECT_EQ(C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(second, &info), CKR_SESSION_HANDLE_INVALID);
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_EQ(Text(slotInfo.slotDescription, 64), std::string(kReader) + std::string(64 - 8, ' '));
    // The token-present flag is missing, as the card is gone, while the reader is still there.
    EXPECT_EQ(slotInfo.flags, static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
    ASSERT_EQ(C_GetSlotInfo(2, &slotInfo), CKR_OK);
    // Slot 1 keeps the reader's name, but slot 2 existed for the card's second token and goes back
    // to its placeholder description.
    EXPECT_EQ(Text(slotInfo.slotDescription, 64).substr(0, 14), "Virtual Slot 2");
    CK_TOKEN_INFO token;
    EXPECT_EQ(C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
}

// Every token of every configured card signs with every private key it lists after that token's log-in: two
// tokens for the cards with two PINs, one for the Nal corporate card and the health card, which have one PIN.
TEST(Pkcs11CardProfilesTest, EveryListedKeySignsAfterItsTokensLogin) {
    // One row per card: the expected token labels in slot order, and the number of private keys
    // each of its tokens lists. A second label therefore also means a second PIN.
    struct Case {
        Sim::CardProfile profile;
        std::vector<std::string> labels;
        std::size_t keysPerToken;
    };
    const Case cases[] = {
        {Sim::Profiles::OrvEidCard(), {"ORV eID Card (Identification)", "ORV eID Card (Signature)"}, 1},
        {Sim::Profiles::PevCorporateCard(), {"PEV Corporate Card (Iden)", "PEV Corporate Card (Sign)"}, 1},
        {Sim::Profiles::TovCorporateCard(), {"TOV Corporate Card (Iden)", "TOV Corporate Card (Sign)"}, 1},
        {Sim::Profiles::NalCorporateCard(), {"NAL Corporate Card"}, 2},
        {Sim::Profiles::OrvEidHealthCard(), {"ORV eID Health Card"}, 2},
    };
    Terminal::Testing::TestKeyFile keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile.name);
        // Each card gets its own fake PC/SC, reader and module lifetime. C_Finalize at the end of
        // the round comes before the fake and the card are destroyed, and lets the next round
        // initialise again.
        Platform::Testing::FakePcsc pcsc;
        pcsc.AddReader(kReader);
        Sim::SimulatedCard card(c.profile);
        Sim::InsertSimulatedCard(pcsc, kReader, card);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[5];
        CK_ULONG count = 5;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_EQ(count, c.labels.size());
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            ASSERT_EQ(C_GetTokenInfo(slots[i], &info), CKR_OK);
            EXPECT_EQ(Text(info.label, 32), c.labels[i] + std::string(32 - c.labels[i].size(), ' '));
            CK_SESSION_HANDLE session = 0;
            ASSERT_EQ(C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
            // The first token's keys are guarded by PIN 02, the second token's by PIN 01.
            std::string pin = i == 0 ? Sim::Profiles::kDefaultPin02 : Sim::Profiles::kDefaultPin01;
            // Points into the string above, which must stay unchanged while it is in use: the
            // context-specific log-in further down passes the same bytes.
            const auto pinBytes = reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data());
            ASSERT_EQ(C_Login(session, CKU_USER, pinBytes, pin.size()), CKR_OK);
            CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE search{CKA_CLASS, &privateClass, sizeof(privateClass)};
            ASSERT_EQ(C_FindObjectsInit(session, &search, 1), CKR_OK);
            CK_OBJECT_HANDLE found[8];
            CK_ULONG foundCount = 0;
            ASSERT_EQ(C_FindObjects(session, found, 8, &foundCount), CKR_OK);
            ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
            // A wrong number would otherwise pass unnoticed, since with no keys the loop below
            // simply does nothing.
            EXPECT_EQ(foundCount, c.keysPerToken);
            for (CK_ULONG k = 0; k < foundCount; ++k) {
                SCOPED_TRACE(found[k]);
                CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
                ASSERT_EQ(C_SignInit(session, &mechanism, found[k]), CKR_OK);
                CK_BBOOL always = CK_FALSE;
                CK_ATTRIBUTE attribute{CKA_ALWAYS_AUTHENTICATE, &always, 1};
                ASSERT_EQ(C_GetAttributeValue(session, found[k], &attribute, 1), CKR_OK);
                // Asked for each key and not assumed from the card. The log-in follows C_SignInit
                // because it is refused when no operation is active.
                if (always == CK_TRUE) {
                    ASSERT_EQ(C_Login(session, CKU_CONTEXT_SPECIFIC, pinBytes, pin.size()), CKR_OK);
                }
                Bytes signature(256);
                CK_ULONG length = signature.size();
                ASSERT_EQ(C_Sign(session, const_cast<CK_BYTE_PTR>(kDigestInfo.data()), kDigestInfo.size(),
                                 signature.data(), &length),
                          CKR_OK);
                // The public key is the object before the private key.
                ASSERT_EQ(C_VerifyInit(session, &mechanism, found[k] - 1), CKR_OK);
                // Verifying with the neighbouring public key also proves that the pair belongs
                // together, not just that the card returned 256 bytes.
                EXPECT_EQ(C_Verify(session, const_cast<CK_BYTE_PTR>(kDigestInfo.data()), kDigestInfo.size(),
                                   signature.data(), length),
                          CKR_OK);
            }
        }
        C_Finalize(nullptr);
    }
}

// Within the cache period the card is not asked twice for what it already answered: the certificate file that
// decided the second token is not read again for the first session, and a private key found missing is not
// asked for again by the next session.
TEST_F(Pkcs11CardTest, CardAnswersAreNotAskedForAgainWithinTheCachePeriod) {
    // Counts the commands with the given instruction whose data ends in the given bytes. An empty
    // end matches every command with that instruction.
    const auto commands = [this](std::uint8_t ins, const Bytes& dataEnd) {
        std::size_t count = 0;
        for (const auto& entry : card.Trace()) {
            // In the plain form the instruction is the second byte and the data starts at index 5,
            // after four header bytes and the length. Shorter commands count as having no data.
            std::uint8_t code = entry.command.size() > 1 ? entry.command[1] : 0;
            Bytes data =
                entry.command.size() > 5 ? Bytes(entry.command.begin() + 5, entry.command.end()) : Bytes{};
            // A command sent wrapped shows other bytes on the wire, so its unwrapped form replaces
            // both values before the comparison.
            if (entry.unwrapped) {
                code = entry.unwrapped->ins;
                data = entry.unwrapped->data;
            }
            // The size is compared first, because stepping back from the end of shorter data would
            // leave the buffer.
            if (code == ins && data.size() >= dataEnd.size() &&
                std::equal(dataEnd.begin(), dataEnd.end(),
                           data.end() - static_cast<std::ptrdiff_t>(dataEnd.size())))
                ++count;
        }
        return count;
    };
    const Bytes certificate2 = {0xC0, 0x02};
    Open(2);
    // The trace has not been cleared since the card was made, so the count covers C_Initialize in
    // SetUp as well as the session just opened.
    EXPECT_EQ(commands(0xA4, certificate2), 1u) << "C000C002 selected once from C_Initialize to the session";

    // The card holds no private key: it answers 6A88 to the key's GET DATA.
    std::erase_if(card.Profile().securityObjects.All(),
                  [](const auto& entry) { return entry.first.first == 0x90; });
    card.ClearTrace();
    const CK_SESSION_HANDLE first = Open(1);
    EXPECT_EQ(Find(first), (std::vector<CK_OBJECT_HANDLE>{1, 2}));
    // The first session has to ask once to learn that the key is missing.
    EXPECT_EQ(commands(0xCB, {}), 1u);
    card.ClearTrace();
    Open(1);
    // A negative answer is kept like a positive one. If it were not, each new session on such a
    // card would send the request again.
    EXPECT_EQ(commands(0xCB, {}), 0u) << "the missing key is remembered";
}

// A child made by fork() starts uninitialised: its own C_Initialize works and shows no inherited log-in or
// session, its C_Finalize releases only its own state, and the parent goes on signing afterwards.
TEST_F(Pkcs11CardTest, ForkedChildStartsAfreshAndLeavesTheParentWorking) {
    const CK_SESSION_HANDLE session = Open(1);
    ASSERT_EQ(Login(session, Sim::Profiles::kDefaultPin02), CKR_OK);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child does not use the test macros, whose failures would stay in its own copy of the
        // process. It sets one bit per failed check and returns them as its exit status: 10, for
        // example, means that the checks for 2 and 8 failed. All six together give 63, which fits
        // an exit status.
        int failures = 0;
        CK_SESSION_INFO info{};
        // The handle was valid in the parent at the moment of the fork, yet the child must be told
        // that it is not initialised.
        if (C_GetSessionInfo(session, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) failures |= 1;
        if (C_Initialize(nullptr) != CKR_OK) failures |= 2;
        CK_SESSION_HANDLE own = 0;
        if (C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) failures |= 4;
        if (C_GetSessionInfo(own, &info) != CKR_OK || info.state != CKS_RO_PUBLIC_SESSION) failures |= 8;
        // The child's own session is open at this point, so its handle must also differ from the
        // inherited one, or the old number would reach the new session.
        if (C_GetSessionInfo(session, &info) != CKR_SESSION_HANDLE_INVALID) failures |= 16;
        if (C_Finalize(nullptr) != CKR_OK) failures |= 32;
        // _exit ends the child without running exit handlers or static destructors and without
        // flushing output buffers copied from the parent.
        _exit(failures);
    }
    int status = 0;
    // Waits for the child to end, so its C_Finalize is over before the parent signs below.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of the child's failed checks";
    // The parent does not log in again: its session, its log-in and its card connection must have
    // survived the child's finalise.
    ASSERT_EQ(SignInit(session, 3), CKR_OK);
    Bytes signature(256);
    EXPECT_EQ(Sign(session, signature), CKR_OK);
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
