// Signing and decryption with the card's private keys: each use verifies the PIN on the card again, inside
// one transaction and one secure channel. A key that needs a log-in for each use is verified with the PIN of
// the operation's context-specific log-in; every other key with the slot's cached PIN.
#include <cstring>

#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Session.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::ByteVector;
using Terminal::CacheFlags;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

// Runs RSA signatures and decryptions with keys on the card. SignInit or DecryptInit stores the
// key and mechanism in the operation; Sign or Decrypt then checks state and lengths and goes
// through SignOnCard or DecryptOnCard to UseKeyOnCard, which presents the PIN and runs the key
// command. The card's answer is kept in operation.result, so a call repeated for want of a larger
// buffer uses neither the PIN nor the key again. Finish decides whether the operation survives a
// call, and RunCardStep turns a removed card into an answer.
constexpr CacheFlags CacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;
// PKCS#1 v1.5 padding takes at least 11 bytes of the modulus.
constexpr CK_ULONG Pkcs1Overhead = 11;

// Judges by the exception alone and does not ask the card; CardLeft adds that question.
bool IsCardGone(const TerminalException& e) { return Terminal::JudgeCardFailure(e).IsCardGone(); }

}  // namespace

// UseKeyOnCard drops a stored PIN only when this holds, so a communication fault does not cost the
// user the log-in.
bool IsPinRefusal(const TerminalException& e) {
    // 63Cx is a wrong value; 6983 a PIN whose tries are used up.
    return e.Is(TerminalError::PinVerificationFailed) ||
           e.IsCardAnswer(Terminal::StatusWords::AuthenticationBlocked);
}

// Keeps the operation open for a successful length query and for a buffer that was too small,
// since the caller is expected to call again. Everything else ends it: a null output with
// CKR_USER_NOT_LOGGED_IN, for example, is not a length query and needs a new init call.
CK_RV Pkcs11Session::Finish(Pkcs11Operation& operation, const void* output, CK_RV rv) {
    const bool lengthQuery = output == nullptr && rv == CKR_OK;
    if (!lengthQuery && rv != CKR_BUFFER_TOO_SMALL) operation.End();
    return rv;
}

CK_RV Pkcs11Session::AbortSign(CK_RV rv) { return sign_.EndWith(rv); }

// Presents the right PIN, then runs the key command and leaves its answer in operation.result. The
// caller must already hold the transaction and the secure channel, so that both steps happen
// within them.
CK_RV Pkcs11Session::UseKeyOnCard(Pkcs11Operation& operation, const ByteVector& input, KeyUse use) {
    // The same failure has a different answer for each use: a refused PIN is
    // CKR_USER_NOT_LOGGED_IN for a signature but CKR_FUNCTION_FAILED for a decryption.
    const CK_RV pinRefused = use == KeyUse::Sign ? CKR_USER_NOT_LOGGED_IN : CKR_FUNCTION_FAILED;
    const CK_RV cardFailed = use == KeyUse::Sign ? CKR_DEVICE_ERROR : CKR_FUNCTION_FAILED;
    const bool perUse = operation.key->IsAlwaysAuthenticate();
    // Both lookups stand outside the try blocks, so an exception from them goes up to RunCardStep
    // and is not taken for a refused PIN.
    const auto key = card_->GetObject<Terminal::PrivateKey>(operation.key->GetId(), CacheOrCard);
    const auto pin = card_->GetObject<Terminal::Pin>(slotState_->applicationId, CacheOrCard);
    if (!key || !pin) return CKR_FUNCTION_FAILED;
    try {
        // The plain PIN is held only inside this block and is gone before the key command runs.
        const SecretText value = perUse ? operation.contextPin.Get() : slotState_->cachedPin.Get();
        pin->Verify(value.Get());
    } catch (const TerminalException& e) {
        // Removal is tested first, so that taking the card out neither clears a PIN nor logs the
        // slot out.
        if (CardLeft(e)) return CKR_DEVICE_REMOVED;
        if (!IsPinRefusal(e)) return cardFailed;
        // A PIN the card refused is never presented again: it would only spend the remaining tries.
        if (perUse) {
            operation.contextPin.Clear();
        } else {
            // The slot state is shared, so this logs out the slot's other sessions as well. A
            // refused per-use PIN, in contrast, is dropped from its own operation only.
            slotState_->LogOut();
        }
        return pinRefused;
    }
    try {
        // The result is set only when the command succeeds. The callers rely on this: a non-empty
        // result means that the key has already been used.
        operation.result = use == KeyUse::Sign ? key->SignWithKey(input) : key->DecipherWithKey(input);
    } catch (const TerminalException& e) {
        // The key commands report every failure alike: a card taken out is told by asking for it.
        return CardLeft(e) ? CKR_DEVICE_REMOVED : cardFailed;
    }
    // The per-use log-in is spent: the next use asks for it again.
    if (perUse) operation.contextPin.Clear();
    return CKR_OK;
}

