// The scripted PC/SC: a small model of pcsc-lite's behaviour behind the PC/SC table.
#include "platform/testing/FakePcsc.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Orv::Middleware::Platform::Testing {
namespace {

// The fake that the C entry points forward to, null while none is alive. It is a plain pointer
// outside lock_, so create and destroy a fake while no other thread is calling the table.
FakePcsc* activeFake = nullptr;

constexpr DWORD kPoweredCardState = SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC;

}  // namespace

// The C entry points of the table: each one forwards to the fake in place.
struct FakePcscEntryPoints {
    // The table holds plain function pointers that carry no object, so the fake is found through
    // Active(). The two reserved arguments are dropped.
    static LONG EstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
        return FakePcsc::Active().DoEstablishContext(scope, context);
    }
    static LONG ReleaseContext(SCARDCONTEXT context) { return FakePcsc::Active().DoReleaseContext(context); }
    // The reader groups argument is dropped, so the list is not filtered by group.
    static LONG ListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
        return FakePcsc::Active().DoListReaders(context, readers, length);
    }
    static LONG FreeMemory(SCARDCONTEXT context, LPCVOID memory) {
        return FakePcsc::Active().DoFreeMemory(context, memory);
    }
    static LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
        return FakePcsc::Active().DoGetStatusChange(context, timeout, states, count);
    }
    static LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                        LPDWORD active) {
        return FakePcsc::Active().DoConnect(context, reader, share, protocols, card, active);
    }
    static LONG Reconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active) {
        return FakePcsc::Active().DoReconnect(card, share, protocols, init, active);
    }
    static LONG Status(SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
                       LPBYTE atr, LPDWORD atrLength) {
        return FakePcsc::Active().DoStatus(card, name, nameLength, state, protocol, atr, atrLength);
    }
    static LONG BeginTransaction(SCARDHANDLE card) { return FakePcsc::Active().DoBeginTransaction(card); }
    static LONG EndTransaction(SCARDHANDLE card, DWORD disposition) {
        return FakePcsc::Active().DoEndTransaction(card, disposition);
    }
    // The protocol information for the receiving side is dropped; `pci`, the one for sending, is
    // recorded and checked against the handle's protocol.
    static LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLength,
                         SCARD_IO_REQUEST*, LPBYTE receive, LPDWORD receiveLength) {
        return FakePcsc::Active().DoTransmit(card, pci, send, sendLength, receive, receiveLength);
    }
    static LONG Disconnect(SCARDHANDLE card, DWORD disposition) {
        return FakePcsc::Active().DoDisconnect(card, disposition);
    }
};

