// The digest family over OpenSSL's EVP digests (fetched once per process).
#include "terminal/Hash.h"

#include <algorithm>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {
namespace {

// Takes both letter cases because the DigestInfo prefixes below are written in both.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Hash::Hash(const char* name, const char* prefix, std::int32_t length, OpenSsl::DigestId algorithm,
           const char* failureText)
    : md_(OpenSsl::GetDigest(algorithm)),
      length_(length),
      name_(name),
      prefix_(prefix),
      failureText_(failureText) {}

// The context is duplicated rather than shared, so the original and the copy can each go on
// absorbing different data. A failed duplication does not throw here; it sets failed_, and
// Calculate reports it.
Hash::Hash(const Hash& other)
    : md_(other.md_),
      pendingSize_(other.pendingSize_),
      failed_(other.failed_),
      digest_(other.digest_),
      length_(other.length_),
      name_(other.name_),
      prefix_(other.prefix_),
      failureText_(other.failureText_),
      preset_(other.preset_) {
    // Only the first pendingSize_ bytes of the buffer have ever been written; the rest is
    // uninitialised and must not be read.
    std::copy_n(other.pending_.begin(), pendingSize_, pending_.begin());
    if (other.context_ != nullptr && !failed_) {
        context_.reset(EVP_MD_CTX_new());
        failed_ = context_ == nullptr || EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()) != 1;
    }
}

Hash& Hash::operator=(const Hash& other) {
    if (this != &other) {
        // The copy constructor does the work with the context, and the move that follows cannot
        // throw, so this object changes only once the copy is complete.
        Hash copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Hash::AppendData(const ByteVector& data) { AppendData(data.data(), data.size()); }

void Hash::AppendData(const std::uint8_t* data, std::size_t count) {
    // This comes before the early return, so even an empty append drops a digest set from outside.
    preset_ = false;
    if (count == 0 || failed_) return;
    // pendingSize_ never exceeds InlineInput, so the subtraction cannot wrap. With 500 bytes
    // waiting, 12 more still fit, while 13 start the running context.
    if (context_ == nullptr && count <= InlineInput - pendingSize_) {
        std::copy(data, data + count, pending_.begin() + static_cast<std::ptrdiff_t>(pendingSize_));
        pendingSize_ += count;
        return;
    }
    if (context_ == nullptr) StartStreaming();
    failed_ = failed_ || EVP_DigestUpdate(context_.get(), data, count) != 1;
}

// A failure is reported where the digest is asked for, as every digest failure is.
void Hash::StartStreaming() {
    context_.reset(EVP_MD_CTX_new());
    // The waiting bytes go into the context before the caller's new data, which keeps the input in
    // order. The chain stops at the first failure, so no later call gets a null context or digest.
    failed_ = md_ == nullptr || context_ == nullptr ||
              EVP_DigestInit_ex2(context_.get(), md_, nullptr) != 1 ||
              (pendingSize_ != 0 && EVP_DigestUpdate(context_.get(), pending_.data(), pendingSize_) != 1);
    pendingSize_ = 0;
}

ByteVector Hash::GetDigest() {
    if (!preset_) Calculate();
    return ByteVector(digest_.begin(), digest_.begin() + length_);
}

void Hash::GetDigest(ByteVector& output) {
    if (!preset_) Calculate();
    // A longer vector keeps its size, and its bytes past the digest stay as they were.
    if (output.size() < static_cast<std::size_t>(length_)) output.resize(static_cast<std::size_t>(length_));
    std::copy(digest_.begin(), digest_.begin() + length_, output.begin());
}

void Hash::SetDigest(const ByteVector& digest) {
    if (digest.size() != static_cast<std::size_t>(length_)) {
        throw TerminalException(TerminalError::InvalidArgument,
                                "Invalid digest size. Size must be " + std::to_string(length_));
    }
    // Only the digest buffer changes. Input appended earlier is kept, so the next AppendData makes
    // the digest cover all of that input again.
    std::copy(digest.begin(), digest.end(), digest_.begin());
    preset_ = true;
}

ByteVector Hash::GetDigestInfo() const {
    ByteVector bytes;
    // Each pair of characters makes one byte: "30" gives 3 << 4 | 0, which is 0x30.
    for (const char* p = prefix_; p[0] != '\0' && p[1] != '\0'; p += 2) {
        bytes.push_back(static_cast<std::uint8_t>(HexValue(p[0]) << 4 | HexValue(p[1])));
    }
    return bytes;
}

void Hash::Calculate() {
    // What is thrown is a const char*, so a handler for std::exception does not catch it.
    if (failed_ || md_ == nullptr) throw failureText_;
    unsigned int written = 0;
    bool ok;
    if (context_ == nullptr) {
        ok = EVP_Digest(pending_.data(), pendingSize_, digest_.data(), &written, md_, nullptr) == 1;
    } else {
        // A finalised context takes no more input, so the copy is used up and context_ stays open
        // for later appends.
        OpenSsl::MdCtxPtr final(EVP_MD_CTX_new());
        ok = final != nullptr && EVP_MD_CTX_copy_ex(final.get(), context_.get()) == 1 &&
             EVP_DigestFinal_ex(final.get(), digest_.data(), &written) == 1;
    }
    // The length check catches a subclass whose stated length does not match its algorithm;
    // GetDigest relies on that length when it copies.
    if (!ok || written != static_cast<unsigned int>(length_)) throw failureText_;
}

// The prefix ends with the digest length, 0x14 for 20 bytes, so prefix, length and algorithm must
// agree in each of these constructors.
SHA1::SHA1()
    : Hash("SHA1", "3021300906052B0E03021A05000414", 20, OpenSsl::DigestId::Sha1,
           "Unable to initialize and calculate SHA1 hash.") {}

SHA256::SHA256()
    : Hash("SHA256", "3031300D060960864801650304020105000420", 32, OpenSsl::DigestId::Sha256,
           "Unable to initialize and calculate SHA256 hash.") {}

MD5::MD5()
    : Hash("MD5", "3020300C06082A864886F70D020505000410", 16, OpenSsl::DigestId::Md5,
           "Unable to initialize and calculate MD5 hash.") {}

SHA384::SHA384()
    : Hash("SHA384", "3041300d060960864801650304020205000430", 48, OpenSsl::DigestId::Sha384,
           "Unable to initialize and calculate SHA384 hash.") {}

SHA512::SHA512()
    : Hash("SHA512", "3051300d060960864801650304020305000440", 64, OpenSsl::DigestId::Sha512,
           "Unable to initialize and calculate SHA512 hash.") {}

}  // namespace Orv::Middleware::Terminal