// A card that cannot even be asked counts as gone, so the caller gets an answer instead of a
// second exception.
bool Pkcs11Session::CardStillPresent() const {
    try {
        return card_->IsCardPresent();
    } catch (const std::exception&) {
        return false;
    }
}

// A refused PIN is itself an answer from the card, so presence is not asked about then. For other
// failures that do not name a removal, the card is asked.
bool Pkcs11Session::CardLeft(const TerminalException& e) const {
    return IsCardGone(e) || (!IsPinRefusal(e) && !CardStillPresent());
}

// A stored result lifts the need for the per-use PIN: only copying is left, and UseKeyOnCard has
// already cleared the PIN by then.
bool Pkcs11Session::AwaitsContextLogin(const Pkcs11Operation& operation) {
    return operation.result.empty() && operation.key->IsAlwaysAuthenticate() &&
           operation.contextPin.IsEmpty();
}

// Catches what UseKeyOnCard does not handle itself, such as a failure while the transaction or the
// secure channel is opened. Exceptions other than a removed card pass on to the caller, and the
// operation is left as it was.
CK_RV Pkcs11Session::RunCardStep(Pkcs11Operation& operation, const std::function<CK_RV()>& step) {
    try {
        return step();
    } catch (const TerminalException& e) {
        if (IsCardGone(e)) return operation.EndWith(CKR_DEVICE_REMOVED);
        throw;
    }
}

// Errors leave an earlier sign operation untouched, because Start comes after all checks. Unlike
// DecryptInit, this does not refuse when an operation is already initialised.
CK_RV Pkcs11Session::SignInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (key == 0) return CKR_KEY_HANDLE_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    if (!IsLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    const auto object = GetObject(key);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    if (!object->IsTrue(CKA_SIGN)) return CKR_KEY_TYPE_INCONSISTENT;
    sign_.Start(*mechanism, object);
    return CKR_OK;
}

// A refusal here ends the operation, so the caller must begin again with SignInit. The exceptions
// are a length query and a short buffer, which Finish lets through for a second call.
CK_RV Pkcs11Session::Sign(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                          CK_ULONG_PTR signatureLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return AbortSign(rv);
    if (data == nullptr || signatureLength == nullptr) return AbortSign(CKR_ARGUMENTS_BAD);
    if (sign_.state == Pkcs11Operation::None) return AbortSign(CKR_OPERATION_NOT_INITIALIZED);
    if (sign_.state == Pkcs11Operation::Collecting) return AbortSign(CKR_OPERATION_ACTIVE);
    // Once the signature exists it can still be fetched after a log-out, since no PIN is needed to
    // copy it.
    if (!IsLoggedIn() && sign_.result.empty()) return AbortSign(CKR_USER_NOT_LOGGED_IN);
    if (sign_.mechanism != CKM_RSA_PKCS) return AbortSign(CKR_MECHANISM_INVALID);
    // GetKeySize is in bits. A 2048-bit key gives 256 bytes, so up to 245 bytes of data fit beside
    // the padding and 246 are refused before the card is asked.
    const CK_ULONG keyBytes = sign_.key->GetKeySize() / 8;
    if (sign_.result.empty() && dataLength + Pkcs1Overhead > keyBytes) return AbortSign(CKR_DATA_LEN_RANGE);
    return RunCardStep(sign_, [&] {
        return Finish(sign_, signature, SignOnCard(data, dataLength, signature, signatureLength, sign_));
    });
}

