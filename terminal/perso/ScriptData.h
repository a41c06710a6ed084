// What the configuration scripts of the national eID card and the health card share: access rules, PKCS#15
// templates, the security environments, EF.SN's content and the reading of job bytes.
#pragma once

#include <cstdint>
#include <string>

#include "terminal/ByteVector.h"

namespace JobDocument {
class xsd__hexBinary;
class Job_Card_ContactChipData;
}  // namespace JobDocument

namespace Orv::Middleware::Terminal::ScriptData {

// Access rules of files and folders.
inline constexpr char PublicFileRules[] = "7BFFFFFFFFA600";
inline constexpr char DescriptorRules[] = "7BFFFFFFFFA6007BFFFFFFFFBA007BFFFFFFFFAE00";
inline constexpr char HolderDataRules[] = "7BADFFFFFFA6A67BFFFFFFFFAEA77BFFFFFFFFAFAD";
inline constexpr char CertificateRules[] = "7BADFFFFFFA6007BFFFFFFFFBAFF7BFFFFFFFFAEFF";
inline constexpr char FolderRules[] = "7AFFFFFFFFAD";
// Access rules of the device key sets and the security environments.
inline constexpr char DevPersoRules[] = "ABFF0201A7ABFFFFFFAD";
inline constexpr char DeviceKeyRules[] = "ABFF03A6A6ABFF04FFA7ABFF05FFAD";
inline constexpr char EnvironmentRules[] = "83FF2783FF2D";

// PKCS#15 templates both cards carry.
inline constexpr char CiaInfoTemplate[] =
    "3029020101041400000000000000000000000030303030303834310C06494153454343030206C030003000";
inline constexpr char SkdTemplate[] =
    "301C300C0C0844657641646d696E3000300C04010A0302000102010A3000301B300B0C07446576557365723000300C04010C0302"
    "000102010C3000";
inline constexpr char DcodTemplate[] = "301D30090C0545462E534E300030080C06494153454343A10630040402D003";

inline constexpr std::uint8_t WorkingEf = 1;
inline constexpr std::uint8_t DedicatedFile = 0x38;
inline constexpr std::uint16_t DeviceKeySize = 16;

// One security environment: its number (1 to 15), the list bytes of its creation and the templates of its
// Personalize step (empty for #1 to #5). Environments #11 and #12 name PINs the health card does not have.
struct Environment {
    int number;
    std::string list;
    std::string crt;
};
const Environment& EnvironmentRow(int number);
// The environments a card gets: all fifteen, or all but #11 and #12 on the cards without their PINs.
inline constexpr int AllEnvironments[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline constexpr int EnvironmentsWithoutPins11And12[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15};

// EF.SN: 5A 0A 43 52 4F 00 00, four bytes from the hex text at offsets 12 to 19 of the job's SerialNumber,
// FF. A serial number shorter than 20 bytes: -4; text that is not hex: -4 "Input value not supported.".
ByteVector SerialNumberContent(const JobDocument::Job_Card_ContactChipData& chip);

// A job's bytes as they stand.
ByteVector JobBytes(const JobDocument::xsd__hexBinary& value);

// A refusal of the job (-4) before the card is touched.
[[noreturn]] void RejectJob(const std::string& message);

}  // namespace Orv::Middleware::Terminal::ScriptData
