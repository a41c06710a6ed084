/*
 * Turns a plain command into an enciphered and MACed one, and checks and deciphers the card's
 * answer to it. Wrap and Unwrap share the two session keys and the send sequence counter, and both
 * advance the counter just before computing a MAC. An exchange therefore uses two counter values,
 * and the calls must alternate in the order the card sees them. If the two sides' counters differ,
 * the MAC comparison in Unwrap fails.
 */
#include "terminal/card/EidSecureChannel.h"

#include <openssl/crypto.h>

#include "terminal/CryptoHelpers.h"
#include "terminal/SecretBytes.h"
#include "terminal/TDes.h"
#include "terminal/TerminalException.h"
#include "terminal/TlvBuilder.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::uint8_t kTagMac = 0x8E;
constexpr std::uint8_t kTagLe = 0x97;
constexpr std::uint8_t kTagOddData = 0x85;
constexpr std::uint8_t kTagEvenData = 0x87;
constexpr std::size_t kMacElementSize = 10;  // 8E 08 and the eight MAC bytes
constexpr int kCbc = 0;

// Being noreturn, it lets ReadResponseObjects end in its catch block without a return value.
[[noreturn]] void Corrupt(const char* message) {
    throw TerminalException(TerminalError::SecureChannelCorrupt, message);
}

// Lengths above 127 take the prefix 81 and one length byte, so 255 is the limit. Wrap stays below
// it: 231 data bytes pad to 232, and the indicator makes 233, written 81 E9.
void AppendLength(ByteVector& out, std::size_t length) {
    if (length > 127) out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(length));
}

// Takes the data by value and works in place on that copy, so the caller's buffer stays unchanged
// unless it is moved in.
ByteVector TripleDes(const ByteVector& key, ByteVector data, bool encrypt) {
    TDes cipher(key, kCbc);
    if (encrypt)
        cipher.Encrypt(data);
    else
        cipher.Decrypt(data);
    return data;
}

// The answer's top-level data objects; an element that is absent reads as an empty value.
struct ResponseObjects {
    ByteVector odd, even, status, mac;
};

// The answer comes from the card: data the reader cannot parse are a failure of the channel, not of an
// argument.
ResponseObjects ReadResponseObjects(const ByteVector& data) {
    try {
        TlvBuilder reader(data);
        return ResponseObjects{reader.GetValue("85"), reader.GetValue("87"), reader.GetValue("99"),
                               reader.GetValue("8E")};
    } catch (const TerminalException&) {
        Corrupt("Response data is not well-formed BER-TLV.");
    }
}

}  // namespace

EidSecureChannel::EidSecureChannel(ByteVector kEnc, ByteVector kMac, ByteVector ssc) {
    if (kEnc.size() != 16)
        throw TerminalException(TerminalError::InvalidArgument, "KEnc must be 16 bytes long.");
    if (kMac.size() != 16)
        throw TerminalException(TerminalError::InvalidArgument, "KMac must be 16 bytes long.");
    if (ssc.size() != 8) throw TerminalException(TerminalError::InvalidArgument, "SSC must be 8 bytes long.");
    // Moved only after all three lengths are checked; the moves leave the key bytes in the buffers
    // the destructor wipes.
    kEnc_ = std::move(kEnc);
    kMac_ = std::move(kMac);
    ssc_ = std::move(ssc);
}

EidSecureChannel::~EidSecureChannel() {
    OPENSSL_cleanse(kEnc_.data(), kEnc_.size());
    OPENSSL_cleanse(kMac_.data(), kMac_.size());
}

void EidSecureChannel::SetSendSequenceCounter(const ByteVector& ssc) {
    if (ssc.size() != 8) throw TerminalException(TerminalError::InvalidArgument, "SSC must be 8 bytes long.");
    ssc_ = ssc;
}

