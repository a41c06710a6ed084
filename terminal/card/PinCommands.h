// PIN verification, change and unblock: the VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER commands
// and the Pin operations built on them. PIN values travel as their characters, one byte each, with no
// padding; the buffers that held them are wiped, and no value is ever logged.
#pragma once

#include <cstdint>
#include <string>

namespace Orv::Middleware::Terminal {

class Card;

// VERIFY 00 20 00 reference. SW1 63 fails with -6 "Wrong PIN value." and the tries left (low four bits of
// SW2) as two hexadecimal digits in the detail; any other status than 9000 fails with -5 and the status word.
void VerifyPinApdu(Card& card, const std::string& value, std::uint8_t reference);

// VERIFY of the old value, then CHANGE REFERENCE DATA 00 24 00 reference with old || new. Status words are
// judged as for VERIFY.
void ChangeReferenceData(Card& card, const std::string& oldValue, const std::string& newValue,
                         std::uint8_t reference);

// RESET RETRY COUNTER 00 2C 02 reference with the new value; any status other than 9000 fails with -5.
void ResetRetryCounter(Card& card, std::uint8_t reference, const std::string& value);

}  // namespace Orv::Middleware::Terminal
