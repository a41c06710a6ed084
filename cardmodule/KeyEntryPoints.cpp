// The card's certificates as key containers: key sizes, public-key blobs, container properties, and signing
// and deciphering with a container's private key on the card. CryptoAPI keeps big integers least significant
// byte first and the card most significant first, so every big number is reversed at this boundary.
#include <algorithm>
#include <cstring>
#include <string>

#include "cardmodule/CallFrame.h"
#include "cardmodule/CardDataSession.h"
#include "cardmodule/EntryPoints.h"
#include "terminal/Certificate.h"
#include "terminal/Encoding.h"
#include "terminal/Hash.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Mindel {

using Terminal::ByteVector;

namespace {

// Turns a container index into work on the card: SelectContainer picks the container on a session,
// and ReadCertificate, Sign and Decrypt then act on it, so the selection has to come first. For
// signing, a hash name becomes an ALG_ID, the ALG_ID becomes a DigestInfo prefix, and the prefix
// and hash go to the card together. Public keys are laid out as CryptoAPI blobs from the
// certificate. Blobs, signatures and deciphered data leave in provider memory, and the caller's
// record receives the pointer and length.
constexpr BYTE kPublicKeyBlob = 0x06;
constexpr BYTE kCurBlobVersion = 0x02;
// Stored least significant byte first, this gives the bytes 52 53 41 31, which read "RSA1", the
// mark of a public key in a CryptoAPI blob.
constexpr DWORD kRsa1Magic = 0x31415352;

// Writes byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of the target. 65537, or 0x00010001, becomes 01 00 01 00.
void PutDword(BYTE* at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

}  // namespace

// Gives the encoded bytes that name the hash algorithm and stand before the hash in a PKCS#1
// signature. For SHA-256 these are 19 bytes, followed by the 32 of the hash.
ByteVector DigestInfoPrefixForAlgId(ALG_ID algId) {
    switch (algId) {
        case kCalgMd5:
            Log().Write(Terminal::Debug, "ALG_ID: CALG_MD5");
            return Terminal::MD5().GetDigestInfo();
        case kCalgSha1:
            Log().Write(Terminal::Debug, "ALG_ID: CALG_SHA");
            return Terminal::SHA1().GetDigestInfo();
        // CardSignData throws this prefix away again, because the joined MD5 and SHA-1 hash is
        // signed bare.
        case kCalgSsl3ShaMd5:
            Log().Write(Terminal::Debug, "ALG_ID: CALG_SSL3_SHAMD5");
            return SSLSHA1MD5().GetDigestInfo();
        case kCalgSha256:
            Log().Write(Terminal::Debug, "ALG_ID: CALG_SHA_256");
            return Terminal::SHA256().GetDigestInfo();
        case kCalgSha384:
            Log().Write(Terminal::Debug, "ALG_ID: CALG_SHA_384");
            return Terminal::SHA384().GetDigestInfo();
        case kCalgSha512:
            Log().Write(Terminal::Debug, "ALG_ID: CALG_SHA_512");
            return Terminal::SHA512().GetDigestInfo();
        // An unknown algorithm throws instead of returning an empty prefix, which would let a
        // signature go out without naming its hash.
        default:
            throw Terminal::TerminalException(Terminal::TerminalError::InternalError, "Unknown ALG_ID.", "");
    }
}

// The comparison is exact and case-sensitive. Zero stands for both a null and an unknown name, and
// CardSignData reads zero as "sign without a prefix", so an unknown name does not stop the
// signature.
ALG_ID AlgIdFromHashName(const WCHAR* name) {
    if (name == nullptr) return 0;
    const std::u16string text(name);
    if (text == u"MD5") return kCalgMd5;
    if (text == u"SHA" || text == u"SHA1") return kCalgSha1;
    if (text == u"SHA256") return kCalgSha256;
    if (text == u"SHA384") return kCalgSha384;
    if (text == u"SHA512") return kCalgSha512;
    if (text == u"SSL3SHAMD5") return kCalgSsl3ShaMd5;
    return 0;
}

DWORD CardQueryKeySizes(PCARD_DATA pCardData, DWORD, DWORD, CARD_KEY_SIZES* pKeySizes) {
    return RunFrame("CardQueryKeySizes", [&]() -> DWORD {
        if (pCardData == nullptr || pKeySizes == nullptr) return kInvalidParameter;
        CardDataSession session(pCardData, "01");
        // The card has one key size, so minimum, default and maximum are equal and the increment
        // is zero: 2048 gives 2048, 2048, 2048 and 0. Key specification and flags do not influence
        // the answer.
        const auto bits = static_cast<DWORD>(session.GetKeySizeBits());
        pKeySizes->dwMinimumBitlen = bits;
        pKeySizes->dwDefaultBitlen = bits;
        pKeySizes->dwMaximumBitlen = bits;
        pKeySizes->dwIncrementalBitlen = 0;
        Log().Write(Terminal::Debug,
                    "Default bitlen: " + std::to_string(bits) + ", Maximum bitlen: " + std::to_string(bits) +
                        ", Minimum bitlen: " + std::to_string(bits) + ", Incremental bitlen: 0.");
        return kSuccess;
    });
}

DWORD CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD,
                           CONTAINER_INFO* pContainerInfo) {
    static const char* const kName = "CardGetContainerInfo";
    return RunFrame(kName, [&]() -> DWORD {
        if (pCardData == nullptr || pContainerInfo == nullptr) return kInvalidParameter;
        Log().Write(Terminal::Debug, "Version: " + std::to_string(pContainerInfo->dwVersion));
        Log().Write(Terminal::Debug, "Container Index: " + std::to_string(bContainerIndex));
        CardDataSession session(pCardData, "01");
        // Must precede ReadCertificate, which takes no index of its own.
        session.SelectContainer(bContainerIndex);
        const Terminal::Certificate certificate(session.ReadCertificate());
        ByteVector modulus = certificate.GetModulus();
        ByteVector exponent = certificate.GetPublicExponent();
        std::reverse(modulus.begin(), modulus.end());
        std::reverse(exponent.begin(), exponent.end());
        Log().Write(Terminal::Debug, "Modulus: " + Dump(modulus));
        Log().Write(Terminal::Debug, "Public exponent: " + Dump(exponent));
        // The blob has a four-byte field for the exponent. The check stands before the allocation,
        // so this return has no block to give back.
        if (exponent.size() > 4) return ReportError(kName, CardApiErrorKind::RsaExponentTooLong, 0);
        // Fetched again because the local copy is already reversed. The usual 01 00 01 becomes
        // 65537 and is put into blob order by PutDword.
        const DWORD publicExponent = BytesToInt(certificate.GetPublicExponent());

        const ALG_ID algId = GetKeyAlgId(certificate);
        // The 20 bytes are an 8-byte blob header and 12 bytes for magic, bit length and exponent;
        // a 2048-bit key therefore needs 20 + 256 = 276.
        const std::size_t size = 20 + modulus.size();
        BYTE* blob = ProviderAlloc(*pCardData, size);
        blob[0] = kPublicKeyBlob;
        blob[1] = kCurBlobVersion;
        blob[2] = 0;
        blob[3] = 0;
        PutDword(blob + 4, algId);
        PutDword(blob + 8, kRsa1Magic);
        // The field counts bits, so a modulus of 256 bytes is entered as 2048.
        PutDword(blob + 12, static_cast<DWORD>(8 * modulus.size()));
        PutDword(blob + 16, publicExponent);
        std::memcpy(blob + 20, modulus.data(), modulus.size());
        // Only the pair that fits the key's algorithm is filled, and whatever the caller had in
        // the other pair stays. An algorithm other than the signature one takes the key exchange
        // pair.
        if (algId == kCalgRsaSign) {
            pContainerInfo->cbSigPublicKey = static_cast<DWORD>(size);
            pContainerInfo->pbSigPublicKey = blob;
        } else {
            pContainerInfo->cbKeyExPublicKey = static_cast<DWORD>(size);
            pContainerInfo->pbKeyExPublicKey = blob;
        }
        Log().Write(Terminal::Debug, "pContainerInfo: " + Dump(reinterpret_cast<const BYTE*>(pContainerInfo),
                                                               sizeof(CONTAINER_INFO)));
        return kSuccess;
    });
}

