// Card-side device authentication with 3DES keys: the checks on the host's cryptogram and the card's answer.
#include "testing/cardsim/sm/CardMutualAuthentication.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace Orv::CardSim::Sm {
namespace {

// Runs the card's side of a three-step handshake whose state is one chosen key reference and one
// pending challenge. MANAGE SECURITY ENVIRONMENT must come first because it clears both; GET
// CHALLENGE then draws the random number, and MUTUAL AUTHENTICATE uses it up, checks the host's
// token and builds the card's. Both sides' key halves are combined into session keys, which leave
// in the Outcome as a ready CardSecureMessaging. Protocol errors come back as status words with a
// null session, while exceptions are left for misuse and failing crypto.
constexpr std::uint8_t kInsManageSecurityEnvironment = 0x22;
constexpr std::uint8_t kInsGetChallenge = 0x84;
constexpr std::uint8_t kInsMutualAuthenticate = 0x82;
constexpr std::uint8_t kAlgorithmDeviceAuthentication = 0x8C;
constexpr std::size_t kRandomLength = 8;
constexpr std::size_t kKeyHalfLength = 32;
constexpr std::size_t kCryptogramLength = 64;
// 64 bytes of cryptogram (four 8-byte fields and a 32-byte key half) plus the 8-byte MAC make 72.
constexpr std::size_t kTokenLength = kCryptogramLength + 8;

ResponseApdu Status(std::uint16_t sw) {
    ResponseApdu response;
    response.sw = sw;
    return response;
}

bool Equal(ByteSpan a, ByteSpan b) {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers;
    // its running time does not depend on where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

CardMutualAuthentication::CardMutualAuthentication(std::map<std::uint8_t, DeviceKeyPair> keys,
                                                   ByteSpan serialNumberFile)
    : keys_(std::move(keys)) {
    for (const auto& [reference, pair] : keys_) {
        if (pair.ke.size() != 16 || pair.km.size() != 16)
            throw std::invalid_argument("device authentication: every key pair needs a 16-byte KE and KM");
    }
    SetSerialNumber(serialNumberFile);
}

void CardMutualAuthentication::SetSerialNumber(ByteSpan serialNumberFile) {
    // A serial shorter than 8 bytes is kept whole; no host value can then match it.
    const std::size_t take = std::min<std::size_t>(serialNumberFile.size(), kRandomLength);
    // Takes the tail of the file: from 10 bytes, the bytes at offsets 2 to 9 are kept.
    snIcc_.assign(serialNumberFile.end() - static_cast<std::ptrdiff_t>(take), serialNumberFile.end());
}

void CardMutualAuthentication::Update(const std::map<std::uint8_t, DeviceKeyPair>& keys,
                                      ByteSpan serialNumberFile) {
    // Clearing the map only frees the memory, so the old keys are overwritten first.
    for (auto& [reference, pair] : keys_) {
        CardCrypto::Wipe(pair.ke);
        CardCrypto::Wipe(pair.km);
    }
    keys_.clear();
    for (const auto& [reference, pair] : keys) {
        if (pair.ke.size() == 16 && pair.km.size() == 16) keys_[reference] = pair;
    }
    SetSerialNumber(serialNumberFile);
}

CardMutualAuthentication::~CardMutualAuthentication() {
    for (auto& [reference, pair] : keys_) {
        CardCrypto::Wipe(pair.ke);
        CardCrypto::Wipe(pair.km);
    }
}

bool CardMutualAuthentication::Handles(const CommandApdu& command) {
    // CLA values with the top bit set are proprietary and are left to other handlers, even when
    // the INS matches.
    if ((command.cla & 0x80) != 0) return false;
    switch (command.ins) {
        case kInsManageSecurityEnvironment:
            // P1 P2 decide here whether the command is ours at all, whereas wrong P1 P2 in the
            // other two commands are answered with 6A86 by their handlers.
            return command.p1 == 0xC1 && command.p2 == 0xA4;
        case kInsGetChallenge:
        case kInsMutualAuthenticate:
            return true;
        default:
            return false;
    }
}

CardMutualAuthentication::Outcome CardMutualAuthentication::Handle(const CommandApdu& command) {
    switch (command.ins) {
        case kInsManageSecurityEnvironment:
            return Outcome{ManageSecurityEnvironment(command), nullptr};
        case kInsGetChallenge:
            return Outcome{GetChallenge(command), nullptr};
        case kInsMutualAuthenticate:
            return MutualAuthenticate(command);
        default:
            // Callers have to ask Handles first; CLA is not checked again here.
            throw std::logic_error("device authentication: command not handled here");
    }
}

void CardMutualAuthentication::Reset() {
    selectedKey_.reset();
    challenge_.reset();
}

ResponseApdu CardMutualAuthentication::ManageSecurityEnvironment(const CommandApdu& command) {
    // A new authentication starts here: whatever was chosen or drawn before is void.
    Reset();
    const Bytes& data = command.data;
    std::optional<std::uint8_t> algorithm;
    std::optional<std::uint8_t> reference;
    // Reads three-byte objects, tag 01 value, in either order. For example 80 01 8C 83 01 0C
    // selects key 0C; a repeated or unknown tag gives 6A80.
    for (std::size_t pos = 0; pos < data.size();) {
        if (data.size() - pos < 3 || data[pos + 1] != 0x01) return Status(StatusWord::kWrongData);
        const std::uint8_t tag = data[pos];
        const std::uint8_t value = data[pos + 2];
        if (tag == 0x80 && !algorithm) {
            algorithm = value;
        } else if (tag == 0x83 && !reference) {
            reference = value;
        } else {
            return Status(StatusWord::kWrongData);
        }
        pos += 3;
    }
    // The key reference is mandatory, but the algorithm may be left out and is checked only when
    // sent.
    if (!reference || (algorithm && *algorithm != kAlgorithmDeviceAuthentication))
        return Status(StatusWord::kWrongData);
    // The choice is stored only after the key was found, so a failed command leaves no key
    // selected.
    if (keys_.find(*reference) == keys_.end()) return Status(StatusWord::kReferenceNotFound);
    selectedKey_ = *reference;
    return Status(StatusWord::kOk);
}

ResponseApdu CardMutualAuthentication::GetChallenge(const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return Status(StatusWord::kWrongP1P2);
    // An absent Le compares unequal to 8 too, so the host has to ask for exactly 8 bytes.
    if (!command.data.empty() || command.le != kRandomLength) return Status(StatusWord::kWrongLength);
    // A repeated GET CHALLENGE replaces the earlier number, and only the latest one can be
    // answered.
    challenge_ = CardCrypto::RandomBytes(kRandomLength);
    ResponseApdu response;
    response.data = *challenge_;
    return response;
}

CardMutualAuthentication::Outcome CardMutualAuthentication::MutualAuthenticate(const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return Outcome{Status(StatusWord::kWrongP1P2), nullptr};
    // Le may be absent or 00, which stands for 256; any other value must leave room for the
    // 72-byte answer, so 47 hex is refused and 48 hex accepted.
    if (command.data.size() != kTokenLength ||
        (command.le && *command.le != 0x00 && *command.le < kTokenLength))
        return Outcome{Status(StatusWord::kWrongLength), nullptr};
    // The checks up to here do not use up the challenge. After it is taken below, a failed try
    // needs a new GET CHALLENGE, but the chosen key stays selected.
    if (!selectedKey_ || !challenge_) return Outcome{Status(StatusWord::kConditionsNotSatisfied), nullptr};

    // One try per challenge, so a recorded token can never be played again.
    const Bytes rndIcc = std::move(*challenge_);
    challenge_.reset();
    const DeviceKeyPair& keys = keys_.at(*selectedKey_);

    const ByteSpan token(command.data);
    const ByteSpan eIfd = token.first(kCryptogramLength);
    // The MAC is checked over the ciphertext before anything is decrypted, so a token made with
    // another KM never reaches the KE step.
    const Mac mIfd = CardCrypto::RetailMac(keys.km, eIfd);
    if (!Equal(mIfd, token.subspan(kCryptogramLength)))
        return Outcome{Status(StatusWord::kAuthenticationFailed), nullptr};

    // S = RND.IFD || SN.IFD || RND.ICC || SN.ICC || K.IFD
    Bytes s = CardCrypto::TripleDesCbcDecrypt(keys.ke, eIfd);
    const ByteSpan sView(s);
    // Offsets 16 and 24 hold the host's copies of RND.ICC and SN.ICC. They tie the token to this
    // challenge and this card; a mismatch gives the same 6300 as a bad MAC.
    if (!Equal(sView.subspan(16, 8), rndIcc) || !Equal(sView.subspan(24, 8), snIcc_)) {
        CardCrypto::Wipe(s);
        return Outcome{Status(StatusWord::kAuthenticationFailed), nullptr};
    }

    // R = RND.ICC || SN.ICC || RND.IFD || SN.IFD || K.ICC
    Bytes kIcc = CardCrypto::RandomBytes(kKeyHalfLength);
    Bytes r = rndIcc;
    r.insert(r.end(), snIcc_.begin(), snIcc_.end());
    // The first 16 bytes of S are RND.IFD and SN.IFD, returned so that the host can check that its
    // own random number was answered.
    r.insert(r.end(), s.begin(), s.begin() + 16);
    r.insert(r.end(), kIcc.begin(), kIcc.end());
    ResponseApdu response;
    response.data = CardCrypto::TripleDesCbcEncrypt(keys.ke, r);
    const Mac mIcc = CardCrypto::RetailMac(keys.km, response.data);
    response.data.insert(response.data.end(), mIcc.begin(), mIcc.end());
    CardCrypto::Wipe(r);

    Bytes secret(kKeyHalfLength);
    // The host's half starts at offset 32 of S. XOR with the card's half makes the secret depend
    // on both sides, so neither fixes it alone.
    for (std::size_t i = 0; i < kKeyHalfLength; ++i) secret[i] = s[32 + i] ^ kIcc[i];
    CardCrypto::SessionKeys sessionKeys;
    CardCrypto::DeriveSessionKeys(secret, sessionKeys);
    CardCrypto::Wipe(secret);
    CardCrypto::Wipe(kIcc);

    // SSC = the last 4 bytes of RND.ICC || the last 4 bytes of RND.IFD
    Bytes ssc(rndIcc.begin() + 4, rndIcc.end());
    // S is still needed for RND.IFD here, which is why it is wiped only afterwards.
    ssc.insert(ssc.end(), s.begin() + 4, s.begin() + 8);
    CardCrypto::Wipe(s);

    Outcome outcome;
    outcome.response = std::move(response);
    // The session copies both keys, so the local SessionKeys can wipe its own when it goes out of
    // scope.
    outcome.session = std::make_unique<CardSecureMessaging>(sessionKeys.kEnc, sessionKeys.kMac, ssc);
    return outcome;
}

}  // namespace Orv::CardSim::Sm