namespace {

// Protocol information of our own, so that a test can tell which one the code passed.
const SCARD_IO_REQUEST fakeT0Pci{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST fakeT1Pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

// The entries are matched to the fields of PcscApi by position, so their order must follow that
// type.
const PcscApi fakeTable{
    &FakePcscEntryPoints::EstablishContext,
    &FakePcscEntryPoints::ReleaseContext,
    &FakePcscEntryPoints::ListReaders,
    &FakePcscEntryPoints::FreeMemory,
    &FakePcscEntryPoints::GetStatusChange,
    &FakePcscEntryPoints::Connect,
    &FakePcscEntryPoints::Reconnect,
    &FakePcscEntryPoints::Status,
    &FakePcscEntryPoints::BeginTransaction,
    &FakePcscEntryPoints::EndTransaction,
    &FakePcscEntryPoints::Transmit,
    &FakePcscEntryPoints::Disconnect,
    &fakeT0Pci,
    &fakeT1Pci,
};

}  // namespace

// installed_ is the last member, so the lock, the readers and the maps exist before the table is
// put in place. A second fake throws here; its destructor body then does not run, so activeFake
// keeps pointing at the first one.
FakePcsc::FakePcsc() : installed_(Table()) {
    if (activeFake != nullptr) throw std::logic_error("only one FakePcsc may be alive at a time");
    activeFake = this;
}

FakePcsc::~FakePcsc() {
    activeFake = nullptr;
    // Frees the blocks that were never given back through FreeMemory. The set holds them as const
    // void*, and delete[] needs the char type they were allocated with.
    for (const void* memory : allocations_) delete[] static_cast<const char*>(memory);
}

FakePcsc& FakePcsc::Active() {
    if (activeFake == nullptr) throw std::logic_error("no FakePcsc is alive");
    return *activeFake;
}

const PcscApi& FakePcsc::Table() { return fakeTable; }

void FakePcsc::AddReader(const std::string& name) {
    std::lock_guard guard(lock_);
    // The name is the key of a reader. Adding a name that exists keeps that reader with its card
    // and its event count.
    if (FindReader(name) == nullptr) readers_.push_back({name, std::nullopt});
}

void FakePcsc::RemoveReader(const std::string& name) {
    std::lock_guard guard(lock_);
    // The handles on the reader stay in handles_ and still count as open until they are
    // disconnected or their context is released.
    std::erase_if(readers_, [&](const Reader& r) { return r.name == name; });
}

void FakePcsc::InsertCard(const std::string& reader, FakeCard card) {
    std::lock_guard guard(lock_);
    Reader* r = FindReader(reader);
    if (r == nullptr) throw std::logic_error("no fake reader " + reader);
    // A new card does not clear the `removed` mark of older handles: they belong to the card that
    // left and keep failing until they reconnect.
    r->card = std::move(card);
    r->pulled = false;
    ++r->events;
}

void FakePcsc::RemoveCard(const std::string& reader) {
    std::lock_guard guard(lock_);
    Reader* r = FindReader(reader);
    if (r == nullptr) throw std::logic_error("no fake reader " + reader);
    r->card.reset();
    r->pulled = false;
    ++r->events;
    // The mark is kept on the handle, not derived from the empty reader, so that it outlasts the
    // insertion of another card.
    for (auto& [id, handle] : handles_) {
        if (handle.reader == reader) handle.removed = true;
    }
}

void FakePcsc::PullCard(const std::string& reader, int unnoticedLooks) {
    std::lock_guard guard(lock_);
    Reader* r = FindReader(reader);
    if (r == nullptr || !r->card) throw std::logic_error("no card in fake reader " + reader);
    // The card stays in the reader and neither the event count nor the handles change yet. That is
    // what lets the coming looks show the old state; Look() turns the pull into a removal.
    r->pulled = true;
    r->unnoticedLooks = unnoticedLooks;
}

// Called with lock_ held. With unnoticedLooks at 2, two looks that do not wait count it down to 1
// and 0 and still show the card; the third falls through to RemoveCard. RemoveCard takes lock_
// again, which works because the mutex is recursive.
void FakePcsc::Look(Reader& reader, bool waits) {
    if (!reader.pulled) return;
    if (!waits && reader.unnoticedLooks > 0) {
        --reader.unnoticedLooks;
        return;
    }
    reader.pulled = false;
    RemoveCard(reader.name);
}

void FakePcsc::ResetCard(const std::string& reader) {
    std::lock_guard guard(lock_);
    // Handle numbers start at 0x2000, so 0 exempts no handle. An unknown or empty reader is
    // ignored here, while InsertCard and RemoveCard throw for an unknown one.
    MarkReset(reader, 0);
}

void FakePcsc::Script(PcscFunction function, ScriptedResult result) {
    std::lock_guard guard(lock_);
    scripts_[function].push_back(std::move(result));
}

// Hands out a copy made under the lock, so that the caller can walk through it while other threads
// go on making calls.
std::vector<PcscCall> FakePcsc::Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

std::vector<PcscCall> FakePcsc::Calls(PcscFunction function) const {
    std::lock_guard guard(lock_);
    std::vector<PcscCall> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [&](const PcscCall& c) { return c.function == function; });
    return out;
}

std::size_t FakePcsc::CallCount(PcscFunction function) const { return Calls(function).size(); }

void FakePcsc::ClearCalls() {
    std::lock_guard guard(lock_);
    // Drops the record alone; scripted results still waiting in scripts_ stay queued.
    calls_.clear();
}

std::size_t FakePcsc::OpenHandleCount() const {
    std::lock_guard guard(lock_);
    return handles_.size();
}

