// The entry points of the cryptographic operations: each runs its session's operation inside the frame.
#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Session.h"

using namespace Orv::Middleware::Pkcs11;

extern "C" {

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunFrame("C_SignInit", InitTest::None, [&] {
        const auto session = FindSession(hSession);
        return session ? session->SignInit(pMechanism, hKey) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return RunFrame("C_Sign", InitTest::None, [&] {
        const auto session = FindSession(hSession);
        return session ? session->Sign(pData, ulDataLen, pSignature, pulSignatureLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return RunFrame("C_SignUpdate", InitTest::None, [&] {
        const auto session = FindSession(hSession);
        return session ? session->SignUpdate(pPart, ulPartLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return RunFrame("C_SignFinal", InitTest::None, [&] {
        const auto session = FindSession(hSession);
        return session ? session->SignFinal(pSignature, pulSignatureLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunFrame("C_DecryptInit", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->DecryptInit(pMechanism, hKey) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return RunFrame("C_Decrypt", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return RunFrame("C_DecryptUpdate", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    return RunFrame("C_DecryptFinal", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->DecryptFinal(pLastPart, pulLastPartLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return RunFrame("C_DigestInit", InitTest::None, [&] {
        const auto session = FindSession(hSession);
        return session ? session->DigestInit(pMechanism) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return RunFrame("C_Digest", InitTest::None, [&] {
        const auto session = FindSession(hSession);
        return session ? session->Digest(pData, ulDataLen, pDigest, pulDigestLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return RunFrame("C_DigestUpdate", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->DigestUpdate(pPart, ulPartLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return RunFrame("C_DigestFinal", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->DigestFinal(pDigest, pulDigestLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunFrame("C_VerifyInit", InitTest::None, [&] {
        const auto session = FindSession(hSession);
        return session ? session->VerifyInit(pMechanism, hKey) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return RunFrame("C_Verify", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->Verify(pData, ulDataLen, pSignature, ulSignatureLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return RunFrame("C_VerifyUpdate", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->VerifyUpdate(pPart, ulPartLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return RunFrame("C_VerifyFinal", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->VerifyFinal(pSignature, ulSignatureLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunFrame("C_EncryptInit", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->EncryptInit(pMechanism, hKey) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return RunFrame("C_Encrypt", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return RunFrame("C_EncryptUpdate", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen) {
    return RunFrame("C_EncryptFinal", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return RunFrame("C_SeedRandom", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->SeedRandom(pSeed, ulSeedLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    return RunFrame("C_GenerateRandom", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        return session ? session->GenerateRandom(pRandomData, ulRandomLen) : CKR_SESSION_HANDLE_INVALID;
    });
}

}  // extern "C"
