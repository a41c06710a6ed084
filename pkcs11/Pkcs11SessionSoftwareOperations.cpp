// Digests, verification and encryption with the certificate's public key, and random numbers: all in
// software, nothing is sent to the card.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "pkcs11/Pkcs11Session.h"
#include "terminal/Certificate.h"
#include "terminal/Encoding.h"
#include "terminal/Hash.h"
#include "terminal/card/Card.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::ByteVector;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Hashes, verifies, encrypts and produces random bytes. Digests take their input in one call or
// collect it in the operation until the final call; verification and encryption take the RSA key
// from the certificate object whose CKA_ID equals the key's id. An init call has to come first,
// and Finish keeps a digest or an encryption open after a length query or a short buffer, while a
// verification ends with its single call. The two random number calls use no session state and do
// not ask for the card.
template <typename HashClass>
CK_RV ComputeDigest(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
    HashClass hash;
    const CK_ULONG length = static_cast<CK_ULONG>(hash.GetLength());
    // Null is refused even for a length of 0, which is why DigestFinal passes a pointer to a dummy
    // byte when nothing was collected.
    if (data == nullptr) return CKR_ARGUMENTS_BAD;
    // The hash is computed only when it can be delivered. For SHA-256, a 20-byte buffer gets
    // CKR_BUFFER_TOO_SMALL and the length 32 without any hashing, and so the input must be
    // available again for the next call.
    if (output != nullptr && *outputLength >= length) {
        hash.AppendData(data, dataLength);
        const ByteVector digest = hash.GetDigest();
        *outputLength = length;
        std::memcpy(output, digest.data(), length);
        return CKR_OK;
    }
    *outputLength = length;
    return output != nullptr ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// The gate for DigestInit. It must accept the same mechanisms that RunDigest can tell apart.
bool IsDigestMechanism(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_MD5 || mechanism == CKM_SHA_1 || mechanism == CKM_SHA256 ||
           mechanism == CKM_SHA384 || mechanism == CKM_SHA512;
}

CK_RV RunDigest(CK_MECHANISM_TYPE mechanism, const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE_PTR output,
                CK_ULONG_PTR outputLength) {
    switch (mechanism) {
        case CKM_MD5:
            return ComputeDigest<Terminal::MD5>(data, dataLength, output, outputLength);
        case CKM_SHA_1:
            return ComputeDigest<Terminal::SHA1>(data, dataLength, output, outputLength);
        case CKM_SHA384:
            return ComputeDigest<Terminal::SHA384>(data, dataLength, output, outputLength);
        case CKM_SHA512:
            return ComputeDigest<Terminal::SHA512>(data, dataLength, output, outputLength);
        // Stands for CKM_SHA256, the one accepted mechanism without its own case. A mechanism
        // added to IsDigestMechanism but not here would silently be hashed as SHA-256.
        default:
            return ComputeDigest<Terminal::SHA256>(data, dataLength, output, outputLength);
    }
}

}  // namespace

// A log-in is required although a digest involves no key; the null passed to Start says that there
// is none.
CK_RV Pkcs11Session::DigestInit(CK_MECHANISM_PTR mechanism) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    if (!IsDigestMechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
    digest_.Start(*mechanism, nullptr);
    return CKR_OK;
}

// Refused once DigestUpdate has collected a part, because the single call hashes only its own data
// and would ignore what was collected. A refusal ends the digest.
CK_RV Pkcs11Session::Digest(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR digest,
                            CK_ULONG_PTR digestLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return digest_.EndWith(rv);
    if (data == nullptr || digestLength == nullptr) return digest_.EndWith(CKR_ARGUMENTS_BAD);
    if (digest_.state == Pkcs11Operation::None) return digest_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    if (digest_.state == Pkcs11Operation::Collecting) return digest_.EndWith(CKR_OPERATION_ACTIVE);
    if (!IsLoggedIn()) return digest_.EndWith(CKR_USER_NOT_LOGGED_IN);
    return Finish(digest_, digest, RunDigest(digest_.mechanism, data, dataLength, digest, digestLength));
}