std::size_t FakePcsc::OpenContextCount() const {
    std::lock_guard guard(lock_);
    return contexts_.size();
}

std::size_t FakePcsc::OutstandingAllocations() const {
    std::lock_guard guard(lock_);
    return allocations_.size();
}

// Takes the oldest scripted result of this function. The Do methods call it before they check
// arguments or handles, so a call that then fails on a bad handle has still used up its entry.
// Nothing is recorded until Finish.
std::optional<ScriptedResult> FakePcsc::Begin(PcscCall& call) {
    auto& queue = scripts_[call.function];
    if (queue.empty()) return std::nullopt;
    ScriptedResult next = std::move(queue.front());
    queue.pop_front();
    return next;
}

// The way out of the Do methods: it stores the result in the record, so that a call leaves one
// entry whether it failed early or succeeded. `call` is moved from here and must not be used
// afterwards.
LONG FakePcsc::Finish(PcscCall& call, LONG result) {
    call.result = result;
    calls_.push_back(std::move(call));
    return result;
}

// The pointer leads into the readers_ vector. Adding or removing a reader can invalidate it, so
// use it under the lock and do not keep it between calls.
FakePcsc::Reader* FakePcsc::FindReader(const std::string& name) {
    auto it = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.name == name; });
    return it == readers_.end() ? nullptr : &*it;
}

// Tells how a handle stands, the gravest condition first: unknown handle, reader gone, card
// removed, card reset. A handle that was both reset and removed therefore reports the removal.
// `out` is set as soon as the handle is found, even when the result is a failure.
LONG FakePcsc::CheckHandle(SCARDHANDLE handle, Handle*& out) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
    out = &it->second;
    Reader* reader = FindReader(out->reader);
    if (reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
    // The mark catches a card that was swapped for another. The empty reader is tested as well
    // because a reader that was removed and added again comes back without a card, while its
    // handles were never marked.
    if (out->removed || !reader->card) return SCARD_W_REMOVED_CARD;
    if (out->reset) return SCARD_W_RESET_CARD;
    return SCARD_S_SUCCESS;
}

// Marks the handles on the reader except the one whose owner asked for the reset, as that one goes
// on working. Without a card there is nothing to reset, and the handles stay as they are.
void FakePcsc::MarkReset(const std::string& reader, SCARDHANDLE except) {
    Reader* r = FindReader(reader);
    if (r == nullptr || !r->card) return;
    for (auto& [id, handle] : handles_) {
        if (handle.reader == reader && id != except) handle.reset = true;
    }
    // Runs after the handles are marked and with lock_ held. The recursive mutex lets the callback
    // call the fake from this thread, but it would deadlock if it waited for another thread that
    // needs the fake.
    if (r->card->onReset) r->card->onReset();
}

LONG FakePcsc::DoEstablishContext(DWORD, LPSCARDCONTEXT context) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::EstablishContext};
    // A scripted failure ends the call before the model changes: no context is created, and the
    // record keeps a target of 0. A scripted success falls through and runs as modelled.
    if (auto scripted = Begin(call); scripted && scripted->result != SCARD_S_SUCCESS)
        return Finish(call, scripted->result);
    if (context == nullptr) return Finish(call, SCARD_E_INVALID_PARAMETER);
    *context = nextContext_++;
    contexts_.insert(*context);
    call.target = *context;
    return Finish(call, SCARD_S_SUCCESS);
}

LONG FakePcsc::DoReleaseContext(SCARDCONTEXT context) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::ReleaseContext, context};
    if (auto scripted = Begin(call); scripted && scripted->result != SCARD_S_SUCCESS)
        return Finish(call, scripted->result);
    if (contexts_.erase(context) == 0) return Finish(call, SCARD_E_INVALID_HANDLE);
    // Card handles end with their context, so handles that were not disconnected are dropped too.
    // This resets no card and runs no onReset.
    std::erase_if(handles_, [&](const auto& entry) { return entry.second.context == context; });
    return Finish(call, SCARD_S_SUCCESS);
}

