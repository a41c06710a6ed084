// Signing and decryption with the card's private keys: each use verifies the slot's cached PIN on the card
// again, inside one transaction and one secure channel.
#include <cstring>

#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Session.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::ByteVector;
using Terminal::CacheFlags;
using Terminal::TerminalError;
using Terminal::TerminalException;

namespace {

constexpr CacheFlags CacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;

}  // namespace

CK_RV Pkcs11Session::Finish(Pkcs11Operation& operation, const void* output, CK_RV rv) {
    const bool lengthQuery = output == nullptr && rv == CKR_OK;
    if (!lengthQuery && rv != CKR_BUFFER_TOO_SMALL) operation.End();
    return rv;
}

CK_RV Pkcs11Session::AbortSign(CK_RV rv) {
    sign_.End();
    return rv;
}

void Pkcs11Session::LogOutAfterKeyUse(bool logout) {
    if (!logout || slotState_->userType == -1) return;
    slotState_->LogOut();
    wrongPin_ = false;
}

CK_RV Pkcs11Session::SignInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (key == 0) return CKR_KEY_HANDLE_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    const auto object = GetObject(key);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    if (!object->IsTrue(CKA_SIGN)) return CKR_KEY_TYPE_INCONSISTENT;
    sign_.Start(*mechanism, object);
    return CKR_OK;
}

CK_RV Pkcs11Session::Sign(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                          CK_ULONG_PTR signatureLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return AbortSign(rv);
    if (data == nullptr || signatureLength == nullptr) return AbortSign(CKR_ARGUMENTS_BAD);
    if (sign_.state == Pkcs11Operation::None) return AbortSign(CKR_OPERATION_NOT_INITIALIZED);
    if (sign_.state == Pkcs11Operation::Collecting) return AbortSign(CKR_OPERATION_ACTIVE);
    if (!IsLoggedIn() && sign_.result.empty()) return AbortSign(CKR_USER_NOT_LOGGED_IN);
    if (sign_.mechanism != CKM_RSA_PKCS) return AbortSign(CKR_MECHANISM_INVALID);
    bool logout = false;
    const CK_RV rv =
        Finish(sign_, signature, SignOnCard(data, dataLength, signature, signatureLength, sign_, logout));
    LogOutAfterKeyUse(logout);
    return rv;
}

