// The PIN-cache key is drawn from OpenSSL's random generator on first use and never leaves memory: nothing in
// a file, the code or a log can reveal a cached PIN.
#include "pkcs11/PinCache.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "terminal/Aes.h"
#include "terminal/OpenSslAlgorithms.h"
#include "terminal/TerminalException.h"
#include "terminal/card/SensitiveData.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::Aes;
using Terminal::ByteVector;

namespace {

constexpr std::size_t KeySize = 32;

const ByteVector& PinCacheKey() {
    static Terminal::OpenSsl::SecretBytes key;
    static std::once_flag once;
    std::call_once(once, [] {
        ByteVector bytes(KeySize);
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            throw Terminal::TerminalException(Terminal::TerminalError::InternalError,
                                              "Unable to create the PIN cache key.");
        key = Terminal::OpenSsl::SecretBytes(std::move(bytes));
    });
    return key.Get();
}

Aes PinCipher() {
    Aes aes(PinCacheKey(), 256, Aes::ModeCbc);
    aes.SetIv(ByteVector(Aes::IvSize, 0));
    return aes;
}

}  // namespace

SecretText::~SecretText() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
}

void PinCache::Set(const std::string& pin) {
    std::fill(ciphertext_.begin(), ciphertext_.end(), 0xFE);
    ciphertext_.clear();
    if (pin.empty()) return;
    const std::size_t padding = Aes::BlockSize - pin.size() % Aes::BlockSize;
    ByteVector buffer(pin.begin(), pin.end());
    buffer.insert(buffer.end(), padding, static_cast<std::uint8_t>(padding));
    try {
        PinCipher().Encrypt(buffer);
    } catch (...) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
        throw;
    }
    ciphertext_ = std::move(buffer);
}

SecretText PinCache::Get() const {
    if (ciphertext_.empty()) return SecretText();
    Terminal::WipedBytes buffer(ciphertext_);
    PinCipher().Decrypt(buffer.Get());
    std::size_t length = buffer.Get().size();
    const std::uint8_t padding = buffer.Get().back();
    if (padding >= 1 && padding <= Aes::BlockSize && padding <= length) length -= padding;
    return SecretText(reinterpret_cast<const char*>(buffer.Get().data()), length);
}

}  // namespace Orv::Middleware::Pkcs11