LONG FakePcsc::DoListReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD length) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::ListReaders, context};
    if (auto scripted = Begin(call); scripted && scripted->result != SCARD_S_SUCCESS)
        return Finish(call, scripted->result);
    if (length == nullptr) return Finish(call, SCARD_E_INVALID_PARAMETER);
    if (!contexts_.contains(context)) return Finish(call, SCARD_E_INVALID_HANDLE);
    if (readers_.empty()) return Finish(call, SCARD_E_NO_READERS_AVAILABLE);
    // Builds a multi-string: each name ends with a null and one more null closes the list. Readers
    // "A" and "B" give A, 0, B, 0, 0, which makes `size` 5.
    std::string multi;
    for (const Reader& r : readers_) {
        multi += r.name;
        multi.push_back('\0');
    }
    multi.push_back('\0');
    const auto size = static_cast<DWORD>(multi.size());
    // In this mode `readers` is really the address of a char pointer that receives the new block,
    // hence the cast below. The size must be compared before anything else, since
    // SCARD_AUTOALLOCATE is a marker and not a buffer length.
    if (*length == SCARD_AUTOALLOCATE) {
        if (readers == nullptr) return Finish(call, SCARD_E_INVALID_PARAMETER);
        char* memory = new char[multi.size()];
        std::memcpy(memory, multi.data(), multi.size());
        // Remembering the block lets DoFreeMemory recognise it, and lets a test find leaks through
        // OutstandingAllocations.
        allocations_.insert(memory);
        *reinterpret_cast<char**>(readers) = memory;
    } else if (readers != nullptr) {
        // A short buffer is left unwritten, and the caller learns the size it needs. With a null
        // `readers` both branches are skipped and the size alone is reported.
        if (*length < size) {
            *length = size;
            return Finish(call, SCARD_E_INSUFFICIENT_BUFFER);
        }
        std::memcpy(readers, multi.data(), multi.size());
    }
    *length = size;
    return Finish(call, SCARD_S_SUCCESS);
}

LONG FakePcsc::DoFreeMemory(SCARDCONTEXT context, LPCVOID memory) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::FreeMemory, context};
    if (auto scripted = Begin(call); scripted && scripted->result != SCARD_S_SUCCESS)
        return Finish(call, scripted->result);
    // Erasing from the set is the ownership test: a null pointer, a block freed before or one from
    // elsewhere is refused here and never reaches delete[].
    if (allocations_.erase(memory) == 0) return Finish(call, SCARD_E_INVALID_PARAMETER);
    delete[] static_cast<const char*>(memory);
    return Finish(call, SCARD_S_SUCCESS);
}

LONG FakePcsc::DoGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                                 DWORD count) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::GetStatusChange, context};
    call.timeout = timeout;
    auto scripted = Begin(call);
    if (scripted && scripted->result != SCARD_S_SUCCESS) return Finish(call, scripted->result);
    if (!contexts_.contains(context)) return Finish(call, SCARD_E_INVALID_HANDLE);
    bool changed = false;
    // Stops at the first reader it does not know: entries before it are already filled in, later
    // ones are untouched. With a count of 0 nothing has changed, and the call ends in
    // SCARD_E_TIMEOUT.
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATE& s = states[i];
        Reader* reader = s.szReader != nullptr ? FindReader(s.szReader) : nullptr;
        if (reader == nullptr) return Finish(call, SCARD_E_UNKNOWN_READER);
        // Must come before the card is read below, since this look may be the one that removes it.
        // A time-out above 0 counts as waiting and notices a pulled card at once.
        Look(*reader, timeout != 0);
        DWORD event = reader->card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
        s.cbAtr = 0;
        if (reader->card) {
            // rgbAtr is a fixed array of MAX_ATR_SIZE bytes, so a longer ATR is cut to fit.
            s.cbAtr = static_cast<DWORD>(std::min<std::size_t>(reader->card->atr.size(), MAX_ATR_SIZE));
            if (s.cbAtr != 0) std::memcpy(s.rgbAtr, reader->card->atr.data(), s.cbAtr);
            // Handles of any context count, the caller's own included, so connecting to the card
            // also changes the state word.
            if (std::any_of(handles_.begin(), handles_.end(),
                            [&](const auto& h) { return h.second.reader == reader->name; }))
                event |= SCARD_STATE_INUSE;
        }
        // pcsc-lite counts the reader's card events in the upper 16 bits.
        event |= static_cast<DWORD>(reader->events) << 16;
        // A scripted state replaces the whole word, event count included, for each reader in the
        // call. The comparison below then works on the scripted value.
        if (scripted && scripted->state) event = *scripted->state;
        // Like pcsc-lite, a caller's state that carries an event count is also told of events it missed.
        const DWORD knownEvents = s.dwCurrentState >> 16;
        // SCARD_STATE_CHANGED is masked out because callers commonly pass the last dwEventState
        // back as the current state. Example: a caller knows PRESENT with count 1, then the card
        // is taken out and put back. The low bits are equal again, but the count is now 3, so the
        // change is reported. A caller whose upper bits are 0 gave no count and is compared by the
        // low bits alone.
        if ((s.dwCurrentState & 0xFFFF & ~SCARD_STATE_CHANGED) != (event & 0xFFFF) ||
            (knownEvents != 0 && knownEvents != event >> 16)) {
            event |= SCARD_STATE_CHANGED;
            changed = true;
        }
        s.dwEventState = event;
    }
    return Finish(call, changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT);
}

