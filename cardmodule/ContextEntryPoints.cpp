// CardAcquireContext and the entry points that answer without the card: context deletion, capabilities, free
// space, and the operations the module refuses.
#include "cardmodule/CallFrame.h"
#include "cardmodule/EntryPoints.h"

namespace Orv::Middleware::Mindel {

namespace {

// Shared body of the operations this module turns down. It goes through RunFrame under the calling
// entry point's own name, so a refusal is framed like a working call, and the result is
// kUnsupportedFeature whatever the arguments were.
DWORD Refuse(const char* function) {
    return RunFrame(function, [] {
        Log().Write(Terminal::Debug,
                    "\n" + std::string(24, '-') + "\nNOT IMPLEMENTED!\n" + std::string(22, '-'));
        return kUnsupportedFeature;
    });
}

// Writes the function table through which the host reaches the module after acquisition. Refused
// operations get a slot too, so calling one yields an error code instead of a jump through an
// unset pointer. CardAcquireContext calls this only after its checks have passed; a failed
// acquisition leaves the slots as the caller had them.
void FillFunctionSlots(CARD_DATA& data) {
    data.pfnCardDeleteContext = CardDeleteContext;
    data.pfnCardQueryCapabilities = CardQueryCapabilities;
    data.pfnCardDeleteContainer = CardDeleteContainer;
    data.pfnCardCreateContainer = CardCreateContainer;
    data.pfnCardGetContainerInfo = CardGetContainerInfo;
    data.pfnCardAuthenticatePin = CardAuthenticatePin;
    data.pfnCardGetChallenge = CardGetChallenge;
    data.pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
    data.pfnCardUnblockPin = CardUnblockPin;
    data.pfnCardChangeAuthenticator = CardChangeAuthenticator;
    data.pfnCardDeauthenticate = CardDeauthenticate;
    data.pfnCardCreateDirectory = CardCreateDirectory;
    data.pfnCardDeleteDirectory = CardDeleteDirectory;
    data.pfnCardCreateFile = CardCreateFile;
    data.pfnCardReadFile = CardReadFile;
    data.pfnCardWriteFile = CardWriteFile;
    data.pfnCardDeleteFile = CardDeleteFile;
    data.pfnCardEnumFiles = CardEnumFiles;
    data.pfnCardGetFileInfo = CardGetFileInfo;
    data.pfnCardQueryFreeSpace = CardQueryFreeSpace;
    data.pfnCardQueryKeySizes = CardQueryKeySizes;
    data.pfnCardSignData = CardSignData;
    data.pfnCardRSADecrypt = CardRSADecrypt;
    // These slots are written only for version 6 and up; for a lower version the fields stay
    // untouched. The version tested is the one CardAcquireContext has settled on, not the one the
    // host first offered.
    if (data.dwVersion > 5) {
        data.pfnCardGetChallengeEx = CardGetChallengeEx;
        data.pfnCardAuthenticateEx = CardAuthenticateEx;
        data.pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
        data.pfnCardDeauthenticateEx = CardDeauthenticateEx;
        data.pfnCardGetContainerProperty = CardGetContainerProperty;
        data.pfnCardSetContainerProperty = CardSetContainerProperty;
        data.pfnCardGetProperty = CardGetProperty;
        data.pfnCardSetProperty = CardSetProperty;
    }
}

}  // namespace

// The context argument is not read, so there is nothing to release here and even a null pointer
// gives success.
DWORD CardDeleteContext(PCARD_DATA) {
    return RunFrame("CardDeleteContext", [] {
        Log().Write(Terminal::Debug, "Context deleted.");
        return kSuccess;
    });
}

DWORD CardQueryCapabilities(PCARD_DATA, CARD_CAPABILITIES* pCardCapabilities) {
    return RunFrame("CardQueryCapabilities", [&] {
        // Checked before the first write. The caller's dwVersion is not examined but simply
        // overwritten with 1.
        if (pCardCapabilities == nullptr) return kInvalidParameter;
        pCardCapabilities->dwVersion = 1;
        pCardCapabilities->fCertificateCompression = 1;
        // Agrees with CardCreateContainer, which refuses every request.
        pCardCapabilities->fKeyGen = 0;
        Log().Write(Terminal::Debug,
                    "Version: CARD_CAPABILITIES_CURRENT_VERSION, Certificate compression: TRUE, "
                    "Key generation: FALSE.");
        return kSuccess;
    });
}

DWORD CardQueryFreeSpace(PCARD_DATA, DWORD dwFlags, CARD_FREE_SPACE_INFO* pCardFreeSpaceInfo) {
    return RunFrame("CardQueryFreeSpace", [&] {
        // Flags are judged before the pointer. Both failures give the same code and leave the
        // caller's structure unwritten.
        if (!ValidateFlags(dwFlags, FlagCheckKind::QueryFreeSpace)) return kInvalidParameter;
        if (pCardFreeSpaceInfo == nullptr) return kInvalidParameter;
        pCardFreeSpaceInfo->dwVersion = 1;
        // Zero bytes and zero free containers fit a module that refuses to create files and
        // containers. The maximum below, 65535, is a fixed number and is not read from the card.
        pCardFreeSpaceInfo->dwBytesAvailable = 0;
        pCardFreeSpaceInfo->dwKeyContainersAvailable = 0;
        pCardFreeSpaceInfo->dwMaxKeyContainers = 0xFFFF;
        Log().Write(Terminal::Debug,
                    "Bytes Available: 0, Key Containers Available: 0, Max Key Containers: 0xffff, "
                    "Version: CARD_FREE_SPACE_INFO_CURRENT_VERSION.");
        return kSuccess;
    });
}

// The refused operations leave their parameters unnamed because none is read: a null context or an
// out-of-range index gets the same answer as valid input.
DWORD CardDeleteContainer(PCARD_DATA, BYTE, DWORD) { return Refuse("CardDeleteContainer"); }
DWORD CardCreateContainer(PCARD_DATA, BYTE, DWORD, DWORD, DWORD, BYTE*) {
    return Refuse("CardCreateContainer");
}
// The output pointer and length are not written, so after this call they still hold whatever the
// caller put there.
DWORD CardGetChallenge(PCARD_DATA, BYTE**, DWORD*) { return Refuse("CardGetChallenge"); }
DWORD CardAuthenticateChallenge(PCARD_DATA, BYTE*, DWORD, DWORD*) {
    return Refuse("CardAuthenticateChallenge");
}
DWORD CardUnblockPin(PCARD_DATA, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD) {
    return Refuse("CardUnblockPin");
}
DWORD CardCreateDirectory(PCARD_DATA, char*, DWORD) { return Refuse("CardCreateDirectory"); }
DWORD CardDeleteDirectory(PCARD_DATA, char*) { return Refuse("CardDeleteDirectory"); }
DWORD CardCreateFile(PCARD_DATA, char*, char*, DWORD, DWORD) { return Refuse("CardCreateFile"); }
DWORD CardDeleteFile(PCARD_DATA, char*, char*, DWORD) { return Refuse("CardDeleteFile"); }
DWORD CardGetFileInfo(PCARD_DATA, char*, char*, void*) { return Refuse("CardGetFileInfo"); }
// The host finds this one in the table only when the agreed version is above 5.
DWORD CardGetChallengeEx(PCARD_DATA, PIN_ID, BYTE**, DWORD*, DWORD) { return Refuse("CardGetChallengeEx"); }
DWORD CardSetContainerProperty(PCARD_DATA, BYTE, const WCHAR*, BYTE*, DWORD, DWORD) {
    return Refuse("CardSetContainerProperty");
}
DWORD CardSetProperty(PCARD_DATA, const WCHAR*, BYTE*, DWORD, DWORD) { return Refuse("CardSetProperty"); }

}  // namespace Orv::Middleware::Mindel

