// PIN verification and change. The module keeps no authentication state: the card keeps it. PIN values are
// copied only into buffers that are wiped after use, and never reach the log.
#include <functional>
#include <string>

#include "cardmodule/CallFrame.h"
#include "cardmodule/CardDataSession.h"
#include "cardmodule/EntryPoints.h"
#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Mindel {

namespace {

// The PIN bytes as 8-bit text, wiped when it goes.
class PinText {
public:
    // A null pointer gives an empty text whatever the count says, since building a string from
    // null with a nonzero count is undefined. The count also keeps null bytes inside the PIN.
    PinText(const BYTE* bytes, DWORD count)
        : text_(bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), count) : std::string()) {
    }
    ~PinText() {
        // Access through volatile keeps the compiler from dropping writes to memory that is about
        // to be released.
        volatile char* data = text_.data();
        for (std::size_t i = 0; i < text_.size(); ++i) data[i] = 0;
    }
    // Copying is forbidden so that a PIN is not duplicated by accident; each object wipes just its
    // own text.
    PinText(const PinText&) = delete;
    PinText& operator=(const PinText&) = delete;
    // The reference is valid only while the object lives, so it must not be kept beyond the entry
    // point that created it.
    const std::string& Get() const { return text_; }

private:
    std::string text_;
};

// Only the exact lower-case name "user" matches; null and other spellings are refused.
bool IsUser(const WCHAR* userId) { return userId != nullptr && std::u16string(userId) == u"user"; }

// Uses the low byte of the id as two hex digits, so PIN id 2 becomes "02", the same reference that
// the functions taking a user name pass as a constant.
std::string PinReference(PIN_ID pinId) {
    return Terminal::ByteToString(static_cast<BYTE>(pinId), Terminal::Encoding::Hex);
}

// Runs a PIN command and answers for it: a wrong PIN, a PIN whose tries are used up, and a card taken out
// each by its own code. Other failures reach the frame.
DWORD AnswerPinCommand(const char* name, CardDataSession& session,
                       const std::function<CardDataSession::PinAnswer()>& command) {
    try {
        // The command runs inside the try block, so a card pulled out in the middle of it is
        // caught below. A wrong PIN is an ordinary answer and not an exception.
        switch (command()) {
            case CardDataSession::PinAnswer::Accepted:
                return kSuccess;
            case CardDataSession::PinAnswer::Blocked:
                return ReportError(name, CardApiErrorKind::CardBlocked, 0);
            // Leaves the switch for the WrongPin report below it.
            case CardDataSession::PinAnswer::Wrong:
                break;
        }
        return ReportError(name, CardApiErrorKind::WrongPin, 0);
    } catch (const Terminal::TerminalException& e) {
        // Under secure messaging a lost card arrives as a broken channel: the card is asked.
        const bool removed = e.Is(Terminal::TerminalError::CardHasBeenRemoved) ||
                             e.Is(Terminal::TerminalError::CardNotPresent) || !session.IsCardPresent();
        // Rethrows the same exception, so RunFrame sees the original error. The card is asked for
        // its presence only if the error itself does not already say that it is gone.
        if (!removed) throw;
        Log().Write(Terminal::Error, std::string("Function ") + name + " failed. The card has been removed.");
        return kRemovedCard;
    }
}

}  // namespace

DWORD CardAuthenticatePin(PCARD_DATA pCardData, WCHAR* pwszUserId, BYTE* pbPin, DWORD cbPin,
                          DWORD* pcAttemptsRemaining) {
    static const char* const kName = "CardAuthenticatePin";
    return RunFrame(kName, [&]() -> DWORD {
        if (pCardData == nullptr) return kInvalidParameter;
        // Copied before the checks that follow, and wiped on every way out, whether by return or
        // by exception.
        const PinText pin(pbPin, cbPin);
        Log().Write(Terminal::Debug, "User ID: " + Narrow(pwszUserId));
        if (!IsUser(pwszUserId)) return ReportError(kName, CardApiErrorKind::InvalidUser, 0);
        CardDataSession session(pCardData, "01");
        // Asked before the PIN is sent, so a card that is already blocked gets no further PIN
        // command. This function does not write the attempt counter on that path.
        if (session.IsCardBlocked()) return ReportError(kName, CardApiErrorKind::CardBlocked, 0);
        // The lambda refers to the local PIN and session, which is sound because AnswerPinCommand
        // runs it before returning and does not keep it. The user name always stands for PIN "02".
        return AnswerPinCommand(kName, session,
                                [&] { return session.VerifyPin(pin.Get(), pcAttemptsRemaining, "02"); });
    });
}

