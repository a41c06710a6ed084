// The one exception type of the Terminal library and the table of its error codes.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace Orv::Middleware::Terminal {

enum class TerminalError : std::int32_t {
    InternalError = -1,
    NotImplemented = -2,
    InvalidState = -3,
    InvalidArgument = -4,
    InvalidApduResponse = -5,
    PinVerificationFailed = -6,
    OperationNotAllowed = -7,
    SecureChannelCorrupt = -8,
    OutOfMemory = -9,
    ConnectionReset = -10,
    InvalidConfiguration = -11,
    InvalidOperation = -12,
    CardHasBeenRemoved = -13,
    OpenFileFailed = -14,
    InvalidFileFormat = -15,
    InvalidPassword = -16,
    PrivateKeyMissing = -17,
    UserCertificateNotFound = -18,
    InvalidPrivateKeyType = -19,
    InvalidPrivateKeySize = -20,
    UserCancelled = -21,
    PrivateKeyUsagePeriodExpired = -22,
    CertificateExpired = -23,
    CertificateNotYetValid = -24,
    CertificateNotValid = -25,
    CertificateRevoked = -26,
    CrlUnavailable = -27,
    CrlInvalid = -28,
    InternalServerError = -29,
    InvalidInputParameter = -30,
    MissingInputParameter = -31,
    NoCertificatesFound = -32,
    ResourceNotAvailable = -33,
    PrivateKeyNotAvailable = -34,
    InvalidRequest = -35,
    CardNotPresent = -36,
    CardNotSupported = -37,
};

struct TerminalErrorEntry {
    std::int32_t code;
    std::string_view message;
};

// Codes -1 down to -37, in that order, with their standard texts.
extern const std::array<TerminalErrorEntry, 37> TerminalErrorTable;

// The standard text of a code; empty when the code is not in the table.
std::string_view GetErrorMessage(std::int32_t code);

class TerminalException : public std::exception {
public:
    TerminalException(std::int32_t code, std::string message, std::string detail = {});
    TerminalException(TerminalError code, std::string message, std::string detail = {});
    // A failure that the card's status word explains. The status word travels as a value: callers judge it
    // with GetStatusWord, never by parsing the texts.
    TerminalException(TerminalError code, std::string message, std::string detail, std::uint16_t statusWord);
    // The card answered a command with a status word other than 9000: code -5, the status word as four
    // upper-case hexadecimal digits (SW1 first) as the message.
    static TerminalException CardAnswered(std::uint16_t statusWord);
    TerminalException(const TerminalException&) = default;
    TerminalException& operator=(const TerminalException&) = default;
    ~TerminalException() override;

    const char* what() const noexcept override;

    std::int32_t GetCode() const noexcept { return code_; }
    const std::string& GetMessage() const noexcept { return message_; }
    const std::string& GetDetail() const noexcept { return detail_; }
    bool Is(TerminalError error) const noexcept { return code_ == static_cast<std::int32_t>(error); }
    // The card's status word behind the failure; empty when the card gave none (a lost connection, an answer
    // cut short, a failure on the host's side).
    std::optional<std::uint16_t> GetStatusWord() const noexcept { return statusWord_; }
    // Whether the card answered with this status word.
    bool IsCardAnswer(std::uint16_t statusWord) const noexcept { return statusWord_ == statusWord; }

private:
    std::int32_t code_;
    std::optional<std::uint16_t> statusWord_;
    std::string message_;
    std::string detail_;
    std::string fullText_;
};

}  // namespace Orv::Middleware::Terminal
