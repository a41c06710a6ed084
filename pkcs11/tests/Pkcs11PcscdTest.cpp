// The module against a real pcscd with the simulated card in its virtual reader, as a PKCS#11 client meets
// it: a card pulled during a signature or a log-in, slot calls while another program holds a transaction on
// the card, and a log-in after pcscd restarted.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/Pkcs11.h"
#include "platform/PcscApi.h"
#include "testing/pcscrig/PcscdTest.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Pkcs11 {
namespace {

using Clock = std::chrono::steady_clock;
using Platform::Pcsc;

// The simulated card's PIN of its identification key set.
constexpr char kPin[] = "12345678";
// A SHA-256 DigestInfo, as a client hands it to CKM_RSA_PKCS.
const std::vector<CK_BYTE> kDigestInfo = [] {
    std::vector<CK_BYTE> data = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    data.resize(data.size() + 32, 0x5A);
    return data;
}();

template <typename Call>
std::chrono::milliseconds TimeOf(Call&& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class Pkcs11PcscdTest : public Orv::Testing::PcscdTest {
protected:
    void TearDown() override {
        C_Finalize(nullptr);
        PcscdTest::TearDown();
    }

    // A session on the identification token, logged in, with the key's sign operation started.
    // The one private key a logged-in session of the identification token finds, or CK_INVALID_HANDLE.
    static CK_OBJECT_HANDLE OnlyPrivateKey(CK_SESSION_HANDLE session) {
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE privateKeys{CKA_CLASS, &keyClass, sizeof keyClass};
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        EXPECT_EQ(C_FindObjectsInit(session, &privateKeys, 1), CKR_OK);
        EXPECT_EQ(C_FindObjects(session, &key, 1, &found), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        EXPECT_EQ(found, 1u);
        return found == 1 ? key : CK_INVALID_HANDLE;
    }

    CK_SESSION_HANDLE StartSigning() {
        EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        EXPECT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                          std::strlen(kPin)),
                  CKR_OK);
        const CK_OBJECT_HANDLE key = OnlyPrivateKey(session);
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
        key_ = key;
        return session;
    }

    CK_RV Sign(CK_SESSION_HANDLE session) {
        std::vector<CK_BYTE> data = kDigestInfo;
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return C_Sign(session, data.data(), data.size(), signature, &length);
    }

    CK_OBJECT_HANDLE key_ = 0;
    Terminal::Testing::TestKeyFile keys_;
};

// The card pulled at each command of a signature in turn, from the first (the secure channel's set-up) to the
// last, and round again, ten pulls in all: each signature ends as a removed device, though pcscd notices the
// removal only a moment after the command broke, and the session signs no more.
TEST_F(Pkcs11PcscdTest, ACardPulledDuringASignatureIsARemovedDevice) {
    int pulls = 0;
    int commands = 0;  // the signature's commands, once a signature went through
    for (int command = 1; pulls < 10; ++command) {
        ASSERT_LT(command, 30) << "no signature went through";
        SCOPED_TRACE("card pulled at command " + std::to_string(command) + " of the signature");
        const CK_SESSION_HANDLE session = StartSigning();
        Rig().BridgeCommand("remove-at " + std::to_string(command));
        const CK_RV rv = Sign(session);
        if (rv == CKR_OK) {
            // The signature took fewer commands: start again from the first.
            Rig().BridgeCommand("clear-faults");
            EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
            ASSERT_GT(command, 1);
            commands = command - 1;
            command = 0;
            continue;
        }
        ++pulls;
        EXPECT_EQ(rv, CKR_DEVICE_REMOVED) << Rig().Logs();
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_NE(C_SignInit(session, &mechanism, key_), CKR_OK);
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        Rig().InsertCard();
    }
    std::printf("ten pulls during a signature of %d commands\n", commands);
}

// The two log-ins of the card's tokens: the user's log-in on the identification token, and the log-in for
// each use of the signature token's key (after the user's log-in and the start of a signature).
struct TokenLogin {
    const char* name;
    const char* label;  // part of the token's label
    const char* pin;
    CK_USER_TYPE userType;
};
const TokenLogin kTokenLogins[] = {
    {"identification token, user log-in", "(Identification)", kPin, CKU_USER},
    {"signature token, log-in for the key's use", "(Signature)", "1234", CKU_CONTEXT_SPECIFIC},
};

// The card pulled at each command of a log-in in turn, from the first to the last, on each token: every
// log-in ends as a removed device, never as a device error, though pcscd notices the removal only a moment
// after the command broke.
TEST_F(Pkcs11PcscdTest, ACardPulledAtAnyCommandOfALogInIsARemovedDevice) {
    for (const TokenLogin& login : kTokenLogins) {
        CK_UTF8CHAR_PTR pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(login.pin));
        const CK_ULONG pinLength = std::strlen(login.pin);
        int pulls = 0;
        for (int command = 1;; ++command) {
            ASSERT_LT(command, 30) << login.name << ": no log-in went through";
            SCOPED_TRACE(std::string(login.name) + ", card pulled at command " + std::to_string(command));
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
            CK_SLOT_ID slots[8];
            CK_ULONG count = 8;
            ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
            CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
            for (CK_ULONG i = 0; i < count && session == CK_INVALID_HANDLE; ++i) {
                CK_TOKEN_INFO token{};
                ASSERT_EQ(C_GetTokenInfo(slots[i], &token), CKR_OK);
                const std::string label(reinterpret_cast<const char*>(token.label), sizeof token.label);
                if (label.find(login.label) == std::string::npos) continue;
                ASSERT_EQ(C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
            }
            ASSERT_NE(session, CK_INVALID_HANDLE) << "no token " << login.label;
            if (login.userType == CKU_CONTEXT_SPECIFIC) {
                ASSERT_EQ(C_Login(session, CKU_USER, pin, pinLength), CKR_OK);
                CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
                ASSERT_EQ(C_SignInit(session, &mechanism, OnlyPrivateKey(session)), CKR_OK);
            }

            Rig().BridgeCommand("remove-at " + std::to_string(command));
            const CK_RV rv = C_Login(session, login.userType, pin, pinLength);
            if (rv == CKR_OK) {
                // The log-in took fewer commands: every one of them was pulled at.
                Rig().BridgeCommand("clear-faults");
                EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
                EXPECT_EQ(pulls, command - 1);
                ASSERT_GT(pulls, 0);
                std::printf("%s: the card pulled at each of %d commands\n", login.name, pulls);
                break;
            }
            ++pulls;
            EXPECT_EQ(rv, CKR_DEVICE_REMOVED) << Rig().Logs();
            EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
            Rig().InsertCard();
        }
    }
}

// Holds a transaction on the card from a connection of its own, as another program does, until told to end it
// or for at most `limit`.
class ForeignTransaction {
public:
    ForeignTransaction(const std::string& reader, std::chrono::milliseconds limit) {
        EXPECT_EQ(Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
        DWORD protocol = 0;
        EXPECT_EQ(Pcsc().Connect(context_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle_,
                                 &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(Pcsc().BeginTransaction(handle_), SCARD_S_SUCCESS);
        holder_ = std::thread([this, limit] {
            std::unique_lock guard(lock_);
            ended_.wait_for(guard, limit, [this] { return end_; });
            Pcsc().EndTransaction(handle_, SCARD_LEAVE_CARD);
        });
    }
    ~ForeignTransaction() {
        End();
        Pcsc().Disconnect(handle_, SCARD_LEAVE_CARD);
        Pcsc().ReleaseContext(context_);
    }
    void End() {
        {
            std::lock_guard guard(lock_);
            end_ = true;
        }
        ended_.notify_all();
        if (holder_.joinable()) holder_.join();
    }

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE handle_ = 0;
    std::mutex lock_;
    std::condition_variable ended_;
    bool end_ = false;
    std::thread holder_;
};

// A client polling its slots while another program works on the card (a personalisation holds its
// transaction for minutes) gets its answers at once: the presence of the card is taken from pcscd without
// waiting for the transaction to end.
TEST_F(Pkcs11PcscdTest, SlotCallsAnswerWhileAnotherProgramHoldsATransaction) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_GE(count, 1u);
    CK_TOKEN_INFO token{};
    ASSERT_EQ(C_GetTokenInfo(1, &token), CKR_OK);  // the card is open in the module

    // Far below the hold, far above what a call costs that waits for nothing.
    constexpr auto kHold = std::chrono::seconds(4);
    constexpr auto kNoWait = std::chrono::milliseconds(1000);
    ForeignTransaction foreign(Rig().ReaderName(), kHold);
    const struct {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV expected;
    } calls[] = {
        {"C_GetSlotInfo",
         [] {
             CK_SLOT_INFO info{};
             const CK_RV rv = C_GetSlotInfo(1, &info);
             EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
             return rv;
         },
         CKR_OK},
        {"C_GetSlotList",
         [] {
             CK_SLOT_ID present[8];
             CK_ULONG n = 8;
             const CK_RV rv = C_GetSlotList(CK_TRUE, present, &n);
             EXPECT_GE(n, 1u);
             return rv;
         },
         CKR_OK},
        {"C_GetTokenInfo",
         [&token] {
             // The token as read before the other program began: the same names, flags and PIN lengths.
             CK_TOKEN_INFO info{};
             const CK_RV rv = C_GetTokenInfo(1, &info);
             EXPECT_EQ(std::memcmp(info.label, token.label, sizeof info.label), 0);
             EXPECT_EQ(std::memcmp(info.serialNumber, token.serialNumber, sizeof info.serialNumber), 0);
             EXPECT_EQ(info.flags, token.flags);
             EXPECT_EQ(info.ulMinPinLen, token.ulMinPinLen);
             EXPECT_EQ(info.ulMaxPinLen, token.ulMaxPinLen);
             return rv;
         },
         CKR_OK},
        {"C_WaitForSlotEvent without blocking",
         [] {
             CK_SLOT_ID slot = 0;
             return C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
         },
         CKR_NO_EVENT},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        CK_RV rv = CKR_GENERAL_ERROR;
        const auto took = TimeOf([&] { rv = c.call(); });
        EXPECT_EQ(rv, c.expected);
        EXPECT_LT(took, kNoWait);
        std::printf("%s took %lld ms while another program held a transaction\n", c.name,
                    static_cast<long long>(took.count()));
    }
    foreign.End();
}

// pcscd restarted while a session waits to log in (a program at its PIN prompt): the session's card
// connection died with the service, so the log-in finds no token, as for a card taken out, and never a device
// error. Once the service is back, the card is found again and a new session logs in and signs.
TEST_F(Pkcs11PcscdTest, ALogInAfterAPcscdRestartFindsNoTokenAndTheCardIsFoundAgain) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE before = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &before), CKR_OK);
    CK_UTF8CHAR_PTR pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin));

    Rig().RestartPcscd();
    EXPECT_EQ(C_Login(before, CKU_USER, pin, std::strlen(kPin)), CKR_TOKEN_NOT_PRESENT) << Rig().Logs();
    EXPECT_EQ(C_Login(before, CKU_USER, pin, std::strlen(kPin)), CKR_TOKEN_NOT_PRESENT);

    // The module looks for the service again when its slots are asked for. The readers come back as new ones,
    // so the card's identification token may be on another slot now.
    CK_SESSION_HANDLE after = 0;
    CK_RV opened = CKR_GENERAL_ERROR;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
            for (CK_ULONG i = 0; i < count && opened != CKR_OK; ++i) {
                CK_TOKEN_INFO token{};
                if (C_GetTokenInfo(slots[i], &token) != CKR_OK) continue;
                const std::string label(reinterpret_cast<const char*>(token.label), sizeof token.label);
                if (label.find("(Identification)") == std::string::npos) continue;
                opened = C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &after);
            }
            if (opened == CKR_OK) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(opened, CKR_OK) << "the card is not found again after the restart\n" << Rig().Logs();
    EXPECT_EQ(C_Login(after, CKU_USER, pin, std::strlen(kPin)), CKR_OK);
    const CK_OBJECT_HANDLE key = OnlyPrivateKey(after);
    ASSERT_NE(key, CK_INVALID_HANDLE);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(after, &mechanism, key), CKR_OK);
    EXPECT_EQ(Sign(after), CKR_OK);
}

}  // namespace
}  // namespace Orv::Middleware::Pkcs11
