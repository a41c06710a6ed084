// Reader and card events run inside the entry point that refreshed the readers, under the module lock.
#include "pkcs11/SlotEvents.h"

#include <memory>
#include <set>

#include "pkcs11/Module.h"
#include "pkcs11/Pkcs11Slot.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/File.h"
#include "terminal/card/Scopes.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/winscard/CardContext.h"
#include "terminal/winscard/CardReader.h"

namespace Orv::Middleware::Pkcs11 {

using Terminal::CacheFlags;

namespace {

constexpr CacheFlags CacheOrCard = CacheFlags::FromCache | CacheFlags::FromCard;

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

// A fault that says nothing about the card's second key set: the next look may well succeed. The card's own
// answer that an object is missing or refused decides, as does a card that failed to carry out a command
// only when it said so with an execution error (64xx, 65xx, 66xx) or no diagnosis at all (6Fxx).
bool IsPassing(const Terminal::TerminalException& e) {
    using Terminal::TerminalError;
    if (e.Is(TerminalError::InternalError) || e.Is(TerminalError::SecureChannelCorrupt) ||
        e.Is(TerminalError::ConnectionReset) || e.Is(TerminalError::CardHasBeenRemoved))
        return true;
    if (!e.Is(TerminalError::InvalidApduResponse)) return false;
    const std::string& statusWord = e.GetMessage();
    const bool isStatusWord =
        statusWord.size() == 4 && statusWord.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (!isStatusWord) return true;  // an answer cut short
    const std::string sw1 = statusWord.substr(0, 2);
    return sw1 == "64" || sw1 == "65" || sw1 == "66" || sw1 == "6F";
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

void BindSecondApplicationSlot(std::string readerName, bool notify) {
    std::lock_guard guard(Module().mutex);
    // Decided, unless a passing fault below says otherwise.
    Module().secondKeySetUndecided.erase(readerName);
    try {
        const auto reader = ContextReader(readerName);
        if (!reader) return;
        const auto card = reader->GetCard();
        if (!card || !card->IsSupported() || card->GetTypeName().empty()) return;
        {
            Terminal::TransactionScope transaction(card);
            Terminal::SecureChannelScope channel(card, Terminal::SecureChannelType::BuiltInKeys);
            const auto applet = card->GetObject<Terminal::AppletStatus>("", CacheOrCard);
            if (!applet || applet->GetStatus() != Terminal::AppletActivated) return;
            if (!card->GetObject<Terminal::Pin>("01", CacheOrCard)) return;
            const auto certificate = card->GetObject<Terminal::FileCertificate>("C000C002", CacheOrCard);
            if (!certificate || certificate->GetCertificate().empty() || certificate->GetSize() == 4) return;
        }
        const auto slot = FirstFreeSlot();
        if (!slot) return;
        slot->Bind(reader, "01");
        if (notify) QueueSlot(slot->GetId());
    } catch (const Terminal::TerminalException& e) {
        // A card whose second key set cannot be read gets no second slot; after a passing fault it is
        // looked at again.
        if (IsPassing(e)) Module().secondKeySetUndecided.insert(readerName);
    } catch (...) {
    }
}

void RetryUndecidedSecondApplicationSlots() {
    std::lock_guard guard(Module().mutex);
    // A copy: the refresh and the binding below change the set.
    const std::set<std::string> readers = Module().secondKeySetUndecided;
    for (const std::string& name : readers) {
        const auto reader = ContextReader(name);
        // A reader that went, or a card that left, ends the wait; its handlers already forgot it.
        if (!reader || !reader->IsCardPresent() || HasSecondApplicationSlot(name)) {
            Module().secondKeySetUndecided.erase(name);
            continue;
        }
        BindSecondApplicationSlot(name, true);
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