DWORD CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, const WCHAR* wszProperty,
                               BYTE* pbData, DWORD cbData, DWORD* pdwDataLen, DWORD) {
    static const char* const kName = "CardGetContainerProperty";
    return RunFrame(kName, [&]() -> DWORD {
        // A buffer is required even to ask for the size; such a caller passes a cbData that is too
        // small and reads the length from pdwDataLen.
        if (pCardData == nullptr || wszProperty == nullptr || pbData == nullptr) return kInvalidParameter;
        const std::string property = Narrow(wszProperty);
        Log().Write(Terminal::Debug, "Requested property: " + property);
        Log().Write(Terminal::Debug, "Container index: " + std::to_string(bContainerIndex));
        DWORD written = 0;
        if (property == "Container Info") {
            written = sizeof(CONTAINER_INFO);
            // Set before the size check, so a caller with a short buffer learns how much is
            // needed. The pointer is optional.
            if (pdwDataLen != nullptr) *pdwDataLen = written;
            if (cbData < written) return ReportError(kName, CardApiErrorKind::InsufficientBuffer, written);
            // Goes through the provider's table, so whatever function is entered there answers.
            // The caller's buffer serves directly as the CONTAINER_INFO, and the called function
            // opens the session, which is why this branch has none.
            const DWORD result = pCardData->pfnCardGetContainerInfo(
                pCardData, bContainerIndex, 0, reinterpret_cast<CONTAINER_INFO*>(pbData));
            // The inner code is passed along only as a detail of the report; the caller sees an
            // internal error.
            if (result != kSuccess) return ReportError(kName, CardApiErrorKind::InternalError, result);
        } else if (property == "PIN Identifier") {
            written = sizeof(DWORD);
            if (pdwDataLen != nullptr) *pdwDataLen = written;
            if (cbData < written) return ReportError(kName, CardApiErrorKind::InsufficientBuffer, written);
            CardDataSession session(pCardData, "01");
            const DWORD pinId = session.GetContainerPinId(bContainerIndex);
            // Copied as bytes because the caller's buffer need not be aligned for a DWORD.
            std::memcpy(pbData, &pinId, sizeof(pinId));
        } else {
            return ReportError(kName, CardApiErrorKind::InvalidRequest, 0);
        }
        Log().Write(Terminal::Debug, "Data: " + Dump(pbData, written));
        return kSuccess;
    });
}

