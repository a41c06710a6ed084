// Message digests: data is appended to a hash object and its digest is computed over everything appended so
// far. Each algorithm also knows its name, its digest length and the DigestInfo prefix that precedes the
// digest in a PKCS #1 v1.5 signature block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "terminal/ByteVector.h"
#include "terminal/OpenSslAlgorithms.h"

namespace Orv::Middleware::Terminal {

class Hash {
public:
    // Virtual so that an owner holding the base type destroys the whole object.
    virtual ~Hash() = default;

    // Appends to the input; a digest set with SetDigest is dropped.
    void AppendData(const ByteVector& data);
    void AppendData(const std::uint8_t* data, std::size_t count);

    // Unless a digest was set from outside, computes the digest over the whole input (on every call). An
    // OpenSSL failure throws the plain character string "Unable to initialize and calculate <name> hash.".
    ByteVector GetDigest();
    // The same into `output`: the first GetLength() bytes are written; a shorter vector is first grown to the
    // digest length.
    void GetDigest(ByteVector& output);

    // Takes a digest computed elsewhere; it must have the digest length, else TerminalException (-4).
    void SetDigest(const ByteVector& digest);

    std::int32_t GetLength() const noexcept { return length_; }
    std::string GetName() const { return name_; }
    // The DER bytes that precede the digest in a PKCS #1 v1.5 DigestInfo.
    ByteVector GetDigestInfo() const;

protected:
    Hash(const char* name, const char* prefix, std::int32_t length, OpenSsl::DigestId algorithm,
         const char* failureText);
    Hash(const Hash& other);
    Hash& operator=(const Hash& other);
    Hash(Hash&&) noexcept = default;
    Hash& operator=(Hash&&) noexcept = default;

    // Computes the digest of the input into the digest buffer.
    virtual void Calculate();

private:
    static constexpr std::size_t InlineInput = 512;

    void StartStreaming();

    // Short input waits in an inline buffer and is digested in one call; longer input is absorbed into a
    // running context as it is appended, and a digest finalises a copy of it. Either way the digest covers
    // everything appended so far, without holding a copy of long input.
    const EVP_MD* md_;
    std::array<std::uint8_t, InlineInput> pending_;
    std::size_t pendingSize_ = 0;
    OpenSsl::MdCtxPtr context_;
    bool failed_ = false;
    std::array<std::uint8_t, 64> digest_{};
    std::int32_t length_;
    const char* name_;
    const char* prefix_;
    const char* failureText_;
    bool preset_ = false;
};

class SHA1 final : public Hash {
public:
    SHA1();
};

class SHA256 final : public Hash {
public:
    SHA256();
};

class MD5 final : public Hash {
public:
    MD5();
};

class SHA384 final : public Hash {
public:
    SHA384();
};

class SHA512 final : public Hash {
public:
    SHA512();
};

}  // namespace Orv::Middleware::Terminal
