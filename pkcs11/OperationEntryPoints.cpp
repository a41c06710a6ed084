// The entry points of the cryptographic operations: each runs its session's operation inside the frame.
#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Session.h"

using namespace Orv::Middleware::Pkcs11;

extern "C" {

// Gives a host application its C-callable functions for signing, decryption, digests,
// verification, encryption and random data. None of them does cryptography or checks an argument
// itself: each wraps one Pkcs11Session method in a lambda, hands it to RunInSession with its own
// name, an InitTest value and the session handle, and returns the CK_RV that comes back. The
// lambdas capture the parameters by reference, so they are valid only until the entry point
// returns and must not be kept for later. An Init call and the Update or Final calls that follow
// are tied together by hSession alone.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunInSession("C_SignInit", InitTest::None, hSession,
                        [&](Pkcs11Session& session) { return session.SignInit(pMechanism, hKey); });
}

// The data length goes in by value, but the signature length goes as a pointer, so the session can
// read the size of the caller's buffer and report a length through the same variable.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
    return RunInSession("C_Sign", InitTest::None, hSession, [&](Pkcs11Session& session) {
        return session.Sign(pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

// There is no output parameter, so the CK_RV is all the caller learns from handing in a part.
// HasMultiPartForm counts only the digest mechanisms as able to take parts.
CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return RunInSession("C_SignUpdate", InitTest::None, hSession,
                        [&](Pkcs11Session& session) { return session.SignUpdate(pPart, ulPartLen); });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return RunInSession("C_SignFinal", InitTest::None, hSession, [&](Pkcs11Session& session) {
        return session.SignFinal(pSignature, pulSignatureLen);
    });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    // The four decryption functions pass InitTest::Required, while the four signing functions pass
    // None. The value is chosen for each function, so a wrapper copied for a new entry point needs
    // its own choice.
    return RunInSession("C_DecryptInit", InitTest::Required, hSession,
                        [&](Pkcs11Session& session) { return session.DecryptInit(pMechanism, hKey); });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return RunInSession("C_Decrypt", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        // Both buffers are CK_BYTE_PTR, so exchanging the two pointers would still compile; the
        // order has to follow the session method's parameters.
        return session.Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return RunInSession("C_DecryptUpdate", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        return session.DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    return RunInSession("C_DecryptFinal", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        return session.DecryptFinal(pLastPart, pulLastPartLen);
    });
}

// A digest uses no key, so this is the one Init function here without a key handle; only the
// mechanism reaches the session.
CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return RunInSession("C_DigestInit", InitTest::None, hSession,
                        [&](Pkcs11Session& session) { return session.DigestInit(pMechanism); });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
    return RunInSession("C_Digest", InitTest::None, hSession, [&](Pkcs11Session& session) {
        return session.Digest(pData, ulDataLen, pDigest, pulDigestLen);
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    // Within the digest group the InitTest value changes: C_DigestInit and C_Digest pass None,
    // this function and C_DigestFinal pass Required.
    return RunInSession("C_DigestUpdate", InitTest::Required, hSession,
                        [&](Pkcs11Session& session) { return session.DigestUpdate(pPart, ulPartLen); });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return RunInSession("C_DigestFinal", InitTest::Required, hSession,
                        [&](Pkcs11Session& session) { return session.DigestFinal(pDigest, pulDigestLen); });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunInSession("C_VerifyInit", InitTest::None, hSession,
                        [&](Pkcs11Session& session) { return session.VerifyInit(pMechanism, hKey); });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
    return RunInSession("C_Verify", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        // Data and signature are both a pointer with a length by value, so swapping the two pairs
        // would compile without a warning and check the wrong bytes.
        return session.Verify(pData, ulDataLen, pSignature, ulSignatureLen);
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return RunInSession("C_VerifyUpdate", InitTest::Required, hSession,
                        [&](Pkcs11Session& session) { return session.VerifyUpdate(pPart, ulPartLen); });
}

// The signature is input here, so its length is a plain CK_ULONG, unlike the pointer C_SignFinal
// takes for the signature it produces.
CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return RunInSession("C_VerifyFinal", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        return session.VerifyFinal(pSignature, ulSignatureLen);
    });
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunInSession("C_EncryptInit", InitTest::Required, hSession,
                        [&](Pkcs11Session& session) { return session.EncryptInit(pMechanism, hKey); });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
    return RunInSession("C_Encrypt", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        return session.Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return RunInSession("C_EncryptUpdate", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        return session.EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

// Takes no further input: whatever the last part depends on must already be held by the session
// from the earlier calls.
CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
    return RunInSession("C_EncryptFinal", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        return session.EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
    });
}

// The two random functions take neither mechanism nor key and have no Init partner, yet they still
// need a session handle because the work is done by a session method.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return RunInSession("C_SeedRandom", InitTest::Required, hSession,
                        [&](Pkcs11Session& session) { return session.SeedRandom(pSeed, ulSeedLen); });
}

// The length is the number of bytes wanted and is passed by value, so no shorter count can be
// reported back; the CK_RV alone tells the outcome.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    return RunInSession("C_GenerateRandom", InitTest::Required, hSession, [&](Pkcs11Session& session) {
        return session.GenerateRandom(pRandomData, ulRandomLen);
    });
}

}  // extern "C"
