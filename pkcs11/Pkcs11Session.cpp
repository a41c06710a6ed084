// Session construction, session information and finding objects.
#include "pkcs11/Pkcs11Session.h"

#include <chrono>
#include <mutex>

#include "pkcs11/Module.h"
#include "terminal/Logger.h"
#include "terminal/card/Card.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::LogLevel;

// Sets up sessions, reports their state and runs the object search. A search starts in
// FindObjectsInit, which copies the caller's template, goes on through repeated FindObjects calls
// and ends in FindObjectsFinal; searchPosition_ carries the progress between the calls. Log-in
// state is read from the shared slot state, so a log-in through one session changes what a search
// or an info call on another session of the slot answers.
CK_SESSION_HANDLE NextSessionHandle() {
    static std::uint32_t counter = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        counter = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
    });
    return ++counter;
}

Pkcs11Session::Pkcs11Session(CK_SLOT_ID slotId, CK_FLAGS flags, std::shared_ptr<Terminal::Card> card,
                             std::vector<std::shared_ptr<Pkcs11Object>> objects,
                             std::shared_ptr<SlotLoginState> slotState)
    : card_(std::move(card)),
      objects_(std::move(objects)),
      slotId_(slotId),
      handle_(NextSessionHandle()),
      flags_(flags),
      slotState_(std::move(slotState)) {}

Pkcs11Session::~Pkcs11Session() = default;

// An empty type name is how a card that is present but not recognised shows itself. The operations
// call this before they touch their state, so a missing card is reported ahead of their other
// errors.
CK_RV Pkcs11Session::CheckToken() const {
    if (!card_ || !card_->IsCardPresent()) return CKR_TOKEN_NOT_PRESENT;
    if (card_->GetTypeName().empty()) return CKR_TOKEN_NOT_RECOGNIZED;
    return CKR_OK;
}

CK_RV Pkcs11Session::GetSessionInfo(CK_SESSION_INFO_PTR info) const {
    info->slotID = slotId_;
    info->flags = flags_;
    info->ulDeviceError = 0;
    const bool rw = (flags_ & CKF_RW_SESSION) != 0;
    // This looks at userType, as FindObjects does. IsLoggedIn, used by the sign, decrypt, digest
    // and encrypt calls, looks at the cached PIN instead, so log-in and log-out must change both
    // together.
    const bool user = slotState_->userType != -1;
    info->state = rw ? (user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION)
                     : (user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    return CKR_OK;
}

std::shared_ptr<Pkcs11Object> Pkcs11Session::GetObject(CK_OBJECT_HANDLE handle) const {
    // Handles count from 1: with 3 objects, handle 1 is objects_[0], while 0 and 4 give null.
    // Testing for 0 first also keeps handle - 1 from wrapping round.
    if (handle == 0 || handle > objects_.size()) return nullptr;
    return objects_[handle - 1];
}

CK_RV Pkcs11Session::FindObjectsInit(CK_ATTRIBUTE_PTR searchTemplate, CK_ULONG count) {
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    if (searchTemplate == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    // An entry that claims value bytes it does not carry cannot be matched: refused before the search
    // changes.
    for (CK_ULONG i = 0; i < count; ++i)
        if (searchTemplate[i].pValue == nullptr && searchTemplate[i].ulValueLen != 0)
            return CKR_ARGUMENTS_BAD;
    // A search that is still active is replaced without an error. Everything that can be refused
    // was checked above, so a failed call leaves the earlier search as it was.
    searchTemplate_.clear();
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto& entry = searchTemplate[i];
        // The bytes are copied because the template is needed again in later FindObjects calls,
        // when the caller's memory may be gone.
        const auto* bytes = static_cast<const std::uint8_t*>(entry.pValue);
        searchTemplate_.push_back(
            {entry.type,
             bytes ? Terminal::ByteVector(bytes, bytes + entry.ulValueLen) : Terminal::ByteVector(),
             entry.ulValueLen});
    }
    searchActive_ = true;
    searchPosition_ = 0;
    searchFound_ = 0;
    return CKR_OK;
}

CK_RV Pkcs11Session::FindObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG maxCount, CK_ULONG_PTR count) {
    if (!searchActive_) return CKR_OPERATION_NOT_INITIALIZED;
    if (handles == nullptr || maxCount == 0 || count == nullptr) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    ModuleLog(LogLevel::Debug, "FindObjects on session " + std::to_string(handle_) +
                                   ", max: " + std::to_string(maxCount) +
                                   ", currentCount: " + std::to_string(*count) + ".");
    CK_ULONG found = 0;
    const bool loggedIn = slotState_->userType != -1;
    while (searchPosition_ < objects_.size() && found < maxCount) {
        // The position moves on for skipped objects too, so the next call resumes after the last
        // object looked at. With 5 matches and maxCount 2, the calls give 2, 2, 1 and then 0
        // handles.
        const auto& object = objects_[searchPosition_++];
        // An object passed over here is not looked at again in this search, even if a log-in
        // follows before the next call.
        if (!loggedIn && !object->IsVisibleWithoutLogin()) continue;
        if (!object->MatchesTemplate(searchTemplate_)) continue;
        ModuleLog(LogLevel::Debug, "FindObjects found object " + std::to_string(object->GetHandle()) + ".");
        handles[found++] = object->GetHandle();
    }
    searchFound_ = found;
    *count = found;
    ModuleLog(LogLevel::Debug, "FindObjects found " + std::to_string(found) + " objects.");
    return CKR_OK;
}

CK_RV Pkcs11Session::FindObjectsFinal() {
    if (!searchActive_) return CKR_OPERATION_NOT_INITIALIZED;
    if (const CK_RV rv = CheckToken(); rv != CKR_OK) return rv;
    searchActive_ = false;
    searchTemplate_.clear();
    searchFound_ = 0;
    searchPosition_ = 0;
    return CKR_OK;
}

}  // namespace Orv::Middleware::Pkcs11