// Errors are returned without ending the digest, unlike in Digest and DigestFinal, so the caller
// can repeat a part that was refused.
CK_RV Pkcs11Session::DigestUpdate(CK_BYTE_PTR part, CK_ULONG partLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (part == nullptr || partLength == 0) return CKR_ARGUMENTS_BAD;
    if (digest_.state == Pkcs11Operation::None) return CKR_OPERATION_NOT_INITIALIZED;
    if (!IsLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    // Parts are only appended; hashing waits for DigestFinal. Memory use therefore grows with the
    // whole message.
    digest_.data.insert(digest_.data.end(), part, part + partLength);
    digest_.state = Pkcs11Operation::Collecting;
    return CKR_OK;
}

CK_RV Pkcs11Session::DigestFinal(CK_BYTE_PTR digest, CK_ULONG_PTR digestLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return digest_.EndWith(rv);
    if (digestLength == nullptr) return digest_.EndWith(CKR_ARGUMENTS_BAD);
    if (digest_.state == Pkcs11Operation::None) return digest_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    // A final call without any part is refused and ends the digest. The digest of an empty message
    // is available through Digest, with a valid pointer and length 0.
    if (digest_.state == Pkcs11Operation::Initialised) return digest_.EndWith(CKR_OPERATION_ACTIVE);
    if (!IsLoggedIn()) return digest_.EndWith(CKR_USER_NOT_LOGGED_IN);
    // The collected data may be empty only in theory (each part has at least one byte); a valid pointer is
    // needed.
    static const CK_BYTE empty = 0;
    const CK_BYTE* data = digest_.data.empty() ? &empty : digest_.data.data();
    // The collected data outlives a length query or a short buffer, so the following call can hash
    // it and deliver the digest.
    return Finish(digest_, digest,
                  RunDigest(digest_.mechanism, data, digest_.data.size(), digest, digestLength));
}

// Finds the certificate by class and id among the session's objects and takes its public key. The
// caller owns the returned key and must free it; both callers do so through PkeyPtr. Null covers a
// missing key object, an id that is not hexadecimal and a certificate that is not found or has no
// value.
EVP_PKEY* Pkcs11Session::LoadRsaPublicKey(const std::shared_ptr<Pkcs11Object>& key) const {
    if (!key) return nullptr;
    ByteVector id;
    // The id is hexadecimal text while CKA_ID is compared as bytes, so it is converted first. A
    // failed conversion means that no certificate can be found, not that the call fails with an
    // exception.
    try {
        id = Terminal::StringToBytes(key->GetId(), Terminal::Encoding::Hex);
    } catch (...) {
        return nullptr;
    }
    // A template carries the class as the raw bytes of a CK_ULONG, in the machine's own size and
    // byte order, so the variable's memory is copied as it is.
    const CK_ULONG certificateClass = CKO_CERTIFICATE;
    const auto* classBytes = reinterpret_cast<const std::uint8_t*>(&certificateClass);
    const Pkcs11Template search = {
        {CKA_CLASS, ByteVector(classBytes, classBytes + sizeof(certificateClass)), sizeof(certificateClass)},
        {CKA_ID, id, id.size()}};
    // The first matching certificate decides: if it has no value, later ones are not tried.
    // Visibility before log-in plays no part here.
    for (const auto& object : objects_) {
        if (!object->MatchesTemplate(search)) continue;
        const Pkcs11Attribute* value = object->FindAttribute(CKA_VALUE);
        if (value == nullptr) return nullptr;
        const Terminal::Certificate certificate(value->value);
        // X509_get_pubkey hands out its own reference, so the key stays valid when the local
        // certificate is destroyed on return.
        return X509_get_pubkey(const_cast<X509*>(certificate.GetX509()));
    }
    return nullptr;
}

// Recovers the content under the signature's padding and compares it with the data. Nothing is
// hashed here, so the data must be the very bytes that were given to Sign: whoever signed a
// 51-byte DigestInfo with a SHA-256 digest must pass those 51 bytes, not the 32-byte digest or the
// message.
CK_RV Pkcs11Session::VerifyWithPublicKey(const CK_BYTE* data, CK_ULONG dataLength, const CK_BYTE* signature,
                                         CK_ULONG signatureLength,
                                         const std::shared_ptr<Pkcs11Object>& key) const {
    if (signatureLength == 0) return CKR_SIGNATURE_LEN_RANGE;
    PkeyPtr publicKey(LoadRsaPublicKey(key), EVP_PKEY_free);
    if (!publicKey) return CKR_GENERAL_ERROR;
    PkeyCtxPtr context(EVP_PKEY_CTX_new(publicKey.get(), nullptr), EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
        return CKR_GENERAL_ERROR;
    ByteVector content(static_cast<std::size_t>(EVP_PKEY_get_size(publicKey.get())));
    // Goes in as the buffer's size and comes back as the length of the recovered content, which is
    // shorter because the padding is removed.
    std::size_t contentLength = content.size();
    // A failed recovery and a content of another length share one answer. With 51 bytes recovered
    // and 32 given, the result is CKR_SIGNATURE_LEN_RANGE; CKR_SIGNATURE_INVALID is left for equal
    // lengths with different bytes. The length test also keeps the memcmp below within the
    // recovered content.
    if (EVP_PKEY_verify_recover(context.get(), content.data(), &contentLength, signature, signatureLength) <=
            0 ||
        contentLength != dataLength)
        return CKR_SIGNATURE_LEN_RANGE;
    return std::memcmp(content.data(), data, dataLength) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Encrypts at the first call, even for a length query, and keeps the ciphertext in the operation.
// PKCS#1 v1.5 encryption padding is random, so encrypting again would give different bytes; later
// calls hand out the stored ones.
CK_RV Pkcs11Session::EncryptWithPublicKey(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE_PTR output,
                                          CK_ULONG_PTR outputLength, const std::shared_ptr<Pkcs11Object>& key,
                                          Pkcs11Operation& operation) const {
    if (dataLength == 0) return CKR_DATA_LEN_RANGE;
    if (operation.result.empty()) {
        PkeyPtr publicKey(LoadRsaPublicKey(key), EVP_PKEY_free);
        if (!publicKey) return CKR_GENERAL_ERROR;
        const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(publicKey.get()));
        // The padding needs 11 bytes: with a 2048-bit key, 256 - 11 leaves room for 245 bytes of
        // data.
        if (dataLength > size - 11) return CKR_DATA_LEN_RANGE;
        PkeyCtxPtr context(EVP_PKEY_CTX_new(publicKey.get(), nullptr), EVP_PKEY_CTX_free);
        if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
            return CKR_GENERAL_ERROR;
        ByteVector ciphertext(size);
        std::size_t length = ciphertext.size();
        if (EVP_PKEY_encrypt(context.get(), ciphertext.data(), &length, data, dataLength) <= 0)
            return CKR_DATA_LEN_RANGE;
        ciphertext.resize(length);
        // Stored before the output is looked at, so a short buffer does not lose the ciphertext.
        operation.result = std::move(ciphertext);
    }
    if (output == nullptr) {
        *outputLength = operation.result.size();
        return CKR_OK;
    }
    // The needed size is reported with the error, and Finish leaves the operation open for a call
    // with a larger buffer.
    if (*outputLength < operation.result.size()) {
        *outputLength = operation.result.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    *outputLength = operation.result.size();
    std::memcpy(output, operation.result.data(), operation.result.size());
    return CKR_OK;
}

// No log-in is asked for, unlike in EncryptInit, although both work with the public key alone.
CK_RV Pkcs11Session::VerifyInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (key == 0) return CKR_KEY_HANDLE_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    const auto object = GetObject(key);
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    if (!object->IsTrue(CKA_VERIFY)) return CKR_KEY_TYPE_INCONSISTENT;
    verify_.Start(*mechanism, object);
    return CKR_OK;
}

CK_RV Pkcs11Session::Verify(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                            CK_ULONG signatureLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return verify_.EndWith(rv);
    if (verify_.state == Pkcs11Operation::None) return verify_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    if (verify_.state == Pkcs11Operation::Collecting) return verify_.EndWith(CKR_OPERATION_ACTIVE);
    if (data == nullptr || signature == nullptr) return verify_.EndWith(CKR_ARGUMENTS_BAD);
    if (verify_.mechanism != CKM_RSA_PKCS) return verify_.EndWith(CKR_MECHANISM_INVALID);
    // The copied pointer keeps the key object alive after the operation has ended.
    const auto key = verify_.key;
    // Ended before the check, so a good signature, a bad one and a failure alike need a new
    // VerifyInit. There is no output buffer and so no length query to stay open for.
    verify_.End();
    return VerifyWithPublicKey(data, dataLength, signature, signatureLength, key);
}

// A bad argument leaves the verification open, whereas a mechanism without a multi-part form ends
// it.
CK_RV Pkcs11Session::VerifyUpdate(CK_BYTE_PTR part, CK_ULONG partLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (part == nullptr) return CKR_ARGUMENTS_BAD;
    if (verify_.state == Pkcs11Operation::None) return CKR_OPERATION_NOT_INITIALIZED;
    if (partLength == 0) return CKR_ARGUMENTS_BAD;
    // RSA mechanisms have no multi-part form: refused at once rather than at the final call.
    if (!HasMultiPartForm(verify_.mechanism)) return verify_.EndWith(CKR_FUNCTION_NOT_SUPPORTED);
    verify_.data.insert(verify_.data.end(), part, part + partLength);
    verify_.state = Pkcs11Operation::Collecting;
    return CKR_OK;
}

// Every path ends the verification without comparing anything; the tests only choose the answer.
CK_RV Pkcs11Session::VerifyFinal(CK_BYTE_PTR, CK_ULONG signatureLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return verify_.EndWith(rv);
    if (signatureLength == 0) return verify_.EndWith(CKR_ARGUMENTS_BAD);
    if (verify_.state == Pkcs11Operation::None) return verify_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    if (verify_.state == Pkcs11Operation::Initialised) return verify_.EndWith(CKR_OPERATION_ACTIVE);
    return verify_.EndWith(CKR_MECHANISM_INVALID);
}

CK_RV Pkcs11Session::EncryptInit(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (key == 0) return CKR_KEY_HANDLE_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    if (!IsLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    // A second init is refused while an encryption is open, which includes the time after a length
    // query. That protects a ciphertext which has not been fetched yet.
    if (encrypt_.state == Pkcs11Operation::Initialised) return CKR_OPERATION_ACTIVE;
    const auto object = GetObject(key);
    if (!object) return CKR_KEY_HANDLE_INVALID;
    if (!object->IsTrue(CKA_ENCRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    encrypt_.Start(*mechanism, object);
    return CKR_OK;
}

// The log-in is checked by EncryptInit and not again here, so a log-out in between does not stop
// the encryption.
CK_RV Pkcs11Session::Encrypt(CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR encrypted,
                             CK_ULONG_PTR encryptedLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return encrypt_.EndWith(rv);
    if (encrypt_.state == Pkcs11Operation::None) return encrypt_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    if (data == nullptr || encryptedLength == nullptr) return encrypt_.EndWith(CKR_ARGUMENTS_BAD);
    if (encrypt_.mechanism != CKM_RSA_PKCS) return encrypt_.EndWith(CKR_MECHANISM_INVALID);
    const auto key = encrypt_.key;
    return Finish(encrypt_, encrypted,
                  EncryptWithPublicKey(data, dataLength, encrypted, encryptedLength, key, encrypt_));
}

// Ends the encryption on every path, as data is taken in one piece only, through Encrypt.
CK_RV Pkcs11Session::EncryptUpdate(CK_BYTE_PTR part, CK_ULONG partLength, CK_BYTE_PTR,
                                   CK_ULONG_PTR encryptedPartLength) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return encrypt_.EndWith(rv);
    if (encrypt_.state == Pkcs11Operation::None) return encrypt_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    if (part == nullptr || encryptedPartLength == nullptr || partLength == 0)
        return encrypt_.EndWith(CKR_ARGUMENTS_BAD);
    return encrypt_.EndWith(CKR_MECHANISM_INVALID);
}

// Nothing can have been collected, so an open encryption is answered with CKR_OPERATION_ACTIVE and
// ended.
CK_RV Pkcs11Session::EncryptFinal(CK_BYTE_PTR, CK_ULONG_PTR) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return encrypt_.EndWith(rv);
    if (encrypt_.state == Pkcs11Operation::None) return encrypt_.EndWith(CKR_OPERATION_NOT_INITIALIZED);
    return encrypt_.EndWith(CKR_OPERATION_ACTIVE);
}

// The seed is credited with no entropy, so a poor one does not make the generator count itself
// better seeded. RAND_add takes an int length, hence the limit: of a longer seed only the first
// 2^30 bytes are used. An empty seed is accepted and changes nothing.
CK_RV Pkcs11Session::SeedRandom(CK_BYTE_PTR seed, CK_ULONG seedLength) {
    if (seed == nullptr) return CKR_ARGUMENTS_BAD;
    // Mixed in as additional input; the generator keeps its own entropy.
    if (seedLength > 0) RAND_add(seed, static_cast<int>(std::min<CK_ULONG>(seedLength, 1u << 30)), 0.0);
    return CKR_OK;
}

// Fills the buffer in pieces, because RAND_bytes takes an int count. For 2,500,000 bytes the
// pieces are 1,048,576, 1,048,576 and 402,848; a length of 0 succeeds without asking the
// generator.
CK_RV Pkcs11Session::GenerateRandom(CK_BYTE_PTR data, CK_ULONG length) {
    if (data == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG done = 0;
    while (done < length) {
        const int chunk = static_cast<int>(std::min<CK_ULONG>(length - done, 1u << 20));
        // Pieces already written stay in the buffer after a failure, so the caller must not use
        // its content unless the call returned CKR_OK.
        if (RAND_bytes(data + done, chunk) != 1) return CKR_FUNCTION_FAILED;
        done += static_cast<CK_ULONG>(chunk);
    }
    return CKR_OK;
}

}  // namespace Orv::Middleware::Pkcs11
