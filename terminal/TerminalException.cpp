/*
 * Builds the library's exceptions and looks up the standard texts of their codes. The constructors
 * taking a TerminalError convert it to its number and end in the numeric constructor, which alone
 * assembles the full text. That happens once, at construction, so what() has nothing left to
 * allocate. The table stands apart: no constructor consults it, and a caller who wants the
 * standard text passes it in as the message.
 */
#include "terminal/TerminalException.h"

#include <algorithm>
#include <cstdio>

namespace Orv::Middleware::Terminal {

// Each entry carries its own code, so the lookup does not depend on position. Too many entries
// fail to compile, but too few would leave entries with code 0 and an empty text at the end.
const std::array<TerminalErrorEntry, 37> TerminalErrorTable = {{
    {-1, "Internal error has occured."},
    {-2, "The operation is not implemented."},
    {-3, "Invalid internal object state permits further execution."},
    {-4, "Passed method argument value not within desired parameters."},
    {-5, "APDU response is invalid."},
    {-6, "PIN verification failed."},
    {-7, "Card profile doesn't allow the operation."},
    {-8, "Secure channel is corrupt."},
    {-9, "Unable to allocate memory."},
    {-10, "Smart card connection has been reset."},
    {-11, "Invalid configuration detected."},
    {-12, "Invalid operation."},
    {-13, "Card has been removed."},
    {-14, "Open file failed."},
    {-15, "Invalid file format."},
    {-16, "Invalid password."},
    {-17, "Private key is missing."},
    {-18, "User certificate not found."},
    {-19, "Private key type is not valid."},
    {-20, "Private key size is not valid."},
    {-21, "User cancelled the operation."},
    {-22, "Private key usage time period has expired."},
    {-23, "Certificate time period has expired."},
    {-24, "Certificate not yet valid."},
    {-25, "Certificate not valid."},
    {-26, "Certificate is revoked."},
    {-27, "Unable to get CRL during certificate verification."},
    {-28, "CRL is expired, not yet valid or has invalid signature."},
    {-29, "Internal server error has occured."},
    {-30, "Input parameter is invalid."},
    {-31, "Required input parameter is missing."},
    {-32, "No certificates were found."},
    {-33, "The resource you are looking is not available."},
    {-34, "Private key is not available."},
    {-35, "Invalid request was sent to the service."},
    {-36, "Card is not present."},
    {-37, "Card is not supported."},
}};

// Searches by code; 0 or -38 gives an empty view whose data() is null. The views refer to string
// literals and stay valid for the life of the process.
std::string_view GetErrorMessage(std::int32_t code) {
    auto it = std::find_if(TerminalErrorTable.begin(), TerminalErrorTable.end(),
                           [code](const TerminalErrorEntry& e) { return e.code == code; });
    return it == TerminalErrorTable.end() ? std::string_view{} : it->message;
}

TerminalException::TerminalException(std::int32_t code, std::string message, std::string detail)
    : code_(code), message_(std::move(message)), detail_(std::move(detail)) {
    // Reads the members, since the parameters have been moved from. Message "Invalid TDES key
    // size." with code -4 and no detail gives "Invalid TDES key size. Error code [-4]".
    fullText_ = message_;
    if (!detail_.empty()) {
        fullText_ += ' ';
        fullText_ += detail_;
    }
    fullText_ += " Error code [" + std::to_string(code_) + "]";
}

TerminalException::TerminalException(TerminalError code, std::string message, std::string detail)
    : TerminalException(static_cast<std::int32_t>(code), std::move(message), std::move(detail)) {}

TerminalException::TerminalException(TerminalError code, std::string message, std::string detail,
                                     std::uint16_t statusWord)
    : TerminalException(code, std::move(message), std::move(detail)) {
    // Set after the full text is built, so the status word appears in what() only if the message
    // or detail names it.
    statusWord_ = statusWord;
}

TerminalException TerminalException::CardAnswered(std::uint16_t statusWord) {
    // Four digits and the terminator. The zero padding keeps the width fixed: 0x6982 gives "6982",
    // and what() then reads "6982 Error code [-5]".
    char text[5];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(statusWord));
    return TerminalException(TerminalError::InvalidApduResponse, text, {}, statusWord);
}

TerminalException::~TerminalException() = default;

// The pointer is valid only as long as this exception object lives and is not assigned to.
const char* TerminalException::what() const noexcept { return fullText_.c_str(); }

}  // namespace Orv::Middleware::Terminal
