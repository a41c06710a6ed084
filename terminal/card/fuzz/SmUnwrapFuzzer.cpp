// Fuzz target for the secure channel's unwrapping of card answers: arbitrary data and status word under fixed
// keys and counter. Any refusal must be a secure-channel failure (-8); an accepted answer must carry the
// answer's own status word and fewer data bytes than the protected answer had.
#include "terminal/card/fuzz/SmUnwrapFuzzer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "terminal/CryptoHelpers.h"
#include "terminal/TerminalException.h"
#include "terminal/card/EidSecureChannel.h"

using namespace Orv::Middleware::Terminal;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = input[0];
    const auto sw = static_cast<std::uint16_t>(input[1] << 8 | input[2]);
    ByteVector data(input + 3, input + size);
    data.shrink_to_fit();

    if ((flags & SmUnwrapFuzzing::kFixMac) != 0 && data.size() >= 10) {
        ByteVector next = SmUnwrapFuzzing::kSsc;
        IncrementSendSequenceCounter(next);
        const ByteVector covered(data.begin(), data.end() - 10);
        const ByteVector mac = CalculateRetailMac(covered, SmUnwrapFuzzing::kMac, next);
        std::copy(mac.begin(), mac.end(), data.end() - 8);
    }

    EidSecureChannel channel(SmUnwrapFuzzing::kEnc, SmUnwrapFuzzing::kMac, SmUnwrapFuzzing::kSsc);
    try {
        const ApduResponse plain = channel.Unwrap(ApduResponse(sw, data));
        Check(plain.GetStatusWord() == sw);
        Check(plain.GetData().size() < data.size());
    } catch (const TerminalException& e) {
        Check(e.GetCode() == -8);
    }
    return 0;
}
