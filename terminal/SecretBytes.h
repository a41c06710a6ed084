// The one buffer type for secrets (PIN values, keys, key material and its intermediate values): its bytes are
// wiped before the memory is given up. Also the wiping of plain buffers and texts that held a secret.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

inline void WipeBytes(ByteVector& bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

inline void WipeText(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// A byte buffer wiped when it goes out of scope or is replaced; spare capacity is wiped too, since a buffer
// that shrank keeps its old bytes there. Moves hand the bytes over without a copy.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(ByteVector bytes) noexcept : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            WipeAll();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecretBytes() { WipeAll(); }

    ByteVector& Get() noexcept { return bytes_; }
    const ByteVector& Get() const noexcept { return bytes_; }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    void WipeAll() noexcept {
        // The whole allocation: bytes past the size are plain storage of the same block.
        if (bytes_.capacity() != 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }

    ByteVector bytes_;
};

}  // namespace Orv::Middleware::Terminal
