// The session, object, finding and login entry points.
#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Slot.h"
#include "pkcs11/SlotEvents.h"
#include "terminal/Logger.h"

using namespace Orv::Middleware::Pkcs11;
using Orv::Middleware::Terminal::LogLevel;

namespace {

// Looks the session up and runs the work on it; CKR_SESSION_HANDLE_INVALID when it is not open.
template <typename Work>
CK_RV WithSession(CK_SESSION_HANDLE handle, Work&& work) {
    // Runs before the checks inside the work, so the session handle is judged first:
    // C_GetSessionInfo with an unknown handle and a null pInfo answers CKR_SESSION_HANDLE_INVALID,
    // not CKR_ARGUMENTS_BAD.
    const auto session = FindSession(handle);
    return session ? work(*session) : CKR_SESSION_HANDLE_INVALID;
}

}  // namespace

extern "C" {

// The slot opens the session, and the module's map takes it under its own handle only on CKR_OK,
// so a failed open leaves no entry. C_CloseSession and C_CloseAllSessions take the entries out
// again.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
    return RunFrame("C_OpenSession", InitTest::Required, [&] {
        // Comes before the slot is used: the retry can bind a second key set to a free slot, which
        // then has its token by the time the session is opened on it.
        RetryUndecidedSecondApplicationSlots();
        const auto slot = FindSlot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        std::shared_ptr<Pkcs11Session> session;
        const CK_RV rv = slot->OpenSession(flags, phSession, session);
        if (rv == CKR_OK) Module().sessions[session->GetHandle()] = session;
        return rv;
    });
}

// The caller names only the session, so the slot is reached through the session's slot id. The
// slot closes first and the map entry goes only on CKR_OK; after a refused close the session stays
// in the map.
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return RunFrame("C_CloseSession", InitTest::Required, [&] {
        const auto session = FindSession(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        const auto slot = FindSlot(session->GetSlotId());
        // The caller gave no slot id, so a slot that cannot be found is reported as a bad session
        // handle.
        if (!slot) return CKR_SESSION_HANDLE_INVALID;
        const CK_RV rv = slot->CloseSession(hSession);
        if (rv == CKR_OK) Module().sessions.erase(hSession);
        return rv;
    });
}

// The handlers for removed cards and readers call this too, while they hold the module mutex, so
// it also runs nested inside another entry point. A slot with no session in the map still answers
// CKR_OK.
CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return RunFrame("C_CloseAllSessions", InitTest::Required, [&] {
        const auto slot = FindSlot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        slot->CloseAllSessions();
        auto& sessions = Module().sessions;
        // erase returns the entry after the removed one, so the walk never steps on from an erased
        // iterator. With sessions on slots 1, 2 and 1 and slotID 1, only the one on slot 2 stays.
        for (auto it = sessions.begin(); it != sessions.end();)
            it = it->second->GetSlotId() == slotID ? sessions.erase(it) : std::next(it);
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return RunFrame("C_GetSessionInfo", InitTest::Required, [&] {
        return WithSession(hSession, [&](Pkcs11Session& session) {
            return pInfo == nullptr ? CKR_ARGUMENTS_BAD : session.GetSessionInfo(pInfo);
        });
    });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return RunFrame("C_Login", InitTest::Required, [&] {
        // A null PIN is refused only when a length comes with it; null with length 0 is passed on
        // to the session.
        if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
        // CKU_SO and other types are turned away before the session is looked up, so they get this
        // answer even with an unknown handle.
        if (userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC) return CKR_USER_TYPE_INVALID;
        return WithSession(hSession, [&](Pkcs11Session& session) {
            // The log names the session alone; the PIN and its length must stay out of it.
            ModuleLog(LogLevel::Debug, "C_Login to session " + std::to_string(hSession) + ".");
            return session.Login(pPin, ulPinLen, userType);
        });
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return RunFrame("C_Logout", InitTest::Required, [&] {
        return WithSession(hSession, [&](Pkcs11Session& session) {
            ModuleLog(LogLevel::Debug, "C_Logout from session " + std::to_string(hSession) + ".");
            return session.Logout();
        });
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return RunFrame("C_SetPIN", InitTest::Required, [&] {
        return WithSession(hSession, [&](Pkcs11Session& session) {
            // Tested before the PINs, so a read-only session gives this answer even when the
            // pointers are bad as well.
            if ((session.GetFlags() & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
            if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0))
                return CKR_ARGUMENTS_BAD;
            return session.SetPin(pOldPin, ulOldLen, pNewPin, ulNewLen);
        });
    });
}

// The three search calls pass the handle's session the caller's arguments unchanged, so a search
// belongs to its session and this layer keeps nothing about it.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return RunFrame("C_FindObjectsInit", InitTest::Required, [&] {
        return WithSession(hSession, [&](Pkcs11Session& s) { return s.FindObjectsInit(pTemplate, ulCount); });
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
    return RunFrame("C_FindObjects", InitTest::Required, [&] {
        return WithSession(hSession, [&](Pkcs11Session& s) {
            return s.FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
        });
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return RunFrame("C_FindObjectsFinal", InitTest::None, [&] {
        return WithSession(hSession, [&](Pkcs11Session& s) { return s.FindObjectsFinal(); });
    });
}

// No size is ever given: the best a call can get is CKR_INFORMATION_SENSITIVE, and *pulSize is
// left as it was.
CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    return RunFrame("C_GetObjectSize", InitTest::Required, [&] {
        return WithSession(hSession, [&](Pkcs11Session& s) {
            // Handles are measured against the number of objects: with five objects, 5 passes and
            // 6 is refused.
            if (hObject > s.GetObjects().size()) return CKR_OBJECT_HANDLE_INVALID;
            if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
            return CKR_INFORMATION_SENSITIVE;
        });
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
    return RunFrame("C_GetAttributeValue", InitTest::None, [&] {
        // Checked ahead of the session, unlike the pointers in C_GetSessionInfo and C_SetPIN: a
        // null template wins over an unknown session handle.
        if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
        return WithSession(hSession, [&](Pkcs11Session& s) {
            const auto object = s.GetObject(hObject);
            return object ? object->GetAttributeValue(pTemplate, ulCount) : CKR_OBJECT_HANDLE_INVALID;
        });
    });
}

// Objects cannot be changed through this call. The template is tested for null but never read, and
// its count is unused; an open session leads to either a bad object handle or
// CKR_ATTRIBUTE_READ_ONLY.
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG) {
    return RunFrame("C_SetAttributeValue", InitTest::None, [&] {
        if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
        return WithSession(hSession, [&](Pkcs11Session& s) {
            return hObject > s.GetObjects().size() ? CKR_OBJECT_HANDLE_INVALID : CKR_ATTRIBUTE_READ_ONLY;
        });
    });
}

}  // extern "C"
