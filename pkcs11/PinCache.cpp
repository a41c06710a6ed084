// The PIN-cache key is drawn from OpenSSL's random generator on first use and never leaves memory: nothing in
// a file, the code or a log can reveal a cached PIN.
#include "pkcs11/PinCache.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "terminal/Aes.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::Aes;
using Terminal::ByteVector;

namespace {

constexpr std::size_t KeySize = 32;

// Lives as long as the process, in memory left out of core dumps (freed pages are wiped).
Terminal::NoDumpBytes& KeyStorage() {
    static Terminal::NoDumpBytes key(KeySize);
    return key;
}

const Terminal::NoDumpBytes& PinCacheKey() {
    static std::once_flag once;
    std::call_once(once, [] {
        Terminal::NoDumpBytes& key = KeyStorage();
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
            throw Terminal::TerminalException(Terminal::TerminalError::InternalError,
                                              "Unable to create the PIN cache key.");
    });
    return KeyStorage();
}

Aes PinCipher() {
    const Terminal::NoDumpBytes& key = PinCacheKey();
    const Terminal::SecretBytes keyCopy(ByteVector(key.begin(), key.end()));
    Aes aes(keyCopy.Get(), 256, Aes::ModeCbc);
    aes.SetIv(ByteVector(Aes::IvSize, 0));
    return aes;
}

}  // namespace

const void* PinCache::KeyLocation() { return PinCacheKey().data(); }

SecretText::~SecretText() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
}

void PinCache::Set(const std::string& pin) {
    std::fill(ciphertext_.begin(), ciphertext_.end(), 0xFE);
    ciphertext_.clear();
    if (pin.empty()) return;
    const std::size_t padding = Aes::BlockSize - pin.size() % Aes::BlockSize;
    // Reserved whole first: a growing buffer would leave a plain copy of the PIN in memory it gave up.
    Terminal::SecretBytes buffer;
    buffer.Get().reserve(pin.size() + padding);
    buffer.Get().assign(pin.begin(), pin.end());
    buffer.Get().insert(buffer.Get().end(), padding, static_cast<std::uint8_t>(padding));
    PinCipher().Encrypt(buffer.Get());
    ciphertext_.assign(buffer.Get().begin(), buffer.Get().end());
}

SecretText PinCache::Get() const {
    if (ciphertext_.empty()) return SecretText();
    Terminal::SecretBytes buffer(ByteVector(ciphertext_.begin(), ciphertext_.end()));
    PinCipher().Decrypt(buffer.Get());
    std::size_t length = buffer.Get().size();
    const std::uint8_t padding = buffer.Get().back();
    if (padding >= 1 && padding <= Aes::BlockSize && padding <= length) length -= padding;
    return SecretText(reinterpret_cast<const char*>(buffer.Get().data()), length);
}

}  // namespace Orv::Middleware::Pkcs11
