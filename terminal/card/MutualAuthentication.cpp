// Host side of symmetric device authentication and the derivation of the secure-messaging keys.
#include "terminal/card/MutualAuthentication.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "terminal/CryptoHelpers.h"
#include "terminal/SecretBytes.h"
#include "terminal/TDes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/Card.h"
#include "terminal/card/File.h"

namespace Orv::Middleware::Terminal {

namespace {

// The offsets and lengths below rest on these sizes, so a change to one must also be carried into
// the fixed offsets of the card's answer.
constexpr std::size_t RandomSize = 8;
constexpr std::uint8_t ChallengeLe = 8;
constexpr std::int32_t ModeCbc = 0;  // TDes: any mode other than ECB
constexpr std::size_t SerialSize = 8;
constexpr std::size_t KeyHalfSize = 32;
constexpr std::size_t MacSize = 8;
// Two randoms, two serials and one key half give 16 + 16 + 32 bytes, a whole number of 8-byte DES
// blocks.
constexpr std::size_t CryptogramSize = 2 * RandomSize + 2 * SerialSize + KeyHalfSize;  // 64
constexpr std::size_t TokenSize = CryptogramSize + MacSize;                            // 72

// Offsets in the card's deciphered answer RND.ICC || SN.ICC || RND.IFD || SN.IFD || K.ICC.
constexpr std::size_t RndIfdOffset = 16;
constexpr std::size_t SnIfdOffset = 24;
// K.ICC fills offsets 32 to 63, which is the end of the deciphered answer.
constexpr std::size_t KIccOffset = 32;

// RAND_bytes signals success with 1 alone. Any other result throws, so the zero-filled buffer is
// never handed out as a challenge or key half.
ByteVector DrawRandom(std::size_t count) {
    ByteVector bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw TerminalException(TerminalError::InternalError, "Unable to draw random bytes.");
    return bytes;
}

// The comparison takes constant time but checks no bounds: data must hold at least offset +
// expected.size() bytes.
bool EqualAt(const ByteVector& data, std::size_t offset, const ByteVector& expected) {
    return CRYPTO_memcmp(data.data() + offset, expected.data(), expected.size()) == 0;
}

// count must not exceed data.size(), or the start iterator would fall before the buffer.
ByteVector Tail(const ByteVector& data, std::size_t count) {
    return ByteVector(data.end() - static_cast<std::ptrdiff_t>(count), data.end());
}

}  // namespace

std::shared_ptr<EidSecureChannel> EstablishSecureChannel(Card& card, const File& serialNumberFile,
                                                         std::uint8_t keyReference,
                                                         const ByteVector& encryptionKey,
                                                         const ByteVector& macKey,
                                                         ISecureChannelService* service) {
    const ByteVector& serialContent = serialNumberFile.GetContent();
    // A longer serial is cut to its last 8 bytes: of 10 bytes, the first two are dropped.
    if (serialContent.size() < SerialSize)
        throw TerminalException(TerminalError::InvalidApduResponse, "Serial number is too short.");
    const ByteVector snIcc = Tail(serialContent, SerialSize);

    const ByteVector rndIfd = DrawRandom(RandomSize);
    // The host's serial is random and new for each run, and the card must return it just as it
    // returns RND.IFD.
    const ByteVector snIfd = DrawRandom(SerialSize);
    const SecretBytes kIfd(DrawRandom(KeyHalfSize));

    // The key is selected before the authentication that uses it. For key reference 0C the data
    // field is 80 01 8C 83 01 0C.
    card.Execute(
        ApduCommand(0x00, 0x22, 0xC1, 0xA4, ByteVector{0x80, 0x01, 0x8C, 0x83, 0x01, keyReference}, 0x00));

    const ByteVector rndIcc = card.Execute(ApduCommand(0x00, 0x84, 0x00, 0x00, ChallengeLe)).GetData();
    if (rndIcc.size() != RandomSize)
        throw TerminalException(TerminalError::InvalidApduResponse, "Invalid challenge length.");

    SecretBytes input;
    ByteVector& s = input.Get();
    s.reserve(CryptogramSize);
    // The card expects this order: RND.IFD, SN.IFD, RND.ICC, SN.ICC and K.IFD, at offsets 0, 8,
    // 16, 24 and 32. Its own answer puts the card's pair first.
    for (const ByteVector* part : {&rndIfd, &snIfd, &rndIcc, &snIcc, &kIfd.Get()})
        s.insert(s.end(), part->begin(), part->end());

    SecretBytes token;
    if (service == nullptr) {
        TDes cipher(encryptionKey, ModeCbc);
        cipher.SetIv(ByteVector(8, 0));
        cipher.Encrypt(s, token.Get());
        // The MAC covers the ciphertext, not the plaintext, and is appended to it: 64 + 8 = 72
        // bytes.
        const ByteVector mac = CalculateRetailMac(token.Get(), macKey);
        token.Get().insert(token.Get().end(), mac.begin(), mac.end());
    } else {
        // The service overwrites the buffer it gets, so it works on a copy, and the length of its
        // answer is checked before anything goes to the card.
        token.Get() = s;
        service->MutualAuthenticate(token.Get());
        if (token.size() != TokenSize)
            throw TerminalException(TerminalError::SecureChannelCorrupt,
                                    "Invalid authentication token length.");
    }

    const ByteVector answer =
        card.Execute(ApduCommand(0x00, 0x82, 0x00, 0x00, token.Get(), static_cast<std::uint8_t>(TokenSize)))
            .GetData();
    if (answer.size() != TokenSize)
        throw TerminalException(TerminalError::InvalidApduResponse,
                                "Invalid mutual authentication response length.");
    const ByteVector eIcc(answer.begin(), answer.begin() + CryptogramSize);

    SecretBytes deciphered;
    if (service == nullptr) {
        // The MAC is checked before decryption, so an altered cryptogram is refused without being
        // deciphered.
        const ByteVector mac = CalculateRetailMac(eIcc, macKey);
        if (CRYPTO_memcmp(mac.data(), answer.data() + CryptogramSize, MacSize) != 0)
            throw TerminalException(TerminalError::SecureChannelCorrupt, "Wrong MAC.");
        TDes cipher(encryptionKey, ModeCbc);
        cipher.SetIv(ByteVector(8, 0));
        cipher.Decrypt(eIcc, deciphered.Get());
    } else {
        deciphered.Get() = eIcc;
        service->VerifyMutualAuthenticate(deciphered.Get());
        if (deciphered.size() != CryptogramSize)
            throw TerminalException(TerminalError::SecureChannelCorrupt,
                                    "Invalid card authentication data length.");
    }

    const ByteVector& r = deciphered.Get();
    // These two values tie the answer to this run: an answer recorded from an earlier run would
    // carry other randoms.
    if (!EqualAt(r, RndIfdOffset, rndIfd) || !EqualAt(r, SnIfdOffset, snIfd))
        throw TerminalException(TerminalError::SecureChannelCorrupt, "Wrong rndIfd or snIfd.");

    // The shared secret is K.IFD XOR K.ICC, byte by byte (5A ^ 0F = 55), so neither half alone
    // reveals it.
    SecretBytes secret{ByteVector(KeyHalfSize)};
    for (std::size_t i = 0; i < KeyHalfSize; ++i)
        secret.Get()[i] = static_cast<std::uint8_t>(kIfd.Get()[i] ^ r[KIccOffset + i]);

    SecretBytes kEnc, kMac;
    DeriveSessionKeys(secret.Get(), kEnc.Get(), kMac.Get());

    // The counter starts as the last four bytes of RND.ICC, then those of RND.IFD: endings 01 02
    // 03 04 and 05 06 07 08 give 01 to 08.
    ByteVector ssc = Tail(rndIcc, 4);
    const ByteVector rndIfdTail = Tail(rndIfd, 4);
    ssc.insert(ssc.end(), rndIfdTail.begin(), rndIfdTail.end());
    return std::make_shared<EidSecureChannel>(kEnc.Get(), kMac.Get(), ssc);
}

}  // namespace Orv::Middleware::Terminal
