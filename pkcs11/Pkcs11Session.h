// One PKCS#11 session on a slot's token: the objects read from the card when it was opened, the search state,
// and one operation of each kind. The login state and the cached PIN belong to the slot and are shared with
// it.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/PinCache.h"
#include "pkcs11/Pkcs11.h"
#include "pkcs11/Pkcs11Object.h"
#include "pkcs11/Pkcs11Operation.h"

namespace Orv::Middleware::Terminal {
class Card;
class Pin;
class TerminalException;
}  // namespace Orv::Middleware::Terminal

namespace Orv::Middleware::Pkcs11 {

// What a slot shares with its sessions: its application id, who is logged in (-1 nobody, CKU_USER) and the
// encrypted PIN.
struct SlotLoginState {
    std::string applicationId;
    std::int32_t userType = -1;
    PinCache cachedPin;

    void LogOut() {
        userType = -1;
        cachedPin.Clear();
    }
};

// Whether the card refused a presented PIN: a wrong value, or a PIN whose tries are used up.
bool IsPinRefusal(const Terminal::TerminalException& e);

// The next session handle: the time of the first use in seconds, plus one for each session.
CK_SESSION_HANDLE NextSessionHandle();

class Pkcs11Session {
public:
    Pkcs11Session(CK_SLOT_ID slotId, CK_FLAGS flags, std::shared_ptr<Terminal::Card> card,
                  std::vector<std::shared_ptr<Pkcs11Object>> objects,
                  std::shared_ptr<SlotLoginState> slotState);
    ~Pkcs11Session();
    Pkcs11Session(const Pkcs11Session&) = delete;
    Pkcs11Session& operator=(const Pkcs11Session&) = delete;

    CK_SESSION_HANDLE GetHandle() const { return handle_; }
    CK_SLOT_ID GetSlotId() const { return slotId_; }
    CK_FLAGS GetFlags() const { return flags_; }
    bool HasWrongPinMark() const { return wrongPin_; }
    const std::vector<std::shared_ptr<Pkcs11Object>>& GetObjects() const { return objects_; }
    const std::shared_ptr<Terminal::Card>& GetCard() const { return card_; }
    SlotLoginState& SlotState() { return *slotState_; }

    CK_RV GetSessionInfo(CK_SESSION_INFO_PTR info) const;

    // Finding objects.
    CK_RV FindObjectsInit(CK_ATTRIBUTE_PTR searchTemplate, CK_ULONG count);
    CK_RV FindObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG maxCount, CK_ULONG_PTR count);
    CK_RV FindObjectsFinal();
    // Null for a handle outside 1 to the number of objects.
    std::shared_ptr<Pkcs11Object> GetObject(CK_OBJECT_HANDLE handle) const;

    // Log-in, log-out and PIN change.
    CK_RV Login(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_USER_TYPE userType);
    CK_RV Logout();
    CK_RV SetPin(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin, CK_ULONG newLength);

