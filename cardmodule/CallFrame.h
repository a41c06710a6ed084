// The frame every entry point runs in: the opening and closing log lines, the process-wide entry lock, the
// flag checks, the interface error kinds and the mapping of exceptions to SCARD_E_UNEXPECTED.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "cardmodule/CardModule.h"
#include "terminal/ByteVector.h"
#include "terminal/Logger.h"

namespace Orv::Middleware::Mindel {

enum class FlagCheckKind : int {
    AcquireContext = 0,
    ReadFile = 1,
    EnumFiles = 2,
    ChangeAuthenticator = 3,
    WriteFile = 4,
    QueryFreeSpace = 5,
};

enum class CardApiErrorKind : int {
    FileNotFound = 0,
    DirNotFound = 1,
    RsaExponentTooLong = 2,
    InvalidContainerIndex = 3,
    EmptyData = 4,
    InvalidVersion = 5,
    InvalidKeySpec = 6,
    InvalidAlgId = 7,
    InvalidPadding = 8,
    InvalidUser = 9,
    InvalidRequest = 10,
    SessionPinsNotSupported = 11,
    ExternalPinsNotSupported = 12,
    InternalError = 13,
    InsufficientBuffer = 14,
    WrongPin = 15,
    CardBlocked = 16,
};

// The "Mindel" logger, obtained once when the library is loaded.
Terminal::Logger& Log();

// The recursive entry lock every entry point holds for its whole body.
std::recursive_mutex& EntryLock();

// True when the entry point may go on; false after the error lines (the caller answers
// SCARD_E_INVALID_PARAMETER).
bool ValidateFlags(DWORD flags, FlagCheckKind kind);

// Writes the kind's error line and the closing line and returns the kind's code.
DWORD ReportError(const std::string& function, CardApiErrorKind kind, DWORD value);
DWORD ReportError(const std::string& function, int kind, DWORD value);

// Writes the host program's path at information level.
void LogHostProcess();

// Runs `body` under the entry lock between the opening line and, when it answers success, the closing line;
// maps every exception to SCARD_E_UNEXPECTED, except an allocator that gave nothing (SCARD_E_NO_MEMORY).
DWORD RunFrame(const char* function, const std::function<DWORD()>& body);

// Lower-case hexadecimal dump for the log.
std::string Dump(const Terminal::ByteVector& bytes);
std::string Dump(const BYTE* bytes, std::size_t count);

// UTF-16 text to 8-bit text, one character per unit (for log lines and names that are ASCII).
std::string Narrow(const WCHAR* text);

// Memory from the provider's allocator; throws std::bad_alloc when it returns nothing.
BYTE* ProviderAlloc(const CARD_DATA& cardData, std::size_t size);

}  // namespace Orv::Middleware::Mindel