DWORD CardSignData(PCARD_DATA pCardData, CARD_SIGNING_INFO* pInfo) {
    static const char* const kName = "CardSignData";
    return RunFrame(kName, [&]() -> DWORD {
        if (pCardData == nullptr || pInfo == nullptr) return kInvalidParameter;
        if (pInfo->pbData == nullptr) return ReportError(kName, CardApiErrorKind::EmptyData, 0);
        if (pInfo->dwVersion != 1 && pInfo->dwVersion != 2)
            return ReportError(kName, CardApiErrorKind::InvalidVersion, pInfo->dwVersion);
        if (pInfo->dwKeySpec != kAtSignature && pInfo->dwKeySpec != kAtKeyExchange)
            return ReportError(kName, CardApiErrorKind::InvalidKeySpec, pInfo->dwKeySpec);
        if (pInfo->aiHashAlg == 0xFFFFFFFF)
            return ReportError(kName, CardApiErrorKind::InvalidAlgId, pInfo->aiHashAlg);
        // Answered without opening a session: 2048 bits are 256 bytes. The checks above still
        // apply, so even a size query needs data, a known version and a valid key specification.
        if ((pInfo->dwSigningFlags & kCardBufferSizeOnly) != 0) {
            Log().Write(Terminal::Debug,
                        "Function called with CARD_BUFFER_SIZE_ONLY, returning default 2048 RSA block size.");
            pInfo->cbSignedData = 256;
            return kSuccess;
        }
        CardDataSession session(pCardData, "01");
        session.SelectContainer(pInfo->bContainerIndex);
        if ((pInfo->dwSigningFlags & kCardPaddingInfoPresent) != 0) {
            if (pInfo->dwPaddingType != kCardPaddingPkcs1)
                return ReportError(kName, CardApiErrorKind::InvalidPadding, pInfo->dwPaddingType);
            Log().Write(Terminal::Debug, "Padding: CARD_PADDING_PKCS1");
            // Without padding information there is no hash name to take; the record's own aiHashAlg stands.
            const auto* padding = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pInfo->pPaddingInfo);
            // A hash name takes precedence over aiHashAlg and replaces it in the caller's record.
            // A null name leaves the field as it was.
            if (padding != nullptr && padding->pszAlgId != nullptr)
                pInfo->aiHashAlg = AlgIdFromHashName(padding->pszAlgId);
        }
        ByteVector toSign;
        // The prefix is left out when the caller asks for that or when no algorithm is known, and
        // the data is then signed exactly as given.
        if ((pInfo->dwSigningFlags & kCryptNoHashOid) == 0 && pInfo->aiHashAlg != 0) {
            toSign = DigestInfoPrefixForAlgId(pInfo->aiHashAlg);
            if (pInfo->aiHashAlg == kCalgSsl3ShaMd5) toSign.clear();
        } else {
            Log().Write(Terminal::Debug, "dwSigningFlags: CRYPT_NOHASHOID");
        }
        // The hash is a byte string and not a big number, so it is not reversed. With SHA-256 the
        // card receives 19 + 32 = 51 bytes.
        toSign.insert(toSign.end(), pInfo->pbData, pInfo->pbData + pInfo->cbData);
        Log().Write(Terminal::Debug, "Clear text: " + Dump(toSign));

        ByteVector signature = session.Sign(toSign);
        // The signature is a big number, so it changes to CryptoAPI's order before it is copied
        // out.
        std::reverse(signature.begin(), signature.end());
        BYTE* buffer = ProviderAlloc(*pCardData, signature.size());
        std::memcpy(buffer, signature.data(), signature.size());
        pInfo->pbSignedData = buffer;
        pInfo->cbSignedData = static_cast<DWORD>(signature.size());
        Log().Write(Terminal::Debug, "Cipher text: " + Dump(signature));
        return kSuccess;
    });
}