    // Signing and decryption on the card.
    CK_RV SignInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV Sign(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
    CK_RV SignUpdate(CK_BYTE_PTR part, CK_ULONG partLength);
    CK_RV SignFinal(CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
    CK_RV DecryptInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV Decrypt(CK_BYTE_PTR encrypted, CK_ULONG encryptedLength, CK_BYTE_PTR data, CK_ULONG_PTR dataLength);
    CK_RV DecryptUpdate(CK_BYTE_PTR encryptedPart, CK_ULONG encryptedPartLength, CK_BYTE_PTR part,
                        CK_ULONG_PTR partLength);
    CK_RV DecryptFinal(CK_BYTE_PTR lastPart, CK_ULONG_PTR lastPartLength);

    // Digests, verification, encryption and random numbers in software.
    CK_RV DigestInit(CK_MECHANISM_PTR mechanism);
    CK_RV Digest(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR digest, CK_ULONG_PTR digestLength);
    CK_RV DigestUpdate(CK_BYTE_PTR part, CK_ULONG partLength);
    CK_RV DigestFinal(CK_BYTE_PTR digest, CK_ULONG_PTR digestLength);
    CK_RV VerifyInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV Verify(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature, CK_ULONG signatureLength);
    CK_RV VerifyUpdate(CK_BYTE_PTR part, CK_ULONG partLength);
    CK_RV VerifyFinal(CK_BYTE_PTR signature, CK_ULONG signatureLength);
    CK_RV EncryptInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV Encrypt(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR encrypted, CK_ULONG_PTR encryptedLength);
    CK_RV EncryptUpdate(CK_BYTE_PTR part, CK_ULONG partLength, CK_BYTE_PTR encryptedPart,
                        CK_ULONG_PTR encryptedPartLength);
    CK_RV EncryptFinal(CK_BYTE_PTR lastPart, CK_ULONG_PTR lastPartLength);
    CK_RV SeedRandom(CK_BYTE_PTR seed, CK_ULONG seedLength);
    CK_RV GenerateRandom(CK_BYTE_PTR data, CK_ULONG length);

private:
    // CKR_OK when the card is present and recognised, else the answer.
    CK_RV CheckToken() const;
    bool CardStillPresent() const;
    // Whether a card step failed because the card left: the failure says so, or (for any failure but a PIN
    // the card refused) the card is no longer there when asked.
    bool CardLeft(const Terminal::TerminalException& e) const;
    bool IsLoggedIn() const { return !slotState_->cachedPin.IsEmpty(); }

    // A log-in with CKU_CONTEXT_SPECIFIC: the PIN for the one sign or decrypt operation just initialised.
    CK_RV LoginForOperation(const std::string& pin);
    // Presents the PIN to the card once, inside a transaction and a secure channel; on acceptance runs
    // accepted. CKR_OK, or the cause of the refusal.
    CK_RV PresentPin(const std::string& pin, const std::function<void()>& accepted);
    // The answer for a PIN the card refused, which also marks the session.
    CK_RV PinRefusal(const Terminal::TerminalException& e);

    enum class KeyUse { Sign, Decrypt };
    // Verifies the PIN for this key use and runs the key command; the result goes into the operation.
    CK_RV UseKeyOnCard(Pkcs11Operation& operation, const Terminal::ByteVector& input, KeyUse use);
    // A key that needs a log-in for each use, without the context-specific log-in for this use yet.
    static bool AwaitsContextLogin(const Pkcs11Operation& operation);
    // Runs a card step; a card taken out meanwhile ends the operation with CKR_DEVICE_REMOVED.
    static CK_RV RunCardStep(Pkcs11Operation& operation, const std::function<CK_RV()>& step);
    CK_RV SignOnCard(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE_PTR output, CK_ULONG_PTR outputLength,
                     Pkcs11Operation& operation);
    CK_RV DecryptOnCard(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE_PTR output,
                        CK_ULONG_PTR outputLength, Pkcs11Operation& operation);
    static CK_RV Finish(Pkcs11Operation& operation, const void* output, CK_RV rv);
    CK_RV AbortSign(CK_RV rv);

    // The public key of the certificate that belongs to the key object; null when the session has none.
    EVP_PKEY* LoadRsaPublicKey(const std::shared_ptr<Pkcs11Object>& key) const;
    CK_RV VerifyWithPublicKey(const CK_BYTE* data, CK_ULONG dataLength, const CK_BYTE* signature,
                              CK_ULONG signatureLength, const std::shared_ptr<Pkcs11Object>& key) const;
    CK_RV EncryptWithPublicKey(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE_PTR output,
                               CK_ULONG_PTR outputLength, const std::shared_ptr<Pkcs11Object>& key,
                               Pkcs11Operation& operation) const;

    std::shared_ptr<Terminal::Card> card_;
    std::vector<std::shared_ptr<Pkcs11Object>> objects_;
    CK_SLOT_ID slotId_;
    CK_SESSION_HANDLE handle_;
    CK_FLAGS flags_;
    bool wrongPin_ = false;
    std::shared_ptr<SlotLoginState> slotState_;

    // Finding.
    bool searchActive_ = false;
    std::size_t searchPosition_ = 0;
    CK_ULONG searchFound_ = 0;
    Pkcs11Template searchTemplate_;

    Pkcs11Operation digest_;
    Pkcs11Operation sign_;
    Pkcs11Operation verify_;
    Pkcs11Operation decrypt_;
    Pkcs11Operation encrypt_;
};

}  // namespace Orv::Middleware::Pkcs11
