// The call frame, flag checks and error kinds shared by all entry points.
#include "cardmodule/CallFrame.h"

#include <unistd.h>

#include <climits>
#include <exception>
#include <new>

#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Mindel {

namespace {

// Fetched during static initialisation and kept as a constant pointer. Log() dereferences it
// without a check, so the log manager must be able to hand out a logger while the library is still
// being loaded.
Terminal::Logger* const gLogger = Terminal::LogManager::Instance().GetLogger("Mindel");
// Has to be recursive: CardDataSession::GetContainerGuid calls back into the module through the
// provider's table while its caller may already hold the lock. With a plain mutex that nested call
// on the same thread would block on itself.
std::recursive_mutex gEntryLock;

// A std::string rather than a literal, so that ReportError can join it to plain literals with +.
const std::string kInvalidParameterEnding =
    ". And the function will return a error: SCARD_E_INVALID_PARAMETER.";

}  // namespace

Terminal::Logger& Log() { return *gLogger; }

std::recursive_mutex& EntryLock() { return gEntryLock; }

// The kinds differ in strictness. AcquireContext accepts every value, the four file and space
// kinds accept zero alone, and ChangeAuthenticator refuses one particular value. The refusing
// branches write the closing line themselves, so a caller that gets false needs no further
// ReportError for the log.
bool ValidateFlags(DWORD flags, FlagCheckKind kind) {
    switch (kind) {
        case FlagCheckKind::AcquireContext:
            // The flag is only noted in the log; the answer is true with or without it.
            if (flags == kSecureKeyInjectionNoCardMode)
                Log().Write(Terminal::Debug, "Passed flags are: CARD_SECURE_KEY_INJECTION_NO_CARD_MODE");
            return true;
        case FlagCheckKind::ReadFile:
        case FlagCheckKind::EnumFiles:
        case FlagCheckKind::WriteFile:
        case FlagCheckKind::QueryFreeSpace: {
            if (flags == 0) return true;
            // Needed just for the closing line; the last alternative stands for QueryFreeSpace,
            // the one kind left in this group.
            const char* name = kind == FlagCheckKind::ReadFile    ? "CardReadFile"
                               : kind == FlagCheckKind::EnumFiles ? "CardEnumFiles"
                               : kind == FlagCheckKind::WriteFile ? "CardWriteFile"
                                                                  : "CardQueryFreeSpace";
            Log().Write(Terminal::Error, "dwFlags must be zero.");
            Log().Write(Terminal::Error, std::string("EXIT ") + name + ".\n\n");
            return false;
        }
        case FlagCheckKind::ChangeAuthenticator:
            if (flags == kAuthenticatePinPin) {
                Log().Write(Terminal::Debug, "Passed flags are: CARD_AUTHENTICATE_PIN_PIN");
                return true;
            }
            // The comparison is for equality, not a bit test: 1 is refused, while 0, for instance,
            // goes on without a log line.
            if (flags != kAuthenticatePinChallengeResponse) return true;
            Log().Write(Terminal::Error, "Currently only CARD_AUTHENTICATE_PIN_PIN supported.");
            Log().Write(Terminal::Error, "EXIT CardChangeAuthenticator.\n\n");
            return false;
    }
    // Each named kind returns inside the switch, so this point is reached by a number cast to
    // FlagCheckKind that matches none of them, such as 6.
    Log().Write(Terminal::Error, "Unknown function.");
    return false;
}

// Forwards to the int overload, which holds the whole mapping.
DWORD ReportError(const std::string& function, CardApiErrorKind kind, DWORD value) {
    return ReportError(function, static_cast<int>(kind), value);
}