CK_RV Pkcs11Session::SignOnCard(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE_PTR output,
                                CK_ULONG_PTR outputLength, Pkcs11Operation& operation, bool& logout) {
    const CK_ULONG length = operation.key->GetKeySize() / 8;
    if (output == nullptr || *outputLength < length) {
        *outputLength = length;
        return output == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    Terminal::TransactionScope transaction(card_);
    Terminal::SecureChannelScope channel(card_, Terminal::SecureChannelType::BuiltInKeys);
    if (operation.result.empty()) {
        const ByteVector input(data, data + dataLength);
        const auto key = card_->GetObject<Terminal::PrivateKey>(operation.key->GetId(), CacheOrCard);
        const auto pin = card_->GetObject<Terminal::Pin>(slotState_->applicationId, CacheOrCard);
        if (!key || !pin) return CKR_USER_NOT_LOGGED_IN;
        try {
            const SecretText cachedPin = slotState_->cachedPin.Get();
            pin->Verify(cachedPin.Get());
            operation.result = key->SignWithKey(input);
            if (operation.key->IsAlwaysAuthenticate()) logout = true;
        } catch (const TerminalException&) {
            return CKR_USER_NOT_LOGGED_IN;
        }
    }
    const CK_ULONG room = *outputLength;
    *outputLength = operation.result.size();
    if (operation.result.size() > room) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(output, operation.result.data(), operation.result.size());
    return CKR_OK;
}

CK_RV Pkcs11Session::SignUpdate(CK_BYTE_PTR part, CK_ULONG partLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return AbortSign(rv);
    if (part == nullptr) return AbortSign(CKR_ARGUMENTS_BAD);
    if (sign_.state == Pkcs11Operation::None) return AbortSign(CKR_OPERATION_NOT_INITIALIZED);
    if (!IsLoggedIn()) return AbortSign(CKR_USER_NOT_LOGGED_IN);
    if (partLength == 0) return AbortSign(CKR_ARGUMENTS_BAD);
    sign_.data.insert(sign_.data.end(), part, part + partLength);
    sign_.state = Pkcs11Operation::Collecting;
    return CKR_OK;
}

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
    if (!IsLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    if (decrypt_.state == Pkcs11Operation::Initialised) return CKR_OPERATION_ACTIVE;
    const auto object = GetObject(key);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    if (!object->IsTrue(CKA_DECRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    decrypt_.Start(*mechanism, object);
    return CKR_OK;
}

CK_RV Pkcs11Session::Decrypt(CK_BYTE_PTR encrypted, CK_ULONG encryptedLength, CK_BYTE_PTR data,
                             CK_ULONG_PTR dataLength) {
    auto fail = [this](CK_RV rv) {
        decrypt_.End();
        return rv;
    };
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return fail(rv);
    if (decrypt_.state == Pkcs11Operation::None) return fail(CKR_OPERATION_NOT_INITIALIZED);
    if (encrypted == nullptr || dataLength == nullptr) return fail(CKR_ARGUMENTS_BAD);
    if (encryptedLength == 0) return fail(CKR_ENCRYPTED_DATA_INVALID);
    if (!IsLoggedIn() && decrypt_.result.empty()) return fail(CKR_USER_NOT_LOGGED_IN);
    if (decrypt_.mechanism != CKM_RSA_PKCS) return fail(CKR_MECHANISM_INVALID);
    bool logout = false;
    const CK_RV rv =
        Finish(decrypt_, data, DecryptOnCard(encrypted, encryptedLength, data, dataLength, decrypt_, logout));
    LogOutAfterKeyUse(logout);
    return rv;
}

CK_RV Pkcs11Session::DecryptOnCard(const CK_BYTE* encrypted, CK_ULONG encryptedLength, CK_BYTE_PTR output,
                                   CK_ULONG_PTR outputLength, Pkcs11Operation& operation, bool& logout) {
    {
        Terminal::TransactionScope transaction(card_);
        Terminal::SecureChannelScope channel(card_, Terminal::SecureChannelType::BuiltInKeys);
        if (operation.result.empty()) {
            const ByteVector input(encrypted, encrypted + encryptedLength);
            const auto key = card_->GetObject<Terminal::PrivateKey>(operation.key->GetId(), CacheOrCard);
            const auto pin = card_->GetObject<Terminal::Pin>(slotState_->applicationId, CacheOrCard);
            if (!key || !pin) return CKR_FUNCTION_FAILED;
            try {
                const SecretText cachedPin = slotState_->cachedPin.Get();
                pin->Verify(cachedPin.Get());
                operation.result = key->DecipherWithKey(input);
                if (operation.key->IsAlwaysAuthenticate()) logout = true;
            } catch (const TerminalException&) {
                return CKR_FUNCTION_FAILED;
            }
        }
    }
    if (output == nullptr || operation.result.size() > *outputLength) {
        *outputLength = operation.result.size();
        return output == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    *outputLength = operation.result.size();
    std::memcpy(output, operation.result.data(), operation.result.size());
    return CKR_OK;
}

CK_RV Pkcs11Session::DecryptUpdate(CK_BYTE_PTR encryptedPart, CK_ULONG encryptedPartLength, CK_BYTE_PTR,
                                   CK_ULONG_PTR partLength) {
    auto fail = [this](CK_RV rv) {
        decrypt_.End();
        return rv;
    };
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return fail(rv);
    if (decrypt_.state == Pkcs11Operation::None) return fail(CKR_OPERATION_NOT_INITIALIZED);
    if (encryptedPart == nullptr || partLength == nullptr) return fail(CKR_ARGUMENTS_BAD);
    if (encryptedPartLength == 0) return fail(CKR_ENCRYPTED_DATA_INVALID);
    if (!IsLoggedIn() && decrypt_.result.empty()) return fail(CKR_USER_NOT_LOGGED_IN);
    return fail(CKR_MECHANISM_INVALID);
}

CK_RV Pkcs11Session::DecryptFinal(CK_BYTE_PTR, CK_ULONG_PTR) {
    auto fail = [this](CK_RV rv) {
        decrypt_.End();
        return rv;
    };
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return fail(rv);
    if (decrypt_.state == Pkcs11Operation::None) return fail(CKR_OPERATION_NOT_INITIALIZED);
    return fail(CKR_OPERATION_ACTIVE);
}

}  // namespace Orv::Middleware::Pkcs11