DWORD CardRSADecrypt(PCARD_DATA pCardData, CARD_RSA_DECRYPT_INFO* pInfo) {
    static const char* const kName = "CardRSADecrypt";
    return RunFrame(kName, [&]() -> DWORD {
        if (pCardData == nullptr || pInfo == nullptr) return kInvalidParameter;
        if (pInfo->pbData == nullptr) return ReportError(kName, CardApiErrorKind::EmptyData, 0);
        if (pInfo->dwVersion != 1 && pInfo->dwVersion != 2)
            return ReportError(kName, CardApiErrorKind::InvalidVersion, pInfo->dwVersion);
        CardDataSession session(pCardData, "01");
        session.SelectContainer(pInfo->bContainerIndex);
        // Works on a copy, so the reversal does not disturb the caller's input.
        ByteVector cipher(pInfo->pbData, pInfo->pbData + pInfo->cbData);
        std::reverse(cipher.begin(), cipher.end());
        Log().Write(Terminal::Debug, "Cipher text: " + Dump(cipher));

        ByteVector clear = session.Decrypt(cipher);
        // The card's result is turned back to least significant byte first, the order in which the
        // provider expects deciphered data.
        std::reverse(clear.begin(), clear.end());
        BYTE* buffer = ProviderAlloc(*pCardData, clear.size());
        std::memcpy(buffer, clear.data(), clear.size());
        // Wipes the local clear text once the provider has its copy. The vector keeps its size,
        // which is still read below. Unlike the cipher text, the clear text is not logged.
        std::fill(clear.begin(), clear.end(), BYTE{0});
        // The field that carried the cipher text now points to the new block. The input buffer is
        // not freed here and stays with the caller.
        pInfo->pbData = buffer;
        pInfo->cbData = static_cast<DWORD>(buffer == nullptr ? 0 : clear.size());
        return kSuccess;
    });
}

}  // namespace Orv::Middleware::Mindel