LONG FakePcsc::DoConnect(SCARDCONTEXT context, LPCSTR readerName, DWORD share, DWORD protocols,
                         LPSCARDHANDLE card, LPDWORD active) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::Connect, context};
    // A null name is recorded as an empty string, since std::string must not be built from a null
    // pointer.
    call.reader = readerName != nullptr ? readerName : "";
    call.shareMode = share;
    call.protocols = protocols;
    auto scripted = Begin(call);
    if (scripted && scripted->result != SCARD_S_SUCCESS) return Finish(call, scripted->result);
    if (card == nullptr || active == nullptr) return Finish(call, SCARD_E_INVALID_PARAMETER);
    if (!contexts_.contains(context)) return Finish(call, SCARD_E_INVALID_HANDLE);
    Reader* reader = FindReader(call.reader);
    if (reader == nullptr) return Finish(call, SCARD_E_UNKNOWN_READER);
    // Connecting is not a look at the reader: a pulled card that has not been noticed yet still
    // accepts a connection, and the first exchange then breaks off.
    if (!reader->card) return Finish(call, SCARD_E_NO_SMARTCARD);
    // The protocols are bit masks. A T1 card (2) matches a request for T0 or T1 (3), as 2 & 3 is
    // 2, but not one for T0 alone (1).
    if ((reader->card->protocol & protocols) == 0) return Finish(call, SCARD_E_PROTO_MISMATCH);
    // A scripted protocol takes effect after the check above and is stored in the handle, so
    // DoTransmit will expect the protocol information that goes with it.
    DWORD protocol = scripted && scripted->protocol ? *scripted->protocol : reader->card->protocol;
    SCARDHANDLE id = nextHandle_++;
    // The share mode is recorded but not enforced, so several handles can be open on one reader.
    // Handle numbers count upwards and are not reused after a disconnect.
    handles_[id] = Handle{context, reader->name, protocol};
    *card = id;
    *active = protocol;
    return Finish(call, SCARD_S_SUCCESS);
}

LONG FakePcsc::DoReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::Reconnect, card};
    call.shareMode = share;
    call.protocols = protocols;
    call.disposition = init;
    auto scripted = Begin(call);
    if (scripted && scripted->result != SCARD_S_SUCCESS) return Finish(call, scripted->result);
    auto it = handles_.find(card);
    if (it == handles_.end()) return Finish(call, SCARD_E_INVALID_HANDLE);
    Reader* reader = FindReader(it->second.reader);
    if (reader == nullptr) return Finish(call, SCARD_E_READER_UNAVAILABLE);
    if (!reader->card) return Finish(call, SCARD_E_NO_SMARTCARD);
    if ((reader->card->protocol & protocols) == 0) return Finish(call, SCARD_E_PROTO_MISMATCH);
    // Clearing both marks makes the handle usable again, with whatever card is in the reader now.
    // It comes after the checks, so a failed reconnect leaves the handle failing as before.
    it->second.reset = false;
    it->second.removed = false;
    it->second.protocol = scripted && scripted->protocol ? *scripted->protocol : reader->card->protocol;
    // Leaves out `card`, as the handle that asked for the reset must not be told of it; the other
    // handles on the reader get SCARD_W_RESET_CARD.
    if (init == SCARD_RESET_CARD || init == SCARD_UNPOWER_CARD) MarkReset(reader->name, card);
    if (active != nullptr) *active = it->second.protocol;
    return Finish(call, SCARD_S_SUCCESS);
}

