// Secure messaging with two-key 3DES session keys and a send sequence counter: commands are enciphered and
// MACed, answers are checked and deciphered.
#pragma once

#include "terminal/ByteVector.h"
#include "terminal/card/SecureChannel.h"

namespace Orv::Middleware::Terminal {

class EidSecureChannel final : public ISecureChannel {
public:
    static constexpr std::uint8_t kMaxDataSize = 231;

    EidSecureChannel(ByteVector kEnc, ByteVector kMac, ByteVector ssc);
    ~EidSecureChannel() override;

    std::uint8_t GetMaxDataSize() override { return kMaxDataSize; }
    ApduCommand Wrap(const ApduCommand& command) override;
    ApduResponse Unwrap(const ApduResponse& response) override;

    void SetSendSequenceCounter(const ByteVector& ssc);
    const ByteVector& GetSendSequenceCounter() const { return ssc_; }

private:
    ByteVector kEnc_;
    ByteVector kMac_;
    ByteVector ssc_;
};

// Adds one to a big-endian counter; all FF bytes wrap to zeros.
void IncrementSendSequenceCounter(ByteVector& counter);

}  // namespace Orv::Middleware::Terminal
