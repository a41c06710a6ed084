// The scripts' shared data.
#include "terminal/perso/ScriptData.h"

#include <array>

#include "JobDocumentH.h"
#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/TlvBuilder.h"

namespace Orv::Middleware::Terminal::ScriptData {

namespace {
// The 0C after 8301 is the reference under which WriteDeviceKeySets stores SDO.DevUser; the two
// must change together.
constexpr char UserEnvironment[] = "A40980018C83010C9501C0A40A80019E5F4C0100950180";
// Here the reference is 0A, that of SDO.DevAdmin.
constexpr char AdminEnvironment[] = "A40980018C83010A9501C0A40A80019E5F4C0101950180";
}  // namespace

// The look-up goes by position, not by the number field, so the rows must stay in ascending order
// without gaps. The table is built once, and the returned reference stays valid.
const Environment& EnvironmentRow(int number) {
    static const std::array<Environment, 15> rows{{
        {1, "01", ""},
        {2, "02", ""},
        {3, "03", ""},
        {4, "04", ""},
        {5, "05", ""},
        {6, "0102030405", "A40980018C8301109501C0"},
        {7, "0102030405", UserEnvironment},
        {8, "03", std::string(UserEnvironment) + "A409800100830102950108"},
        {9, "04", UserEnvironment},
        {10, "04", std::string(UserEnvironment) + "A409800100830102950108"},
        {11, "04", std::string(UserEnvironment) + "A409800100830101950108"},
        {12, "04", std::string(UserEnvironment) + "A409800100830105950108"},
        {13, "0102030405", AdminEnvironment},
        {14, "03", AdminEnvironment},
        {15, "04", AdminEnvironment},
    }};
    // Number 8 reads index 7. Numbers outside 1 to 15 make at() throw; 0 wraps to a huge index.
    return rows.at(static_cast<std::size_t>(number - 1));
}

void RejectJob(const std::string& message) {
    throw TerminalException(TerminalError::InvalidArgument, message);
}

// A null pointer or a size of zero or less gives an empty vector.
ByteVector JobBytes(const JobDocument::xsd__hexBinary& value) {
    if (value.__ptr == nullptr || value.__size <= 0) return {};
    return ByteVector(value.__ptr, value.__ptr + value.__size);
}

// The job's bytes are themselves characters, so they are decoded as hex: the text 12345678 at
// offset 12 becomes 12 34 56 78, and the result is 5A 0A 43 52 4F 00 00 12 34 56 78 FF.
ByteVector SerialNumberContent(const JobDocument::Job_Card_ContactChipData& chip) {
    if (chip.SerialNumber.__ptr == nullptr || chip.SerialNumber.__size < 20)
        RejectJob("Job serial number is too short.");
    const std::string serialText(reinterpret_cast<const char*>(chip.SerialNumber.__ptr) + 12, 8);
    ByteVector value = StringToBytes("43524F0000", Encoding::Hex);
    const ByteVector serial = StringToBytes(serialText, Encoding::Hex);
    value.insert(value.end(), serial.begin(), serial.end());
    value.push_back(0xFF);
    TlvBuilder content;
    content.Add("5A", value);
    return content.GetData();
}

}  // namespace Orv::Middleware::Terminal::ScriptData
