// The holder's PINs and private keys as the national eID card and the Tov and Pev corporate cards write
// them: the same references, access rules, lengths and progress texts on both.
#pragma once

#include "terminal/perso/ScriptFrame.h"

namespace Orv::Middleware::Terminal {

// SDO.PinCH (02) from each job PIN of type 1, or a generated one written without progress texts when the job
// has none; then a generated SDO.PinSign (01, 8 characters) and SDO.PUK (05, 10 characters). Another PIN
// type stops the script (-7 "PIN type not supported."). Values are wiped once written.
void WriteHolderPins(const ScriptFrame& frame, const JobDocument::Job_Card_ContactChipData& chip);

// Each job asymmetric key of type 1 as SDO.PrKCHAuth (01) and of type 2 as SDO.PrKCHSign (02), created and
// then filled from its private key; another type stops the script (-7 "Private key type not supported.").
void WriteHolderPrivateKeys(const ScriptFrame& frame, const JobDocument::Job_Card_ContactChipData& chip);

}  // namespace Orv::Middleware::Terminal