// C linkage keeps the exported name unmangled, so a host can look it up by name; the other
// operations are then reached through the table filled here. The order of the checks decides which
// error a caller sees when several things are wrong.
extern "C" Orv::Middleware::Mindel::DWORD CardAcquireContext(Orv::Middleware::Mindel::PCARD_DATA pCardData,
                                                             Orv::Middleware::Mindel::DWORD dwFlags) {
    using namespace Orv::Middleware::Mindel;
    namespace Terminal = Orv::Middleware::Terminal;
    return RunFrame("CardAcquireContext", [&] {
        ValidateFlags(dwFlags, FlagCheckKind::AcquireContext);
        LogHostProcess();
        // Comes before the null check, so this mode with a null pCardData reports
        // kUnsupportedFeature, not kInvalidParameter.
        if (dwFlags == kSecureKeyInjectionNoCardMode) return kUnsupportedFeature;
        if (pCardData == nullptr) {
            Log().Write(Terminal::Debug, "Passed ATR:");
            return kInvalidParameter;
        }
        if (pCardData->dwVersion < kCardDataCurrentVersion) return kRevisionMismatch;
        // A newer host is brought down to the module's version, and the host sees the change in
        // its own structure. Older hosts were rejected above, so from here on dwVersion equals
        // kCardDataCurrentVersion.
        if (pCardData->dwVersion > kCardDataCurrentVersion) pCardData->dwVersion = kCardDataCurrentVersion;
        // Logged before the pointers are validated, so a missing ATR has to be handled here: Dump
        // is called only for a non-null pointer.
        Log().Write(
            Terminal::Debug,
            "Passed ATR:" + (pCardData->pbAtr != nullptr ? Dump(pCardData->pbAtr, pCardData->cbAtr) : ""));
        // A failure here or at the handle check below leaves an already lowered dwVersion in
        // place.
        if (pCardData->pbAtr == nullptr || pCardData->pwszCardName == nullptr) return kInvalidParameter;
        if (pCardData->hScard == 0 || pCardData->hSCardCtx == 0) return kInvalidParameter;
        FillFunctionSlots(*pCardData);
        return kSuccess;
    });
}
