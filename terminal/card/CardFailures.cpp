#include "terminal/card/CardFailures.h"

namespace Orv::Middleware::Terminal {

bool IsNotOnCard(const TerminalException& failure) {
    return failure.IsCardAnswer(StatusWords::NotFound) ||
           failure.IsCardAnswer(StatusWords::ReferenceNotFound);
}

bool IsPassingFailure(const TerminalException& failure) {
    if (failure.Is(TerminalError::InternalError) || failure.Is(TerminalError::SecureChannelCorrupt) ||
        failure.Is(TerminalError::ConnectionReset) || failure.Is(TerminalError::CardHasBeenRemoved))
        return true;
    if (!failure.Is(TerminalError::InvalidApduResponse)) return false;
    const auto statusWord = failure.GetStatusWord();
    if (!statusWord) return true;  // an answer cut short or malformed
    const unsigned sw1 = *statusWord >> 8;
    return sw1 == 0x64 || sw1 == 0x65 || sw1 == 0x66 || sw1 == 0x6F;
}

}  // namespace Orv::Middleware::Terminal