ApduCommand EidSecureChannel::Wrap(const ApduCommand& command) {
    const ByteVector& data = command.GetData();
    if (data.size() > kMaxDataSize) Corrupt("Data to long for wrapping.");
    const auto cla = static_cast<std::uint8_t>(command.GetCla() | 0x0C);

    ByteVector dataObject;
    if (!data.empty()) {
        // Sized for its padding first: a copy that grows would leave the plain command (a PIN) in memory it
        // gave up. The plain copy is wiped once enciphered.
        SecretBytes padded;
        padded.Get().reserve(data.size() + 8);
        padded.Get().assign(data.begin(), data.end());
        Pad(padded.Get(), 0, 8);
        ByteVector cryptogram = TripleDes(kEnc_, padded.Get(), true);
        // An odd instruction takes the bare cryptogram under 85; an even one takes 87 with the
        // padding indicator 01 in front, which adds one to the length.
        if (command.GetIns() & 0x01) {
            dataObject.push_back(kTagOddData);
            AppendLength(dataObject, cryptogram.size());
        } else {
            dataObject.push_back(kTagEvenData);
            AppendLength(dataObject, cryptogram.size() + 1);
            dataObject.push_back(0x01);
        }
        dataObject.insert(dataObject.end(), cryptogram.begin(), cryptogram.end());
    }
    // Counted only after the size check, so a command refused as too long leaves the counter
    // unchanged.
    IncrementSendSequenceCounter(ssc_);

    ByteVector body = dataObject;
    body.insert(body.end(), {kTagLe, 0x01, command.GetLe()});

    // The header is filled with 80 00 00 00 to a full 8-byte block, so the MAC covers it
    // separately from the data objects that follow.
    ByteVector macInput{cla, command.GetIns(), command.GetP1(), command.GetP2(), 0x80, 0x00, 0x00, 0x00};
    macInput.insert(macInput.end(), body.begin(), body.end());
    const ByteVector mac = CalculateRetailMac(macInput, kMac_, ssc_);

    body.insert(body.end(), {kTagMac, 0x08});
    body.insert(body.end(), mac.begin(), mac.end());
    return ApduCommand(cla, command.GetIns(), command.GetP1(), command.GetP2(), std::move(body),
                       command.GetLe());
}

ApduResponse EidSecureChannel::Unwrap(const ApduResponse& response) {
    const ByteVector& data = response.GetData();
    if (data.empty()) Corrupt("Response data is empty!");

    const ResponseObjects objects = ReadResponseObjects(data);
    if (!objects.odd.empty() && !objects.even.empty()) Corrupt("Response contains two data fields.");
    // The size check also keeps the subtraction of kMacElementSize below within the data.
    if (objects.mac.size() != 8 || data.size() < kMacElementSize) Corrupt("Response doesn't contains MAC.");
    if (objects.status.size() != 2) Corrupt("Response status word length different from 2 bytes.");

    IncrementSendSequenceCounter(ssc_);
    // Everything before the last ten bytes is covered, so the MAC object must come last in the
    // answer.
    const ByteVector covered(data.begin(), data.end() - kMacElementSize);
    const ByteVector mac = CalculateRetailMac(covered, kMac_, ssc_);
    if (CRYPTO_memcmp(mac.data(), data.data() + data.size() - 8, 8) != 0) Corrupt("MAC comparison failed.");

    // The status the card authenticated must be the status it answered with.
    const std::uint16_t statusWord = response.GetStatusWord();
    if (objects.status[0] != (statusWord >> 8) || objects.status[1] != (statusWord & 0xFF))
        Corrupt("Response status word doesn't match the protected status word.");

    ByteVector cryptogram;
    if (!objects.odd.empty()) {
        cryptogram = objects.odd;
    } else if (!objects.even.empty()) {
        // Skips the padding indicator; an 87 object holding nothing else leaves an empty
        // cryptogram, refused below.
        cryptogram.assign(objects.even.begin() + 1, objects.even.end());
    } else {
        return ApduResponse(statusWord);
    }
    if (cryptogram.empty() || cryptogram.size() % 8 != 0) Corrupt("Invalid response value in unwrap.");

    ByteVector plain = TripleDes(kEnc_, std::move(cryptogram), false);
    // Padding method 2: the data end at the last 80, followed only by 00 bytes within the last block.
    std::size_t end = plain.size();
    while (end > 0 && plain[end - 1] == 0x00) --end;
    // For 41 42 80 00 00 00 00 00, end is 3 and two data bytes remain. A plain text of zeros only
    // gives end 0 and is refused.
    if (end == 0 || plain[end - 1] != 0x80 || plain.size() - end >= 8) Corrupt("Invalid padding in unwrap.");
    plain.resize(end - 1);
    return ApduResponse(statusWord, std::move(plain));
}

void IncrementSendSequenceCounter(ByteVector& counter) {
    if (counter.empty()) throw TerminalException(TerminalError::InvalidArgument, "");
    // Runs from the last byte and carries on only when a byte wraps to 00: 00 FF becomes 01 00.
    for (auto it = counter.rbegin(); it != counter.rend(); ++it) {
        if (++*it != 0x00) return;
    }
}

}  // namespace Orv::Middleware::Terminal