LONG FakePcsc::DoStatus(SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
                        LPBYTE atr, LPDWORD atrLength) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::Status, card};
    auto scripted = Begin(call);
    if (scripted && scripted->result != SCARD_S_SUCCESS) return Finish(call, scripted->result);
    // The look comes before CheckHandle so that the call which notices a pulled card already
    // answers SCARD_W_REMOVED_CARD. An unknown handle takes no look and is refused below.
    if (auto it = handles_.find(card); it != handles_.end()) {
        if (Reader* looked = FindReader(it->second.reader)) Look(*looked, false);
    }
    Handle* handle = nullptr;
    if (LONG rv = CheckHandle(card, handle); rv != SCARD_S_SUCCESS) return Finish(call, rv);
    const Reader* reader = FindReader(handle->reader);

    // The model's answers are copied first, so that scripted values replace what this call reports
    // while the reader, the card and the handle stay unchanged.
    std::string readerName = handle->reader;
    Bytes atrBytes = reader->card->atr;
    // pcsc-lite reports the reader's count of card events above the card's state bits.
    DWORD cardState = kPoweredCardState | static_cast<DWORD>(reader->events) << 16;
    DWORD cardProtocol = handle->protocol;
    if (scripted) {
        if (scripted->readerName) readerName = *scripted->readerName;
        if (scripted->atr) atrBytes = *scripted->atr;
        if (scripted->state) cardState = *scripted->state;
        if (scripted->protocol) cardProtocol = *scripted->protocol;
    }

    // The name's own null and the closing one are counted: "Reader 0" has 8 characters and needs
    // 10.
    const auto nameSize = static_cast<DWORD>(readerName.size() + 2);  // a multi-string of one name
    // A buffer is filled when both it and its length are given. A length without a buffer is a
    // query for the size, and a null length skips the output.
    if (name != nullptr && nameLength != nullptr) {
        if (*nameLength < nameSize) return Finish(call, SCARD_E_INSUFFICIENT_BUFFER);
        std::memcpy(name, readerName.c_str(), readerName.size() + 1);
        name[readerName.size() + 1] = '\0';
    }
    if (nameLength != nullptr) *nameLength = nameSize;
    if (atr != nullptr && atrLength != nullptr) {
        if (*atrLength < atrBytes.size()) return Finish(call, SCARD_E_INSUFFICIENT_BUFFER);
        if (!atrBytes.empty()) std::memcpy(atr, atrBytes.data(), atrBytes.size());
    }
    if (atrLength != nullptr) *atrLength = static_cast<DWORD>(atrBytes.size());
    if (state != nullptr) *state = cardState;
    if (protocol != nullptr) *protocol = cardProtocol;
    return Finish(call, SCARD_S_SUCCESS);
}

LONG FakePcsc::DoBeginTransaction(SCARDHANDLE card) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::BeginTransaction, card};
    if (auto scripted = Begin(call); scripted && scripted->result != SCARD_S_SUCCESS)
        return Finish(call, scripted->result);
    Handle* handle = nullptr;
    // Checks the handle and nothing more: no transaction owner is kept, so a second handle is not
    // blocked.
    return Finish(call, CheckHandle(card, handle));
}

