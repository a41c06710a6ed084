// Reader and card events run inside the entry point that refreshed the readers, under the module lock.
#include "pkcs11/SlotEvents.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Slot.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/card/File.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/winscard/CardContext.h"
#include "terminal/winscard/CardReader.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::CacheFlags;

namespace {

constexpr CacheFlags CacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;

// The pause before the next look at a second key set whose look failed for a passing fault, after `looks`
// such looks: none after the first (one clean retry, as for any call), then half a second, doubling up to
// half a minute. A fault that passes within a second costs the token a second at most; one that lasts
// (another program keeps the card, a card that keeps failing) costs a look a while.
std::chrono::milliseconds PauseAfter(int looks) {
    constexpr std::chrono::milliseconds first{500};
    constexpr std::chrono::milliseconds longest{30000};
    if (looks <= 1) return std::chrono::milliseconds(0);
    std::chrono::milliseconds pause = first;
    for (int i = 2; i < looks && pause < longest; ++i) pause *= 2;
    return std::min(pause, longest);
}

bool IsBoundTo(const std::shared_ptr<Pkcs11Slot>& slot, const std::string& readerName) {
    const auto reader = slot->GetReader();
    return reader && reader->GetName() == readerName;
}

std::shared_ptr<Pkcs11Slot> FirstFreeSlot() {
    for (const auto& slot : Module().slots)
        if (!slot->IsBound()) return slot;
    return nullptr;
}

std::shared_ptr<Terminal::WinSCard::CardReader> ContextReader(const std::string& readerName) {
    const auto context = Module().cardContext;
    return context ? context->GetReader(readerName) : nullptr;
}

bool HasSecondApplicationSlot(const std::string& readerName) {
    for (const auto& slot : Module().slots)
        if (IsBoundTo(slot, readerName) && slot->GetApplicationId() == "01") return true;
    return false;
}

}  // namespace

void HandleReaderAdded(std::string readerName, bool notify) {
    std::lock_guard guard(Module().mutex);
    const auto reader = ContextReader(readerName);
    if (!reader) return;
    reader->ConnectCardInserted([](std::string name) { HandleCardInserted(std::move(name), true); });
    reader->ConnectCardRemoved([](std::string name) { HandleCardRemoved(std::move(name), true); });
    const auto slot = FirstFreeSlot();
    if (!slot) return;
    slot->Bind(reader, "02");
    if (notify) QueueSlot(slot->GetId());
    if (reader->IsCardPresent()) HandleCardInserted(readerName, notify);
}

void HandleCardInserted(std::string readerName, bool notify) {
    std::lock_guard guard(Module().mutex);
    // A copy: binding below must not disturb the walk.
    const auto slots = Module().slots;
    for (const auto& slot : slots)
        if (notify && IsBoundTo(slot, readerName)) QueueSlot(slot->GetId());
    BindSecondApplicationSlot(readerName, notify);
}

namespace {

// Looks at the card's second key set and binds a slot to it; whether the look failed for a passing fault.
bool LookAtSecondKeySet(const std::string& readerName, bool notify) {
    try {
        const auto reader = ContextReader(readerName);
        if (!reader) return false;
        const auto card = reader->GetCard();
        if (!card || !card->IsSupported() || card->GetTypeName().empty()) return false;
        {
            Terminal::TransactionScope transaction(card);
            Terminal::SecureChannelScope channel(card, Terminal::SecureChannelType::BuiltInKeys);
            const auto applet = card->GetObject<Terminal::AppletStatus>("", CacheOrCard);
            if (!applet || applet->GetStatus() != Terminal::AppletActivated) return false;
            if (!card->GetObject<Terminal::Pin>("01", CacheOrCard)) return false;
            const auto certificate = card->GetObject<Terminal::FileCertificate>("C000C002", CacheOrCard);
            if (!certificate || certificate->GetCertificate().empty() || certificate->GetSize() == 4)
                return false;
        }
        // A look made while the card was swapped may find the new card bound by its own handlers already.
        if (HasSecondApplicationSlot(readerName)) return false;
        const auto slot = FirstFreeSlot();
        if (!slot) return false;
        slot->Bind(reader, "01");
        if (notify) QueueSlot(slot->GetId());
        return false;
    } catch (const Terminal::TerminalException& e) {
        // A card whose second key set cannot be read gets no second slot; after a passing fault it is
        // looked at again.
        return Terminal::IsPassingFailure(e);
    } catch (...) {
        return false;
    }
}

}  // namespace

