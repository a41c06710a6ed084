// The entry points of the library as a whole: the function list, initialisation and finalisation, library
// information, the parallel-function stubs and the entry points the module does not support.
#include <chrono>
#include <thread>

#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Slot.h"
#include "pkcs11/SlotEvents.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/winscard/CardContext.h"
#include "terminal/winscard/CardReader.h"

using namespace Orv::Middleware::Pkcs11;
namespace WinSCard = Orv::Middleware::Terminal::WinSCard;

namespace {

// Answers the PKCS#11 calls that concern the library as a whole and holds the table through which
// a caller reaches all entry points. The entry points defined here do their work inside RunFrame,
// which handles the lock, the initialisation test and escaping exceptions. C_Initialize puts slots
// and a card context into the shared ModuleState and then binds the readers present;
// ReleaseModuleState undoes this, both for C_Finalize and for an initialisation that fails half
// way. The table is filled by position, so its entries must keep the order of the CK_FUNCTION_LIST
// members.
CK_FUNCTION_LIST ModuleFunctionList = {
    {2, 11},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

// The card model builds the card-class object of every card the module's readers hand out.
void InstallCardProfileFactory() {
    // C_Initialize sets this before it creates the context, so the factory is in place before a
    // reader of that context can be bound.
    WinSCard::CardReader::SetCardProfileFactory(
        [](const std::string& readerName, const std::string& atr,
           const std::shared_ptr<Orv::Middleware::Terminal::ICommandHandler>& connection,
           bool cachingEnabled) {
            return Orv::Middleware::Terminal::AtrRegistry::Instance().CreateCard(readerName, atr, connection,
                                                                                 cachingEnabled);
        });
}

// Walks the slot table without the table lock: C_Initialize calls it under the module lock, and
// the table changes only under both.
bool IsReaderBound(const std::string& name) {
    for (const auto& slot : Module().slots) {
        // Fetched once, so that the null test and the name comparison see the same reader. A slot
        // without a reader is passed over.
        const auto reader = slot->GetReader();
        if (reader && reader->GetName() == name) return true;
    }
    return false;
}

// Empties the module's state: the module is no longer initialised.
void ReleaseModuleState() {
    // Needs the module lock, which the frames of both callers hold.
    ModuleState& module = Module();
    module.changedSlots.clear();
    module.secondKeySetUndecided.clear();
    // Sessions go before the table is emptied, so a session destroyed here still finds the slots
    // and the context in the module.
    module.sessions.clear();
    std::vector<std::shared_ptr<Pkcs11Slot>> slots;
    std::shared_ptr<WinSCard::CardContext> context;
    {
        std::lock_guard table(module.tableLock);
        // Swapping with empty locals runs no destructor under the table lock. As soon as the lock
        // is free, calls that run without the module lock find no context and answer
        // CKR_CRYPTOKI_NOT_INITIALIZED where they require initialisation.
        slots.swap(module.slots);
        context.swap(module.cardContext);
    }
    // Released outside the table lock, slots first: releasing them can reach PC/SC.
    slots.clear();
    context.reset();
    // A reader listing that pcscd has not answered yet goes on without the context and holds the library
    // loaded; one that has ended meanwhile is joined now, while the caller still holds the library.
    WinSCard::CardContext::JoinEndedListings();
}

// Gives the same answer before and after C_Initialize, and does not wait while another thread
// holds the module lock for card work.
CK_RV Unsupported(const char* name) {
    return RunFrame(name, InitTest::None, FrameLock::IfFree, [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Runs under the module lock because FindSession needs it. An uninitialised module is reported
// first, then an unknown handle; only an open session gets CKR_FUNCTION_NOT_PARALLEL, and that run
// writes no EXIT line.
CK_RV NotParallel(const char* name, CK_SESSION_HANDLE session) {
    return RunFrame(name, InitTest::Required, [session] {
        if (!FindSession(session)) return CKR_SESSION_HANDLE_INVALID;
        SkipExitLine();
        return CKR_FUNCTION_NOT_PARALLEL;
    });
}

}  // namespace

extern "C" {

// Must work before C_Initialize, since a caller usually gets the address of C_Initialize from this
// table. The caller receives a pointer to the module's own static table and must not free it.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return RunFrame("C_GetFunctionList", InitTest::None, FrameLock::IfFree, [&] {
        if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &ModuleFunctionList;
        return CKR_OK;
    });
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    return RunFrame("C_Initialize", InitTest::None, [&] {
        ModuleState& module = Module();
        // After a fork the frame has already dropped the parent's context, so a child passes this
        // test and can initialise for itself.
        if (module.cardContext) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        if (pInitArgs != nullptr) {
            const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
            if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
            const bool allCallbacks = args->CreateMutex != nullptr && args->DestroyMutex != nullptr &&
                                      args->LockMutex != nullptr && args->UnlockMutex != nullptr;
            // The module locks with standard library mutexes only. It therefore refuses a caller
            // that supplies all four callbacks without allowing OS locking; with CKF_OS_LOCKING_OK
            // set, the callbacks are accepted but not used.
            if ((args->flags & CKF_OS_LOCKING_OK) == 0 && allCallbacks) return CKR_CANT_LOCK;
        }
        InstallCardProfileFactory();
        // Slots and context are built in locals first, so an exception up to the swap leaves the
        // module uninitialised with nothing to undo.
        std::vector<std::shared_ptr<Pkcs11Slot>> slots;
        // Ids are the index plus one: five slots get ids 1 to 5, and FindSlot maps id 3 back to
        // slots[2].
        for (std::size_t i = 0; i < SlotCount; ++i)
            slots.push_back(std::make_shared<Pkcs11Slot>(slots.size() + 1));
        auto context = std::make_shared<WinSCard::CardContext>(true, false);
        {
            // Both members change under one hold of the table lock, so no other thread can see a
            // context without its slots.
            std::lock_guard table(module.tableLock);
            module.slots.swap(slots);
            module.cardContext = std::move(context);
        }
        // A caller takes a failed C_Initialize to mean "not initialised": whatever fails from here on undoes
        // the initialisation before it leaves.
        try {
            // Connected before the readers are listed, so that one plugged in meanwhile is not
            // missed; IsReaderBound below keeps it from being bound twice.
            module.cardContext->ConnectReaderAdded(
                [](std::string name) { HandleReaderAdded(std::move(name), true); });
            module.cardContext->ConnectReaderRemoved(
                [](std::string name) { HandleReaderRemoved(std::move(name), true); });
            // When pcscd has not listed the readers within the context's wait, the module starts without
            // them rather than wait for the same listing again: they come with a later refresh, as readers
            // plugged in afterwards do.
            if (!module.cardContext->IsListingPending()) {
                for (const std::string& name : module.cardContext->GetReaderNames()) {
                    // A reader that appeared between the two listings was bound by its signal already.
                    if (!IsReaderBound(name)) HandleReaderAdded(name, false);
                }
            }
        } catch (...) {
            // This also matters for the frame's re-run: after a ConnectionReset, RunFrame calls
            // this work again, up to three runs in all, and a context left behind would make the
            // second run answer CKR_CRYPTOKI_ALREADY_INITIALIZED.
            ReleaseModuleState();
            throw;
        }
        return CKR_OK;
    });
}

// Works in two steps: the state is released inside the frame, then the wait for the slot-event
// waiters runs outside it, with the frame's hold on the module lock given up.
CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    const CK_RV rv = RunFrame("C_Finalize", InitTest::Required, [&] {
        // Tested before anything is released, so a rejected call leaves the module initialised.
        if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
        ReleaseModuleState();
        // The EXIT line is held back until the waiters have left; the last lines of this function
        // write it.
        SkipExitLine();
        return CKR_OK;
    });
    // On failure the frame has already written the EXIT line, and there is nothing to wait for.
    if (rv != CKR_OK) return rv;
    while (Module().slotEventWaiters.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteExitLine("C_Finalize", CKR_OK);
    return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    // Only constants are returned, so the call need not wait for the module lock; the frame tests
    // initialisation under the table lock.
    return RunFrame("C_GetInfo", InitTest::Required, FrameLock::IfFree, [&] {
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        pInfo->cryptokiVersion = {2, 20};
        // PKCS#11 text fields have a fixed width and no terminating zero, hence the size passed
        // with each.
        FillText(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), "ORV");
        pInfo->flags = 0;
        FillText(pInfo->libraryDescription, sizeof(pInfo->libraryDescription), "ORV eID Middleware PKCS11");
        pInfo->libraryVersion = {1, 7};
        return CKR_OK;
    });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) { return NotParallel("C_GetFunctionStatus", hSession); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) { return NotParallel("C_CancelFunction", hSession); }

// The stubs from here on leave their parameters unnamed because they read none: a null pointer or
// an unknown handle changes nothing in the answer.
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return Unsupported("C_InitToken");
}
CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return Unsupported("C_InitPIN"); }
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Unsupported("C_GetOperationState");
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return Unsupported("C_SetOperationState");
}
CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return Unsupported("C_CreateObject");
}
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return Unsupported("C_CopyObject");
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return Unsupported("C_DestroyObject"); }
CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return Unsupported("C_DigestKey"); }
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return Unsupported("C_SignRecoverInit");
}
// The length is not written either, so a size query with a null buffer gets the error and no size.
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Unsupported("C_SignRecover");
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return Unsupported("C_VerifyRecoverInit");
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Unsupported("C_VerifyRecover");
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Unsupported("C_DigestEncryptUpdate");
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Unsupported("C_DecryptDigestUpdate");
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Unsupported("C_SignEncryptUpdate");
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Unsupported("C_DecryptVerifyUpdate");
}
// No handle is written: the caller's variable keeps its old value.
CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return Unsupported("C_GenerateKey");
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                        CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return Unsupported("C_GenerateKeyPair");
}
CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                CK_ULONG_PTR) {
    return Unsupported("C_WrapKey");
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return Unsupported("C_UnwrapKey");
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
    return Unsupported("C_DeriveKey");
}

}  // extern "C"
