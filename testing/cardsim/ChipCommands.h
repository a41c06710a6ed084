// A blank chip on the simulated card: its root applet and the GlobalPlatform card manager, written from the
// card's side (nothing here comes from the host's chip initialisation).
//
// Root applet (until the chip is fused):
//   00 A4 04 00 transport key   selects it (9000); a wrong key or a fused chip 6984
//   00 F0 00 00                 boot (after the select; else 6985)
//   AA D6 BB CC data            write chip memory at address AABBCC (after boot); 6984 before boot, for an
//                               address outside the regions below or data running past its region
//   00 10 00 00                 protect: from the next reset on the chip starts in its card manager, with an
//                               ATR built from the cold historical bytes written (after boot; else 6985)
//   00 00 00 00                 fuse (after boot; else 6985)
// Memory regions: card-manager keys C005B6, C005E6, C00616 (16 bytes each); cold and warm IO bytes C002FA /
// C0031D (1 byte) and C002FB / C0031E (15 bytes); cold and warm historical bytes C0030A / C0032D (the count,
// 1 byte) and C0030B / C0032E (15 bytes). The written IO bytes are kept, the ATR's interface bytes stay
// 13 00 00 81 31 FE 45 (T=1).
//
// Card manager (after a reset of a protected chip; else 6985), no secure channel:
//   80 E6 02 00   INSTALL for load: package AID, security domain (empty or A000000151000000, else 6A88),
//   empty
//                 hash, parameters and token (else 6A80); a package already loaded 6985
//   80 E8 P1 P2   LOAD: P2 the block number from 00 (else 6A86, ending the load), P1 80 on the last block.
//   The whole must be
//                 C4 with its BER length and a load file starting with a Header component (tag 01, magic
//                 DECAFFED) that names the package of the INSTALL; anything else 6A80 and the load is
//                 dropped.
//   80 E6 0C 00   INSTALL for install and make selectable: package, module and instance AID, privileges,
//                 install parameters (C9 ...), token. The package must be loaded (else 6A88); the IAS-ECC
//                 applet's package needs the three library packages loaded (else 6A88).
//   80 E2 80 00   STORE DATA to the card manager: DGI 0070 { DF33 01 FF } makes the installed IAS-ECC applet
//                 the card's application (inferred); without an installed applet 6985, other data 6A80.
//   80 E4 00 P2   DELETE: 4F with the AID of the applet instance or of a loaded package (else 6A88; data
//                 not of that form 6A80; P1 other than 00, or P2 other than 00 and 80, 6A86); answers 00
//                 9000. A library package while the IAS-ECC package is loaded 6985; the IAS-ECC package while
//                 its instance is installed 6985, unless P2 80 (related objects) deletes the instance with
//                 it. Deleting the instance also undoes the STORE DATA.
// From the next reset after that STORE DATA the card is Profiles::Blank of the family that the historical
// bytes' sixth byte names (44 OrvEidCard, 01 Nal, 02 health, 03 Pev, 04 Tov; another value leaves the card
// manager in place).
#pragma once

#include <optional>
#include <string>

#include "testing/cardsim/CardApdu.h"

namespace Orv::CardSim {

class SimulatedCard;

// The package and applet AIDs of the IAS-ECC applet and its libraries, as the card knows them.
namespace ChipPackages {
inline constexpr const char* kSdoSystem = "6861736373646F73797374656D";
inline constexpr const char* kFileSystem = "6861736366696C6573797374656D";
inline constexpr const char* kUtil = "686173637574696C";
inline constexpr const char* kIasEcc = "686173696173656363";
inline constexpr const char* kIasEccApplet = "A0000005016961736563632E617070";
}  // namespace ChipPackages

void RegisterChipCommands(SimulatedCard& card);

// The contact ATR of a chip whose historical bytes (count byte first) are these; none for a malformed count.
std::optional<Bytes> ChipAtr(const Bytes& historicalBytes);

}  // namespace Orv::CardSim