LONG FakePcsc::DoEndTransaction(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::EndTransaction, card};
    call.disposition = disposition;
    if (auto scripted = Begin(call); scripted && scripted->result != SCARD_S_SUCCESS)
        return Finish(call, scripted->result);
    Handle* handle = nullptr;
    LONG rv = CheckHandle(card, handle);
    // The reset happens for a valid handle alone, and that handle is exempt from the mark. With
    // SCARD_LEAVE_CARD the other handles notice nothing.
    if (rv == SCARD_S_SUCCESS && (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD))
        MarkReset(handle->reader, card);
    return Finish(call, rv);
}

LONG FakePcsc::DoTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLength,
                          LPBYTE receive, LPDWORD receiveLength) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::Transmit, card};
    call.pci = pci;
    // The command is copied before any check, so the record shows it even when a script or a bad
    // handle makes the call fail.
    if (send != nullptr) call.sent.assign(send, send + sendLength);
    auto scripted = Begin(call);
    if (scripted && scripted->result != SCARD_S_SUCCESS) return Finish(call, scripted->result);
    if (pci == nullptr || send == nullptr || receive == nullptr || receiveLength == nullptr)
        return Finish(call, SCARD_E_INVALID_PARAMETER);
    Handle* handle = nullptr;
    if (LONG rv = CheckHandle(card, handle); rv != SCARD_S_SUCCESS) return Finish(call, rv);
    // Compares the protocol number and not the pointer. The pointer itself is in the record for a
    // test to inspect.
    if (pci->dwProtocol != handle->protocol) return Finish(call, SCARD_E_PROTO_MISMATCH);

    Reader* reader = FindReader(handle->reader);
    // The service does not know yet that the card is gone: the driver's exchange breaks off.
    if (reader->pulled) return Finish(call, SCARD_E_NOT_TRANSACTED);
    FakeTransmitResult answer;
    // The card's function runs with lock_ held and may call the fake from this thread. It must not
    // add or remove readers or replace its own card, because `reader` and the function being run
    // live in readers_.
    if (reader->card->transmit) {
        answer = reader->card->transmit(call.sent);
    } else {
        answer.reply = {0x6D, 0x00};
    }
    // Card events are handled before a scripted reply, so a script cannot hide them. The 0 exempts
    // no handle: the card reset by itself, so the sender must reconnect too.
    if (answer.event == CardEvent::Reset) {
        MarkReset(reader->name, 0);
        return Finish(call, SCARD_W_RESET_CARD);
    }
    if (answer.event == CardEvent::Removed) {
        RemoveCard(reader->name);
        return Finish(call, SCARD_W_REMOVED_CARD);
    }
    // PullCard leaves the card in place with the given number of looks. Later exchanges stop at
    // the `pulled` test above, before the card's function is called.
    if (answer.event == CardEvent::Pulled) {
        PullCard(reader->name, answer.unnoticedLooks);
        return Finish(call, SCARD_E_NOT_TRANSACTED);
    }
    if (scripted && scripted->reply) answer.reply = *scripted->reply;
    // The card has already run the command at this point, so a buffer that is too small loses the
    // reply but not the command's effect on the card.
    if (answer.reply.size() > *receiveLength) return Finish(call, SCARD_E_INSUFFICIENT_BUFFER);
    if (!answer.reply.empty()) std::memcpy(receive, answer.reply.data(), answer.reply.size());
    *receiveLength = static_cast<DWORD>(answer.reply.size());
    return Finish(call, SCARD_S_SUCCESS);
}

LONG FakePcsc::DoDisconnect(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard guard(lock_);
    PcscCall call{PcscFunction::Disconnect, card};
    call.disposition = disposition;
    if (auto scripted = Begin(call); scripted && scripted->result != SCARD_S_SUCCESS)
        return Finish(call, scripted->result);
    auto it = handles_.find(card);
    if (it == handles_.end()) return Finish(call, SCARD_E_INVALID_HANDLE);
    // The name is copied because erasing the entry destroys the handle that holds it, and
    // MarkReset still needs it.
    std::string reader = it->second.reader;
    handles_.erase(it);
    // The closed handle is already gone, so the mark reaches the others on the reader. This also
    // works after the reader or its card has left, as MarkReset then does nothing.
    if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD) MarkReset(reader, card);
    return Finish(call, SCARD_S_SUCCESS);
}

}  // namespace Orv::Middleware::Platform::Testing
