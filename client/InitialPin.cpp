// Activation code digest and initial-PIN decryption.
#include "client/InitialPin.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>

#include "terminal/Aes.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Client {

namespace {

int Base64Value(char character) {
    if (character >= 'A' && character <= 'Z') return character - 'A';
    if (character >= 'a' && character <= 'z') return character - 'a' + 26;
    if (character >= '0' && character <= '9') return character - '0' + 52;
    if (character == '+') return 62;
    if (character == '/') return 63;
    return -1;
}

// Wipes a QByteArray's bytes before it goes.
struct WipedArray {
    QByteArray bytes;
    // QByteArray shares its data between copies, and data() detaches a shared one: the wipe
    // reaches the real bytes only while this is the sole owner.
    ~WipedArray() {
        if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
};

}  // namespace

std::string DecodeBase64(const std::string& text) {
    std::string out;
    // Four characters give three bytes, and an unfinished group at most two more, so the text
    // never reallocates while it grows.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char character : text) {
        const int value = Base64Value(character);
        if (value < 0) break;  // "=" and anything outside the alphabet end the input
        // Old bits shifted out at the top are already written. "TWE=": 19 and 22 make 1238,
        // shifted right by 4 gives 77 "M"; adding 4 gives 97 "a", and two bits are left over and
        // dropped.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

QString ActivationCodeDigest(const QString& code) {
    WipedArray local{code.toLocal8Bit()};
    return QString::fromLatin1(QCryptographicHash::hash(local.bytes, QCryptographicHash::Sha512).toHex());
}

std::string DecryptInitialPin(const std::string& oib, const std::string& cardNumber, const std::string& code,
                              const std::string& encryptedValue) {
    using Terminal::Aes;
    // The three parts are joined without separators, so their order and exact text decide the key.
    WipedArray joined{QByteArray::fromStdString(oib + cardNumber + code)};
    WipedArray keyText{QCryptographicHash::hash(joined.bytes, QCryptographicHash::Md5).toHex()};
    // The hex characters themselves are the key, not the 16 bytes they spell: 32 characters make
    // the 256 bits passed to Aes.
    Terminal::SecretBytes key(Terminal::ByteVector(keyText.bytes.begin(), keyText.bytes.end()));

    std::string decoded = DecodeBase64(encryptedValue);
    Terminal::SecretBytes block(Terminal::ByteVector(decoded.begin(), decoded.end()));
    Terminal::WipeText(decoded);
    // Must come before the copy below, which would otherwise read past the end of the block.
    if (block.Get().size() < Aes::BlockSize)
        throw Terminal::TerminalException(-4, "Encrypted initial PIN is shorter than one block.", "");
    Terminal::SecretBytes first(
        Terminal::ByteVector(block.Get().begin(), block.Get().begin() + Aes::BlockSize));
    Aes aes(key.Get(), 256, Aes::ModeEcb);
    aes.Decrypt(first.Get());
    std::copy(first.Get().begin(), first.Get().end(), block.Get().begin());

    std::string pin;
    // Reserved in full so that growing never leaves pieces of the PIN in freed memory; wiping the
    // returned text is up to the caller.
    pin.reserve(block.Get().size());
    for (std::uint8_t byte : block.Get())
        if (byte != 0) pin.push_back(static_cast<char>(byte));
    return pin;
}

}  // namespace Orv::Middleware::Client
