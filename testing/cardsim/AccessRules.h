// Access rules in the compact format of ISO/IEC 7816-4, as a configured applet enforces them: one access-mode
// byte (AM), then one security-condition byte (SC) per bit set among AM's b7 to b1, from b7 down; several
// rules may follow one another and any rule that names the operation with a condition that holds grants it.
//
// SC 00 is always and FF never. Otherwise b8 set means all named conditions, clear any one of them; b7 is
// secure messaging, b6 external authentication, b5 user authentication; b4 to b1 name the security
// environment (SDO FB) whose authentication templates (A4 { 80 mechanism, 83 reference }) say which device
// key (mechanism 8C) or PIN (mechanism 00) satisfies the condition. A condition without method bits is never
// met.
//
// The operations behind the AM bits (this simulator's choice for the SDOs, whose bits belong to the applet):
//   working EF: b7 DELETE FILE, b3 WRITE, b2 UPDATE BINARY, b1 READ BINARY
//   DF:         b7 DELETE FILE, b3 CREATE FILE (DF), b2 CREATE FILE (EF), b1 DELETE FILE (child)
//   PIN:        b7 CHANGE REFERENCE DATA, b6 VERIFY, b5 RESET RETRY COUNTER, b2 PUT DATA, b1 GET DATA
//   private key: b7 PSO COMPUTE DIGITAL SIGNATURE, b6 INTERNAL AUTHENTICATE, b5 PSO DECIPHER, b2 PUT DATA,
//                b1 GET DATA
//   other SDOs: b2 PUT DATA, b1 GET DATA (device authentication itself is never refused by a rule)
#pragma once

#include <cstdint>

#include "testing/cardsim/CardApdu.h"

namespace Orv::CardSim {

class SimulatedCard;

namespace AccessMode {
inline constexpr std::uint8_t kReadBinary = 0x01;
inline constexpr std::uint8_t kUpdateBinary = 0x02;
inline constexpr std::uint8_t kDeleteChild = 0x01;
inline constexpr std::uint8_t kCreateEf = 0x02;
inline constexpr std::uint8_t kCreateDf = 0x04;
inline constexpr std::uint8_t kDeleteSelf = 0x40;
inline constexpr std::uint8_t kGetData = 0x01;
inline constexpr std::uint8_t kPutData = 0x02;
inline constexpr std::uint8_t kChangeReferenceData = 0x40;
inline constexpr std::uint8_t kVerify = 0x20;
inline constexpr std::uint8_t kResetRetryCounter = 0x10;
inline constexpr std::uint8_t kInternalAuthenticate = 0x20;
inline constexpr std::uint8_t kDecipher = 0x10;
}  // namespace AccessMode

// The status word of a refusal by the access rules.
inline constexpr std::uint16_t kSecurityStatusNotSatisfied = 0x6982;

// True when the card enforces access rules: a configurable applet (CardProfile::configurable) from status 2
// (configured) on. Before that, and on the other profiles, rules are only reported.
bool EnforcesAccessRules(SimulatedCard& card);

// Whether the rules grant the operation (an AM bit) to this command now. Always true where rules are not
// enforced, and for an object without rules.
bool Grants(SimulatedCard& card, const CommandApdu& command, const Bytes& rules, std::uint8_t operation);

}  // namespace Orv::CardSim
