// CardGetProperty: what the provider asks about the card as a whole. Most answers are the module's constants;
// the card identifier and the PIN list come from the card, three records from the module's own query entry
// points, reached through the CARD_DATA table.
#include <cstring>
#include <string>

#include "cardmodule/CallFrame.h"
#include "cardmodule/CardDataSession.h"
#include "cardmodule/EntryPoints.h"

namespace Orv::Middleware::Mindel {

namespace {

// Ties a property name, compared exactly and with case, to the byte count of its answer.
struct PropertyEntry {
    const char* name;
    // Serves three times in CardGetProperty: as the length reported to the caller, as the least
    // buffer accepted and as the number of bytes dumped to the log.
    DWORD length;
};

// A name missing here is refused before any branch is tried. One listed here without a branch of
// its own in CardGetProperty falls into the last else and answers 1, so a new property needs both.
constexpr PropertyEntry kProperties[] = {
    {"Capabilities", sizeof(CARD_CAPABILITIES)},
    {"Key Sizes", sizeof(CARD_KEY_SIZES)},
    {"Free Space", sizeof(CARD_FREE_SPACE_INFO)},
    {"Read Only Mode", 4},
    {"Supports Windows x.509 Enrollment", 4},
    {"Cache Mode", 4},
    {"Card Identifier", 16},
    {"Card Serial Number", 16},
    {"PIN Information", sizeof(PIN_INFO)},
    {"PIN List", 4},
    {"PIN Strength Verify", 4},
};

// Copying bytes asks nothing of the alignment of the caller's buffer. Four bytes must be there,
// which the table's length check has settled before any call.
void PutValue(BYTE* data, DWORD value) { std::memcpy(data, &value, sizeof(value)); }

}  // namespace

// The needed length is stored before the buffer is judged, so a caller can ask for it first: "PIN
// List" with cbData 0 sets *pdwDataLen to 4 and ends in InsufficientBuffer. dwFlags matters for
// "PIN Information" alone, where it selects the PIN.
DWORD CardGetProperty(PCARD_DATA pCardData, const WCHAR* wszProperty, BYTE* pbData, DWORD cbData,
                      DWORD* pdwDataLen, DWORD dwFlags) {
    static const char* const kName = "CardGetProperty";
    return RunFrame(kName, [&]() -> DWORD {
        if (pCardData == nullptr || wszProperty == nullptr || pdwDataLen == nullptr) return kInvalidParameter;
        const std::string property = Narrow(wszProperty);
        Log().Write(Terminal::Debug, "Requested property: " + property);
        const PropertyEntry* entry = nullptr;
        for (const auto& candidate : kProperties)
            if (property == candidate.name) entry = &candidate;
        // An unknown name leaves *pdwDataLen untouched.
        if (entry == nullptr) return ReportError(kName, CardApiErrorKind::InvalidRequest, 0);
        *pdwDataLen = entry->length;
        if (entry->length > cbData)
            return ReportError(kName, CardApiErrorKind::InsufficientBuffer, entry->length);
        // Tested only after the size, so that a null buffer with cbData 0 still gets the length
        // query's answer.
        if (pbData == nullptr) return kInvalidParameter;

        if (property == "Capabilities" || property == "Key Sizes" || property == "Free Space") {
            DWORD result;
            if (property == "Capabilities")
                result = pCardData->pfnCardQueryCapabilities(pCardData,
                                                             reinterpret_cast<CARD_CAPABILITIES*>(pbData));
            else if (property == "Key Sizes")
                result = pCardData->pfnCardQueryKeySizes(pCardData, 0, 0,
                                                         reinterpret_cast<CARD_KEY_SIZES*>(pbData));
            else
                result = pCardData->pfnCardQueryFreeSpace(pCardData, 0,
                                                          reinterpret_cast<CARD_FREE_SPACE_INFO*>(pbData));
            // The query's own code is handed to ReportError as the detail of an InternalError, not
            // returned as it is.
            if (result != kSuccess) return ReportError(kName, CardApiErrorKind::InternalError, result);
        } else if (property == "Card Identifier" || property == "Card Serial Number") {
            CardDataSession session(pCardData, "01");
            const auto cardId = session.GetCardId();
            // Both names give the same 16 bytes; GetCardId has to yield at least that many.
            std::memcpy(pbData, cardId.data(), 16);
        } else if (property == "PIN Information") {
            Log().Write(Terminal::Debug, "PIN info for ID: " + std::to_string(dwFlags));
            PIN_INFO info{};
            // Starting from the caller's bytes keeps whatever fields are not assigned below as the
            // caller had them.
            std::memcpy(&info, pbData, sizeof(info));
            info.dwVersion = 6;
            info.PinCachePolicy.dwVersion = 6;
            info.dwFlags = 0;
            const auto store = [&] { std::memcpy(pbData, &info, sizeof(info)); };
            // Only PINs 1 and 2 are described. For another number the versions and the zeroed
            // flags are still written back before the error.
            if (dwFlags != 1 && dwFlags != 2) {
                store();
                return ReportError(kName, CardApiErrorKind::InvalidRequest, 0);
            }
            info.PinType = 0;
            info.PinPurpose = dwFlags == 1 ? 1 : 0;
            // The set bit's position is the PIN's own number: 1 << 1 is 0x02 for PIN 1, 1 << 2 is
            // 0x04 for PIN 2.
            info.dwChangePermission = dwFlags == 1 ? 0x02 : 0x04;
            info.dwUnblockPermission = 0;
            info.PinCachePolicy.PinCachePolicyType = dwFlags == 1 ? 3 : 0;
            info.PinCachePolicy.dwPinCachePolicyInfo = 0;
            store();
        } else if (property == "PIN List") {
            CardDataSession session(pCardData, "01");
            PIN_SET pins = 0;
            session.GetPinList(&pins);
            PutValue(pbData, pins);
            Log().Write(Terminal::Debug, "PIN list: " + Dump(pbData, 4));
        } else if (property == "Read Only Mode") {
            PutValue(pbData, 1);
            Log().Write(Terminal::Debug, "Card read only: True");
        } else if (property == "Supports Windows x.509 Enrollment") {
            PutValue(pbData, 0);
            Log().Write(Terminal::Debug, "Card supports X509 enrollment: False");
        } else if (property == "Cache Mode") {
            PutValue(pbData, 1);
            Log().Write(Terminal::Debug, "Card cache mode: CP_CACHE_MODE_GLOBAL_CACHE");
        } else {
            // Only "PIN Strength Verify" gets here, as the other names of the table have branches
            // above.
            PutValue(pbData, 1);
            Log().Write(Terminal::Debug, "Card pin strength: CARD_PIN_STRENGTH_PLAINTEXT");
        }
        Log().Write(Terminal::Debug, "Data: " + Dump(pbData, entry->length));
        return kSuccess;
    });
}

}  // namespace Orv::Middleware::Mindel
