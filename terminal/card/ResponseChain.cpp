/*
 * Collects an answer that a card hands over in pieces, fetching the next piece for as long as the
 * status word announces one, and returns the joined data.
 */
#include "terminal/card/ResponseChain.h"

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

// 256 rounds of up to 256 bytes is far beyond any answer a card of this kind gives.
constexpr int kMaxRounds = 256;

}  // namespace

ApduResponse GatherResponseChain(ApduResponse response,
                                 const std::function<ApduResponse(const ApduCommand&)>& send) {
    if (response.GetSw1() != 0x61 || response.GetData().empty()) return response;
    ByteVector data = response.GetData();
    std::uint16_t statusWord = response.GetStatusWord();
    for (int round = 0; (statusWord >> 8) == 0x61; ++round) {
        if (round == kMaxRounds)
            throw TerminalException(TerminalError::InvalidApduResponse, "Response chain too long.");
        // Status 6110 asks for 16 bytes, for example.
        const auto le = static_cast<std::uint8_t>(statusWord & 0xFF);
        ApduResponse next = send(ApduCommand(0x00, 0xC0, 0x00, 0x00, le));
        data.insert(data.end(), next.GetData().begin(), next.GetData().end());
        // A status other than 61xx, errors included, ends the loop and is returned with the data
        // gathered so far.
        statusWord = next.GetStatusWord();
    }
    return ApduResponse(statusWord, std::move(data));
}

}  // namespace Orv::Middleware::Terminal
