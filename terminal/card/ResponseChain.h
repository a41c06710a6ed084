// Reassembly of an answer that announces more data with SW1 61.
#pragma once

#include <functional>

#include "terminal/ApduCommand.h"

namespace Orv::Middleware::Terminal {

// When the answer carries data and SW1 is 61, sends GET RESPONSE (00 C0 00 00, Le = SW2) through `send` while
// SW1 stays 61 and appends each answer's data; the result has the last status word. An answer without data,
// or with another SW1, is returned as it is. A card that never stops announcing more data fails with -5.
ApduResponse GatherResponseChain(ApduResponse response,
                                 const std::function<ApduResponse(const ApduCommand&)>& send);

}  // namespace Orv::Middleware::Terminal