CK_RV Pkcs11Session::SignOnCard(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE_PTR output,
                                CK_ULONG_PTR outputLength, Pkcs11Operation& operation) {
    // An RSA signature is as long as the modulus, so the length is known without signing. A length
    // query therefore spends no PIN and is answered even before the context-specific log-in.
    const CK_ULONG length = operation.key->GetKeySize() / 8;
    if (output == nullptr || *outputLength < length) {
        *outputLength = length;
        return output == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    if (AwaitsContextLogin(operation)) return CKR_USER_NOT_LOGGED_IN;
    // The scopes are destroyed in reverse order, so the channel ends while the transaction is
    // still held. Swapping the two lines would break that.
    Terminal::TransactionScope transaction(card_);
    Terminal::SecureChannelScope channel(card_, Terminal::SecureChannelType::BuiltInKeys);
    if (operation.result.empty()) {
        const CK_RV rv = UseKeyOnCard(operation, ByteVector(data, data + dataLength), KeyUse::Sign);
        if (rv != CKR_OK) return rv;
    }
    // The parameter carries the buffer size in and the signature size out, so the size must be
    // saved before it is overwritten.
    const CK_ULONG room = *outputLength;
    *outputLength = operation.result.size();
    if (operation.result.size() > room) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(output, operation.result.data(), operation.result.size());
    return CKR_OK;
}

// Any refusal ends the operation, including an empty part.
CK_RV Pkcs11Session::SignUpdate(CK_BYTE_PTR part, CK_ULONG partLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return AbortSign(rv);
    if (part == nullptr) return AbortSign(CKR_ARGUMENTS_BAD);
    if (sign_.state == Pkcs11Operation::None) return AbortSign(CKR_OPERATION_NOT_INITIALIZED);
    if (!IsLoggedIn()) return AbortSign(CKR_USER_NOT_LOGGED_IN);
    if (partLength == 0) return AbortSign(CKR_ARGUMENTS_BAD);
    // RSA mechanisms have no multi-part form: refused at once rather than at the final call.
    if (!HasMultiPartForm(sign_.mechanism)) return AbortSign(CKR_FUNCTION_NOT_SUPPORTED);
    sign_.data.insert(sign_.data.end(), part, part + partLength);
    sign_.state = Pkcs11Operation::Collecting;
    return CKR_OK;
}

// Every path ends the operation, as no signature is built from parts here; the order of the tests
// only selects the answer. Calling it straight after SignInit gives CKR_OPERATION_ACTIVE.
CK_RV Pkcs11Session::SignFinal(CK_BYTE_PTR, CK_ULONG_PTR signatureLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return AbortSign(rv);
    if (signatureLength == nullptr) return AbortSign(CKR_ARGUMENTS_BAD);
    if (sign_.state == Pkcs11Operation::None) return AbortSign(CKR_OPERATION_NOT_INITIALIZED);
    if (sign_.state == Pkcs11Operation::Initialised) return AbortSign(CKR_OPERATION_ACTIVE);
    if (!IsLoggedIn() && sign_.result.empty()) return AbortSign(CKR_USER_NOT_LOGGED_IN);
    return AbortSign(CKR_MECHANISM_INVALID);
}

CK_RV Pkcs11Session::DecryptInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (key == 0) return CKR_KEY_HANDLE_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    if (!IsLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    // A decryption that is waiting for its data is not replaced. The caller must finish it, or let
    // it end with an error, before a new one can start.
    if (decrypt_.state == Pkcs11Operation::Initialised) return CKR_OPERATION_ACTIVE;
    const auto object = GetObject(key);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    if (!object->IsTrue(CKA_DECRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    decrypt_.Start(*mechanism, object);
    return CKR_OK;
}

CK_RV Pkcs11Session::Decrypt(CK_BYTE_PTR encrypted, CK_ULONG encryptedLength, CK_BYTE_PTR data,
                             CK_ULONG_PTR dataLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return decrypt_.EndWith(rv);
    if (decrypt_.state == Pkcs11Operation::None) return decrypt_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    if (encrypted == nullptr || dataLength == nullptr) return decrypt_.EndWith(CKR_ARGUMENTS_BAD);
    if (encryptedLength == 0) return decrypt_.EndWith(CKR_ENCRYPTED_DATA_INVALID);
    if (!IsLoggedIn() && decrypt_.result.empty()) return decrypt_.EndWith(CKR_USER_NOT_LOGGED_IN);
    if (decrypt_.mechanism != CKM_RSA_PKCS) return decrypt_.EndWith(CKR_MECHANISM_INVALID);
    // The ciphertext may not be longer than the modulus, 256 bytes for a 2048-bit key. Once a
    // result is stored the input is not used again, so its length no longer matters.
    if (decrypt_.result.empty() && encryptedLength > decrypt_.key->GetKeySize() / 8)
        return decrypt_.EndWith(CKR_ENCRYPTED_DATA_LEN_RANGE);
    return RunCardStep(decrypt_, [&] {
        return Finish(decrypt_, data, DecryptOnCard(encrypted, encryptedLength, data, dataLength, decrypt_));
    });
}

// The plaintext's length is known only after decryption, so even a length query uses the key. For
// a 32-byte text, a call with null output decrypts, keeps the result and reports 32; the second
// call copies those 32 bytes without a new PIN check.
CK_RV Pkcs11Session::DecryptOnCard(const CK_BYTE* encrypted, CK_ULONG encryptedLength, CK_BYTE_PTR output,
                                   CK_ULONG_PTR outputLength, Pkcs11Operation& operation) {
    if (AwaitsContextLogin(operation)) return CKR_USER_NOT_LOGGED_IN;
    {
        // The inner block releases the channel and the transaction before the result is handed
        // over, as copying needs no card.
        Terminal::TransactionScope transaction(card_);
        Terminal::SecureChannelScope channel(card_, Terminal::SecureChannelType::BuiltInKeys);
        if (operation.result.empty()) {
            const CK_RV rv =
                UseKeyOnCard(operation, ByteVector(encrypted, encrypted + encryptedLength), KeyUse::Decrypt);
            if (rv != CKR_OK) return rv;
        }
    }
    // Both cases report the needed size, and Finish then keeps the operation and its result for
    // the next call.
    if (output == nullptr || operation.result.size() > *outputLength) {
        *outputLength = operation.result.size();
        return output == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    *outputLength = operation.result.size();
    std::memcpy(output, operation.result.data(), operation.result.size());
    return CKR_OK;
}

// Ends the operation on every path: encrypted data is taken only in one piece, through Decrypt.
CK_RV Pkcs11Session::DecryptUpdate(CK_BYTE_PTR encryptedPart, CK_ULONG encryptedPartLength, CK_BYTE_PTR,
                                   CK_ULONG_PTR partLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return decrypt_.EndWith(rv);
    if (decrypt_.state == Pkcs11Operation::None) return decrypt_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    if (encryptedPart == nullptr || partLength == nullptr) return decrypt_.EndWith(CKR_ARGUMENTS_BAD);
    if (encryptedPartLength == 0) return decrypt_.EndWith(CKR_ENCRYPTED_DATA_INVALID);
    if (!IsLoggedIn() && decrypt_.result.empty()) return decrypt_.EndWith(CKR_USER_NOT_LOGGED_IN);
    return decrypt_.EndWith(CKR_MECHANISM_INVALID);
}

// With no parts ever collected, an initialised operation is answered with CKR_OPERATION_ACTIVE and
// ended.
CK_RV Pkcs11Session::DecryptFinal(CK_BYTE_PTR, CK_ULONG_PTR) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return decrypt_.EndWith(rv);
    if (decrypt_.state == Pkcs11Operation::None) return decrypt_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    return decrypt_.EndWith(CKR_OPERATION_ACTIVE);
}

}  // namespace Orv::Middleware::Pkcs11