void BindSecondApplicationSlot(std::string readerName, bool notify) {
    std::lock_guard guard(Module().mutex);
    auto& undecided = Module().secondKeySetUndecided;
    // The first look since the card was inserted. The reader's entry names this insertion while the look
    // runs: a card swapped meanwhile has its handlers drop the entry or put their own in its place.
    const std::uint64_t insertion = ++Module().insertions;
    undecided[readerName] = {insertion, 0, std::chrono::steady_clock::time_point::max()};
    const bool passing = LookAtSecondKeySet(readerName, notify);
    const auto entry = undecided.find(readerName);
    if (entry == undecided.end() || entry->second.insertion != insertion) return;
    if (!passing) {
        undecided.erase(entry);
        return;
    }
    entry->second.looks = 1;
    entry->second.nextLook = ModuleNow() + PauseAfter(1);
}

void RetryUndecidedSecondApplicationSlots() {
    std::lock_guard guard(Module().mutex);
    auto& undecided = Module().secondKeySetUndecided;
    // Forgets the reader's entry unless a new insertion replaced it meanwhile.
    const auto forget = [&undecided](const std::string& name, std::uint64_t insertion) {
        const auto entry = undecided.find(name);
        if (entry != undecided.end() && entry->second.insertion == insertion) undecided.erase(entry);
    };
    // A copy: the refresh and the binding below change the map.
    const auto readers = undecided;
    for (const auto& [name, waiting] : readers) {
        if (ModuleNow() < waiting.nextLook) continue;
        const auto reader = ContextReader(name);
        // A reader that went, or a card that left, ends the wait; its handlers already forgot it.
        if (!reader || !reader->IsCardPresent() || HasSecondApplicationSlot(name)) {
            forget(name, waiting.insertion);
            continue;
        }
        const bool passing = LookAtSecondKeySet(name, true);
        // The handlers may have run meanwhile: a card taken out, or another one put in, has its own entry.
        const auto entry = undecided.find(name);
        if (entry == undecided.end() || entry->second.insertion != waiting.insertion) continue;
        if (!passing) {
            undecided.erase(entry);
            continue;
        }
        entry->second.looks = waiting.looks + 1;
        entry->second.nextLook = ModuleNow() + PauseAfter(entry->second.looks);
    }
}

void UnbindSecondApplicationSlot(std::string readerName, bool notify) {
    std::lock_guard guard(Module().mutex);
    const auto slots = Module().slots;
    for (const auto& slot : slots) {
        if (IsBoundTo(slot, readerName) && slot->GetApplicationId() == "01") {
            C_CloseAllSessions(slot->GetId());
            slot->Unbind();
            if (notify) QueueSlot(slot->GetId());
            return;
        }
    }
}

void HandleCardRemoved(std::string readerName, bool notify) {
    std::lock_guard guard(Module().mutex);
    Module().secondKeySetUndecided.erase(readerName);
    UnbindSecondApplicationSlot(readerName, notify);
    const auto slots = Module().slots;
    for (const auto& slot : slots) {
        if (!IsBoundTo(slot, readerName)) continue;
        C_CloseAllSessions(slot->GetId());
        if (notify) QueueSlot(slot->GetId());
    }
}

void HandleReaderRemoved(std::string readerName, bool notify) {
    std::lock_guard guard(Module().mutex);
    Module().secondKeySetUndecided.erase(readerName);
    UnbindSecondApplicationSlot(readerName, notify);
    const auto slots = Module().slots;
    for (const auto& slot : slots) {
        if (!IsBoundTo(slot, readerName)) continue;
        C_CloseAllSessions(slot->GetId());
        slot->Unbind();
        if (notify) QueueSlot(slot->GetId());
    }
}

}  // namespace Orv::Middleware::Pkcs11
