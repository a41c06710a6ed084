// The slot entry points: the slot list with its reader refresh, slot and token information, mechanisms and
// the wait for slot events.
#include <chrono>
#include <thread>

#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Slot.h"
#include "pkcs11/SlotEvents.h"
#include "terminal/Logger.h"
#include "terminal/winscard/CardContext.h"
#include "terminal/winscard/CardReader.h"

using namespace Orv::Middleware::Pkcs11;
using Orv::Middleware::Terminal::LogLevel;

extern "C" {

// Serves the usual pair of calls, first with a null list for the count, then with a buffer. Each
// call refreshes the readers and counts anew, so the number can differ between the two.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return RunFrame("C_GetSlotList", InitTest::Required, [&] {
        if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
        ModuleState& module = Module();
        // Called for its effect, the list itself is dropped: the refresh runs the reader and card
        // handlers, which bind and unbind slots, so it must come before the walk below.
        module.cardContext->GetReaderList();
        RetryUndecidedSecondApplicationSlots();
        std::vector<CK_SLOT_ID> taken;
        // Index by index: a refresh can bind or unbind slots further on.
        for (std::size_t i = 0; i < module.slots.size(); ++i) {
            const auto slot = module.slots[i];
            // Without tokenPresent every slot is listed, including those that have no reader
            // bound.
            if (!tokenPresent) {
                taken.push_back(slot->GetId());
                continue;
            }
            // A slot with no reader gives null here, so the reader is tested before it is asked
            // for a card.
            const auto reader = slot->GetReader();
            if (reader && reader->IsCardPresent()) taken.push_back(slot->GetId());
        }
        if (pSlotList == nullptr) {
            *pulCount = taken.size();
            return CKR_OK;
        }
        // Read before *pulCount is overwritten. With three slots taken and room for two, two ids
        // are written, *pulCount becomes 3 and the answer is CKR_BUFFER_TOO_SMALL.
        const CK_ULONG room = *pulCount;
        for (CK_ULONG i = 0; i < taken.size() && i < room; ++i) pSlotList[i] = taken[i];
        *pulCount = taken.size();
        return room < taken.size() ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    // The frame takes the module lock only if it is free, so this call need not wait for another
    // thread's card work. FrameHoldsModuleLock() then tells the slot which case it is.
    return RunFrame("C_GetSlotInfo", InitTest::Required, FrameLock::IfFree, [&] {
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        const auto slot = FindSlot(slotID);
        // While another thread works on a card, the reader is not asked again: its last state is shown.
        return slot ? slot->GetSlotInfo(pInfo, FrameHoldsModuleLock()) : CKR_SLOT_ID_INVALID;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return RunFrame("C_GetTokenInfo", InitTest::Required, [&] {
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        const auto slot = FindSlot(slotID);
        return slot ? slot->GetTokenInfo(pInfo) : CKR_SLOT_ID_INVALID;
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    return RunFrame("C_GetMechanismList", InitTest::Required, [&] {
        const auto slot = FindSlot(slotID);
        return slot ? slot->GetMechanismList(pMechanismList, pulCount) : CKR_SLOT_ID_INVALID;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return RunFrame("C_GetMechanismInfo", InitTest::Required, [&] {
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        const auto slot = FindSlot(slotID);
        return slot ? slot->GetMechanismInfo(type, pInfo) : CKR_SLOT_ID_INVALID;
    });
}

// Locks the module by itself, once per round, rather than for the whole call: a lock kept through
// the sleep would shut other threads out for as long as no event comes.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    return RunFrame("C_WaitForSlotEvent", InitTest::None, FrameLock::ByWork, [&] {
        ModuleState& module = Module();
        {
            // The frame is told to make no initialisation test, so it is made here, ahead of the
            // argument checks. The block ends the guard before the waiting starts.
            std::lock_guard guard(module.mutex);
            if (!module.cardContext) return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (pReserved != nullptr || pSlot == nullptr) return CKR_ARGUMENTS_BAD;
        // From here on the call counts as a waiter; the scope object covers every return from the
        // loop.
        Orv::Middleware::Terminal::CounterScope waiting(&module.slotEventWaiters);
        for (;;) {
            {
                std::lock_guard guard(module.mutex);
                // Asked again each round, since the context may have gone while the lock was free
                // during the sleep.
                if (!module.cardContext) return CKR_CRYPTOKI_NOT_INITIALIZED;
                // The refresh runs the event handlers on this thread, and they queue the changed
                // slots, so it precedes the look at the queue. They lock the module mutex again
                // under this guard, which therefore has to be recursive.
                for (const auto& reader : module.cardContext->GetReaderList()) reader->RefreshStatus();
                // A waiter that may block also sees a second key set bound once its card lets itself be read.
                if ((flags & CKF_DONT_BLOCK) == 0) RetryUndecidedSecondApplicationSlots();
                if (!module.changedSlots.empty()) {
                    // One slot is handed out per call; the others stay queued for later calls.
                    const CK_SLOT_ID id = module.changedSlots.front();
                    module.changedSlots.erase(module.changedSlots.begin());
                    ModuleLog(LogLevel::Debug, "C_WaitForSlotEvent changed slot id: " + std::to_string(id));
                    *pSlot = id;
                    return CKR_OK;
                }
                // Reached after a full round, so a call that does not block still reports a change
                // its own refresh found.
                if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
            }
            // Outside the guarded block, so other threads can work meanwhile; a blocked call looks
            // about twice a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
}

}  // extern "C"
