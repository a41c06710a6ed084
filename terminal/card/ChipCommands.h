// Chip initialisation and applet loading on a blank chip: the root applet's commands (select with the
// transport key, boot, memory writes, protection, fuse) and the GlobalPlatform card manager's INSTALL, LOAD
// and STORE DATA, with the reading of the CAP files whose packages are loaded.
//
// Every command goes through Card::Execute with expected length 0: an answer other than 9000 ends the
// operation there with -5 and the status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "terminal/ApduCommand.h"
#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

class Card;

// The card manager's security domain, named in every INSTALL for load.
inline constexpr char CardManagerSecurityDomainAid[] = "A000000151000000";

// Chip memory addresses written by the chip phase (three bytes each).
namespace ChipAddress {
inline constexpr char CardManagerKey1[] = "C005B6";
inline constexpr char CardManagerKey2[] = "C005E6";
inline constexpr char CardManagerKey3[] = "C00616";
inline constexpr char ColdIoFirst[] = "C002FA";
inline constexpr char ColdIoRest[] = "C002FB";
inline constexpr char WarmIoFirst[] = "C0031D";
inline constexpr char WarmIoRest[] = "C0031E";
inline constexpr char ColdHistoricalFirst[] = "C0030A";
inline constexpr char ColdHistoricalRest[] = "C0030B";
inline constexpr char WarmHistoricalFirst[] = "C0032D";
inline constexpr char WarmHistoricalRest[] = "C0032E";
}  // namespace ChipAddress

// 00 A4 04 00 with the transport key; a key shorter than 4 bytes is refused (-4 "Invalid aid size.").
void SelectRootApplet(Card& card, const ByteVector& transportKey);
// 00 F0 00 00.
void BootChip(Card& card);
// address[0] D6 address[1] address[2] with the data; an address other than 3 bytes is refused (-4 "Invalid
// address.").
void WriteChipMemory(Card& card, const ByteVector& address, const ByteVector& data);
// 00 10 00 00.
void ProtectChip(Card& card);
// 00 00 00 00. The chip can never be initialised again.
void FuseChip(Card& card);

// The load file of a CAP file (a ZIP archive, its entries stored or deflated, with or without data
// descriptors): the data of its components in load order (Header, Directory, Import, Applet, Class, Method,
// StaticField, Export, ConstantPool, RefLocation), those missing left out. A file that cannot be opened is
// -14 "Unable to open CAP file." with the path as detail; an empty or unreadable one -1 "Unable to load CAP
// file to memory.", one not starting with "PK" -1 "Loaded file is not a CAP file.", an archive that does not
// hold together (no central directory, headers that disagree with it, a CRC that does not match, a method
// that cannot be read) -1 "The CAP file is damaged." with the reason as detail; components that inflate past
// 65535 bytes -4 "CAP file too large.".
ByteVector ReadCapFile(const std::string& path);

// The LOAD commands that carry a load file: tag C4 with its BER length, then the file, in pieces of
// blockSize bytes; P2 counts the blocks from 00 and the block with the last byte has P1 80. A load file that
// needs more than 256 blocks or a length above 65535 cannot be numbered or tagged: -4.
std::vector<ApduCommand> BuildLoadCommands(const ByteVector& loadFile, std::size_t blockSize);

// INSTALL for load of the package (AID in hex) into the card manager's domain, then its load file in LOAD
// commands of the card's command data size (taken at the first load of the process and kept). The CAP file is
// read first: one that cannot be read sends nothing.
void LoadAppletPackage(Card& card, const std::string& capFilePath, const std::string& packageAid);

// DELETE (80 E4 00 P2, 4F with the AID) of a package or an applet instance from the card manager; with
// withRelatedObjects (P2 80) a package goes with its instances. Returns false when the card holds no such AID
// (6A88, or 6A82); any other answer than 9000 is -5 with the status word.
bool DeleteCardContent(Card& card, const ByteVector& aid, bool withRelatedObjects = false);

// Clears what an earlier load that did not finish left, so the packages can be loaded again: DELETE of the
// applet instance, then of each package in the reverse of its load order (a package only after those that
// import it). What the card does not hold is passed over.
void DeleteLoadedApplet(Card& card, const std::string& instanceAid,
                        const std::vector<std::string>& packageAidsInLoadOrder);

// One INSTALL: 80 E6 P1 00 with each AID as length and bytes (a single 00 for an empty package or module
// AID), then privileges, install parameters and install token (a single 00 without one) as length and bytes.
void SendInstallCommand(Card& card, std::uint8_t p1, const ByteVector& packageAid,
                        const ByteVector& moduleAid, const ByteVector& instanceAid,
                        const ByteVector& privileges, const ByteVector& installParameters,
                        const std::optional<ByteVector>& installToken = std::nullopt);

// 80 E2 80 00 00 70 04 DF 33 01 FF.
void SendFinalStoreData(Card& card);

}  // namespace Orv::Middleware::Terminal