DWORD CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, BYTE* pbPinData, DWORD cbPinData,
                         BYTE**, DWORD*, DWORD* pcAttemptsRemaining) {
    static const char* const kName = "CardAuthenticateEx";
    return RunFrame(kName, [&]() -> DWORD {
        if (pCardData == nullptr) return kInvalidParameter;
        const PinText pin(pbPinData, cbPinData);
        // Here the caller chooses the PIN, in contrast to CardAuthenticatePin with its fixed
        // reference.
        const std::string reference = PinReference(PinId);
        Log().Write(Terminal::Debug, "PIN ID: " + reference);
        // Session PINs are refused before a session is opened, and the two output parameters for
        // them are never written. The flags are compared as whole values and not as single bits.
        if (dwFlags == kAuthenticateGenerateSessionPin || dwFlags == kAuthenticateSessionPin)
            return ReportError(kName, CardApiErrorKind::SessionPinsNotSupported, 0);
        // This flag only leaves a trace in the log; the verification goes on as without it.
        if (dwFlags == kPinSilentContext)
            Log().Write(Terminal::Debug,
                        "CARD_PIN_SILENT_CONTEXT passed to Mindel CardAuthenticateEx function.");
        CardDataSession session(pCardData, "01");
        if (session.IsCardBlocked()) return ReportError(kName, CardApiErrorKind::CardBlocked, 0);
        return AnswerPinCommand(kName, session,
                                [&] { return session.VerifyPin(pin.Get(), pcAttemptsRemaining, reference); });
    });
}

DWORD CardChangeAuthenticator(PCARD_DATA pCardData, WCHAR* pwszUserId, BYTE* pbCurrentAuthenticator,
                              DWORD cbCurrentAuthenticator, BYTE* pbNewAuthenticator,
                              DWORD cbNewAuthenticator, DWORD, DWORD dwFlags, DWORD* pcAttemptsRemaining) {
    static const char* const kName = "CardChangeAuthenticator";
    return RunFrame(kName, [&]() -> DWORD {
        // Checked before any PIN is copied, so a call with wrong flags creates no buffer that has
        // to be wiped.
        if (!ValidateFlags(dwFlags, FlagCheckKind::ChangeAuthenticator)) return kInvalidParameter;
        if (pCardData == nullptr) return kInvalidParameter;
        Log().Write(Terminal::Debug, "User ID: " + Narrow(pwszUserId));
        if (!IsUser(pwszUserId)) return ReportError(kName, CardApiErrorKind::InvalidUser, 0);
        // Both values are held in wiping buffers until the function returns, which covers the
        // blocked card and the removed card as well as success.
        const PinText current(pbCurrentAuthenticator, cbCurrentAuthenticator);
        const PinText next(pbNewAuthenticator, cbNewAuthenticator);
        CardDataSession session(pCardData, "01");
        if (session.IsCardBlocked()) return ReportError(kName, CardApiErrorKind::CardBlocked, 0);
        // One ChangePin call carries the old and the new value, so no separate verification comes
        // first and a wrong current PIN comes back as the answer to the change. The caller's retry
        // count is not used.
        return AnswerPinCommand(kName, session, [&] {
            return session.ChangePin(current.Get(), next.Get(), pcAttemptsRemaining, "02");
        });
    });
}

DWORD CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                BYTE* pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                PIN_ID dwTargetPinId, BYTE* pbTargetData, DWORD cbTargetData, DWORD,
                                DWORD* pcAttemptsRemaining) {
    static const char* const kName = "CardChangeAuthenticatorEx";
    return RunFrame(kName, [&]() -> DWORD {
        if (!ValidateFlags(dwFlags, FlagCheckKind::ChangeAuthenticator)) return kInvalidParameter;
        if (pCardData == nullptr) return kInvalidParameter;
        // The copies exist before the two ids are compared, and a mismatch wipes them on return
        // just like a completed change.
        const PinText current(pbAuthenticatingPinData, cbAuthenticatingPinData);
        const PinText next(pbTargetData, cbTargetData);
        Log().Write(Terminal::Debug, "Authenticating PIN ID: " + std::to_string(dwAuthenticatingPinId));
        Log().Write(Terminal::Debug, "Target PIN ID: " + std::to_string(dwTargetPinId));
        // A PIN is changed with its own current value: another PIN cannot authenticate the change.
        if (dwAuthenticatingPinId != dwTargetPinId) return kInvalidParameter;
        // The ids are known to be equal at this point, so either would give the same reference.
        const std::string reference = PinReference(dwTargetPinId);
        CardDataSession session(pCardData, "01");
        if (session.IsCardBlocked()) return ReportError(kName, CardApiErrorKind::CardBlocked, 0);
        // Same path as CardChangeAuthenticator, except that the reference comes from the caller's
        // PIN id.
        return AnswerPinCommand(kName, session, [&] {
            return session.ChangePin(current.Get(), next.Get(), pcAttemptsRemaining, reference);
        });
    });
}

// Reports success without opening a session, so a PIN verified on the card stays verified. A
// caller must not take kSuccess as proof that the card has been locked again.
DWORD CardDeauthenticate(PCARD_DATA, WCHAR*, DWORD) {
    return RunFrame("CardDeauthenticate", [] {
        Log().Write(Terminal::Debug, "User (pseudo)deauthenticated.");
        return kSuccess;
    });
}

// Behaves like CardDeauthenticate: the set of PINs is not looked at, and nothing changes on the
// card.
DWORD CardDeauthenticateEx(PCARD_DATA, PIN_SET, DWORD) {
    return RunFrame("CardDeauthenticateEx", [] {
        Log().Write(Terminal::Debug, "User (pseudo)deauthenticated.");
        return kSuccess;
    });
}

}  // namespace Orv::Middleware::Mindel
