// The PIN kept after a log-in, encrypted under a key that exists only in this process's memory.
#pragma once

#include <cstddef>
#include <string>

#include "terminal/ByteVector.h"
#include "terminal/NoDumpMemory.h"

namespace Orv::Middleware::Pkcs11 {

// A text whose characters are wiped when it goes away; holds a PIN for the moment it is needed.
class SecretText {
public:
    SecretText() = default;
    SecretText(const char* data, std::size_t size) : text_(data, size) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    const std::string& Get() const { return text_; }
    bool IsEmpty() const { return text_.empty(); }

private:
    std::string text_;
};

class PinCache {
public:
    PinCache() = default;
    PinCache(const PinCache&) = delete;
    PinCache& operator=(const PinCache&) = delete;
    ~PinCache() { Clear(); }

    // Overwrites the ciphertext held so far with 0xFE, then keeps the PIN encrypted (AES-256-CBC, PKCS#7
    // padding) unless it is empty.
    void Set(const std::string& pin);
    void Clear() { Set(std::string()); }
    // The PIN in the clear; empty when none is kept.
    SecretText Get() const;
    bool IsEmpty() const { return ciphertext_.empty(); }
    // For tests: the bytes that are kept, and where the process's key is.
    const Terminal::NoDumpBytes& Ciphertext() const { return ciphertext_; }
    static const void* KeyLocation();

private:
    // Kept in memory left out of core dumps.
    Terminal::NoDumpBytes ciphertext_;
};

}  // namespace Orv::Middleware::Pkcs11