// Takes a plain int so that a number outside CardApiErrorKind can be reported too; it ends in the
// default case. `value` is a detail for the text, except for InternalError, where it is also the
// returned code.
DWORD ReportError(const std::string& function, int kind, DWORD value) {
    // Decimal, so a status passed as value shows in the log as 2148532228 for 0x80100004.
    const std::string number = std::to_string(value);
    std::string line;
    DWORD code = kUnexpected;
    // The enum has int as its fixed underlying type, so casting an unlisted number is well defined
    // and simply matches no case.
    switch (static_cast<CardApiErrorKind>(kind)) {
        case CardApiErrorKind::FileNotFound:
            line = "File not found. And the function will return a error: SCARD_E_FILE_NOT_FOUND.";
            code = kFileNotFound;
            break;
        case CardApiErrorKind::DirNotFound:
            line = "File not found. And the function will return a error: SCARD_E_DIR_NOT_FOUND.";
            code = kDirNotFound;
            break;
        case CardApiErrorKind::RsaExponentTooLong:
            line = "RSA exponent to long. And the function will return a error: SCARD_E_UNEXPECTED.";
            code = kUnexpected;
            break;
        case CardApiErrorKind::InvalidContainerIndex:
            line = "Invalid container index: " + number;
            code = kNoKeyContainer;
            break;
        case CardApiErrorKind::EmptyData:
            line = "Passed data is empty" + kInvalidParameterEnding;
            code = kInvalidParameter;
            break;
        case CardApiErrorKind::InvalidVersion:
            line = "Invalid version: " + number +
                   ". And the function will return a error: ERROR_REVISION_MISMATCH.";
            code = kRevisionMismatch;
            break;
        case CardApiErrorKind::InvalidKeySpec:
            line = "Invalid Keyspec: " + number + kInvalidParameterEnding;
            code = kInvalidParameter;
            break;
        case CardApiErrorKind::InvalidAlgId:
            line = "Invalid ALG_ID: " + number + kInvalidParameterEnding;
            code = kInvalidParameter;
            break;
        case CardApiErrorKind::InvalidPadding:
            line = "Invalid padding: " + number + kInvalidParameterEnding;
            code = kInvalidParameter;
            break;
        case CardApiErrorKind::InvalidUser:
            line = "Invalid User" + kInvalidParameterEnding;
            code = kInvalidParameter;
            break;
        case CardApiErrorKind::InvalidRequest:
            line = "Invalid request" + kInvalidParameterEnding;
            code = kInvalidParameter;
            break;
        case CardApiErrorKind::SessionPinsNotSupported:
            line = "The Mindel does not support session PINs" + kInvalidParameterEnding;
            code = kInvalidParameter;
            break;
        case CardApiErrorKind::ExternalPinsNotSupported:
            line = "The Mindel does not support external PINs" + kInvalidParameterEnding;
            code = kInvalidParameter;
            break;
        case CardApiErrorKind::InternalError:
            line = "Internal error: " + number + ". And the function will return a error:" + number;
            // The caller's own code is passed through unchanged. It must therefore not be zero, or
            // the entry point would answer success after writing an error line.
            code = value;
            break;
        case CardApiErrorKind::InsufficientBuffer:
            line = "Invalid buffer length. The calculated length in the Mindel is:" + number +
                   ". And the function will return a error: ERROR_INSUFFICIENT_BUFFER.";
            // A plain Win32 code, unlike the SCARD values around it; `value` carries the length
            // that would have been needed.
            code = kInsufficientBuffer;
            break;
        case CardApiErrorKind::WrongPin:
            line = "Invalid pin.";
            code = kWrongChv;
            break;
        case CardApiErrorKind::CardBlocked:
            line = "Card is blocked or inactive.";
            code = kChvBlocked;
            break;
        default:
            line = "Unhandled exception. Received data:" + number +
                   ". Function will return error: SCARD_E_UNEXPECTED.";
            code = kUnexpected;
            break;
    }
    Log().Write(Terminal::Error, line);
    // RunFrame writes a closing line just for success, so the failing path gets its closing line
    // here.
    Log().Write(Terminal::Debug, "EXIT" + function + ".\n\n");
    return code;
}

void LogHostProcess() {
    // readlink adds no terminator and cuts a longer path without notice. The string is therefore
    // built from the returned length, and a failure (-1) gives an empty log line.
    char path[PATH_MAX + 1] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
    Log().Write(Terminal::Informational,
                length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "");
}

// The caller sees nothing but a DWORD, so failures inside the body have to become codes here. An
// error code that the body returns by itself passes through unchanged and gets no closing line
// from the frame.
DWORD RunFrame(const char* function, const std::function<DWORD()>& body) {
    Log().Write(Terminal::Debug, std::string("ENTER ") + function);
    try {
        // Declared outside the inner block so that the lock is released before the closing line is
        // written, while the result is still available.
        DWORD result;
        {
            std::lock_guard guard(EntryLock());
            result = body();
        }
        if (result == kSuccess) Log().Write(Terminal::Debug, std::string("EXIT ") + function + ".\n\n");
        return result;
    } catch (const Terminal::TerminalException& error) {
        // Falls through to the common return below the handlers, as do the two last handlers.
        Log().Write(Terminal::Error, std::string("Function ") + function +
                                         " failed. With the following error: " + error.what());
    } catch (const std::bad_alloc& error) {
        // The provider's allocator gave nothing: say so rather than report a card fault.
        Log().Write(Terminal::Debug, std::string("Exception in Mindel. Message: ") + error.what());
        // std::bad_alloc derives from std::exception, so its handler must stay above the general
        // one; in the other order ProviderAlloc's failure would be answered as kUnexpected.
        return kNoMemory;
    } catch (const std::exception& error) {
        Log().Write(Terminal::Debug, std::string("Exception in Mindel. Message: ") + error.what());
    } catch (...) {
        Log().Write(Terminal::Debug, "Unhandled exception in Mindel.");
    }
    return kUnexpected;
}

std::string Dump(const Terminal::ByteVector& bytes) { return Dump(bytes.data(), bytes.size()); }

std::string Dump(const BYTE* bytes, std::size_t count) {
    return Terminal::HexText(bytes, count, Terminal::HexCase::Lower);
}

// A null pointer gives an empty string; any other pointer must lead to zero-terminated text. Each
// unit keeps just its low byte: u'A' (0x0041) stays "A", but 0x0141 would also become "A".
std::string Narrow(const WCHAR* text) {
    std::string narrow;
    if (text == nullptr) return narrow;
    for (; *text != 0; ++text) narrow.push_back(static_cast<char>(*text));
    return narrow;
}

// The memory belongs to the provider's heap, so it has to be released with pfnCspFree, not with
// delete or free. Inside a RunFrame body the thrown std::bad_alloc becomes kNoMemory.
BYTE* ProviderAlloc(const CARD_DATA& cardData, std::size_t size) {
    // A table without an allocator is treated like an exhausted one.
    if (cardData.pfnCspAlloc == nullptr) throw std::bad_alloc();
    auto* memory = static_cast<BYTE*>(cardData.pfnCspAlloc(size));
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace Orv::Middleware::Mindel
