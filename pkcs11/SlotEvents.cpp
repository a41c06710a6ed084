// Reader and card events run inside the entry point that refreshed the readers, under the module lock.
#include "pkcs11/SlotEvents.h"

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
// The looks a card's second key set gets per insertion when each fails for a passing fault.
constexpr int SecondKeySetLooks = 3;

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
    // The first look since the card was inserted.
    Module().secondKeySetUndecided.erase(readerName);
    if (LookAtSecondKeySet(readerName, notify)) Module().secondKeySetUndecided[readerName] = 1;
}

void RetryUndecidedSecondApplicationSlots() {
    std::lock_guard guard(Module().mutex);
    auto& undecided = Module().secondKeySetUndecided;
    // A copy: the refresh and the binding below change the map.
    const auto readers = undecided;
    for (const auto& [name, looks] : readers) {
        const auto reader = ContextReader(name);
        // A reader that went, or a card that left, ends the wait; its handlers already forgot it.
        if (!reader || !reader->IsCardPresent() || HasSecondApplicationSlot(name)) {
            undecided.erase(name);
            continue;
        }
        const bool passing = LookAtSecondKeySet(name, true);
        // The handlers may have run meanwhile: a card taken out, or another one put in, starts again.
        const auto entry = undecided.find(name);
        if (entry == undecided.end() || entry->second != looks) continue;
        // A card that keeps failing is given up until it is inserted again.
        if (!passing || looks + 1 >= SecondKeySetLooks)
            undecided.erase(entry);
        else
            entry->second = looks + 1;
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
