// A scripted PC/SC for unit tests. It installs itself as the PC/SC table for its lifetime and models readers,
// cards, contexts and card handles the way pcsc-lite behaves (resets and removals seen by other handles,
// memory handed out for SCARD_AUTOALLOCATE), records every call, and lets a test script the result of the
// next calls. As in pcsc-lite, the state words of Status and GetStatusChange carry the reader's count of card
// events (insertions and removals) in their upper 16 bits. The fake never sleeps: a GetStatusChange that
// would wait for a change that does not come answers SCARD_E_TIMEOUT at once (its time-out is in the call's
// record).
//
//     FakePcsc pcsc;
//     pcsc.AddReader("Reader 0");
//     pcsc.InsertCard("Reader 0", {.atr = {0x3B, 0x8A, 0x80, 0x01}});
//     pcsc.Script(PcscFunction::Transmit, {.result = SCARD_W_RESET_CARD});
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/PcscApi.h"

namespace Orv::Middleware::Platform::Testing {

using Bytes = std::vector<std::uint8_t>;

enum class PcscFunction {
    EstablishContext,
    ReleaseContext,
    ListReaders,
    FreeMemory,
    GetStatusChange,
    Connect,
    Reconnect,
    Status,
    BeginTransaction,
    EndTransaction,
    Transmit,
    Disconnect,
};

// One call as the code under test made it, with the result the fake gave.
struct PcscCall {
    PcscFunction function;
    LONG target = 0;                        // the card handle, or the context for the context functions
    std::string reader{};                   // Connect
    DWORD shareMode = 0;                    // Connect, Reconnect
    DWORD protocols = 0;                    // Connect, Reconnect: the preferred protocols
    DWORD disposition = 0;                  // Reconnect (its initialization), EndTransaction, Disconnect
    DWORD timeout = 0;                      // GetStatusChange
    const SCARD_IO_REQUEST* pci = nullptr;  // Transmit
    Bytes sent{};                           // Transmit
    LONG result = SCARD_S_SUCCESS;
};

// The result of one future call. A failure is returned as it is, without touching the model. A success runs
// the call as modelled and then replaces the outputs that are set here.
struct ScriptedResult {
    LONG result = SCARD_S_SUCCESS;
    std::optional<Bytes> atr{};               // Status
    std::optional<DWORD> state{};             // Status
    std::optional<DWORD> protocol{};          // Connect, Reconnect, Status
    std::optional<std::string> readerName{};  // Status
    std::optional<Bytes> reply{};             // Transmit
};

// What happened to the card while it answered a command.
enum class CardEvent { None, Reset, Removed, Pulled };

struct FakeTransmitResult {
    Bytes reply{};
    // Reset: the exchange fails with SCARD_W_RESET_CARD; Removed: the card leaves and the exchange fails with
    // SCARD_W_REMOVED_CARD; Pulled: the card leaves unnoticed (FakePcsc::PullCard with `unnoticedLooks`)
    // and the exchange breaks off with SCARD_E_NOT_TRANSACTED.
    CardEvent event = CardEvent::None;
    int unnoticedLooks = 0;
};

// A card in a fake reader. Without a transmit function it answers every command 6D00.
struct FakeCard {
    Bytes atr{};
    DWORD protocol = SCARD_PROTOCOL_T1;
    std::function<FakeTransmitResult(const Bytes& command)> transmit{};
    std::function<void()> onReset{};  // a connection reset or unpowered the card
};

class FakePcsc {
public:
    FakePcsc();
    ~FakePcsc();
    FakePcsc(const FakePcsc&) = delete;
    FakePcsc& operator=(const FakePcsc&) = delete;

    void AddReader(const std::string& name);
    // The reader disappears; its open handles then fail with SCARD_E_READER_UNAVAILABLE.
    void RemoveReader(const std::string& name);
    void InsertCard(const std::string& reader, FakeCard card);
    // Every handle open on the reader then fails with SCARD_W_REMOVED_CARD until it reconnects.
    void RemoveCard(const std::string& reader);
    // The card leaves, and the service notices only a moment later, as pcscd does with a reader whose driver
    // it polls: until then exchanges break off with SCARD_E_NOT_TRANSACTED, while the next `unnoticedLooks`
    // looks at the reader (Status on one of its handles, GetStatusChange naming it without a time-out) still
    // show the card as it was. The look after them, or a GetStatusChange that waits (a time-out above 0),
    // notices the removal: from then on it is a RemoveCard.
    void PullCard(const std::string& reader, int unnoticedLooks);
    // Another application reset the card: every handle open on the reader fails with SCARD_W_RESET_CARD until
    // it reconnects.
    void ResetCard(const std::string& reader);

    // Queues the result of the next call of a function (first in, first out).
    void Script(PcscFunction function, ScriptedResult result);

    std::vector<PcscCall> Calls() const;
    std::vector<PcscCall> Calls(PcscFunction function) const;
    std::size_t CallCount(PcscFunction function) const;
    void ClearCalls();

    std::size_t OpenHandleCount() const;
    std::size_t OpenContextCount() const;
    // Memory handed out for SCARD_AUTOALLOCATE and not yet given back with FreeMemory.
    std::size_t OutstandingAllocations() const;

private:
    struct Reader {
        std::string name;
        std::optional<FakeCard> card{};
        std::uint16_t events = 0;  // insertions and removals so far
        bool pulled = false;       // the card left, and the service has not noticed yet
        int unnoticedLooks = 0;    // looks that still show the pulled card
    };
    struct Handle {
        SCARDCONTEXT context;
        std::string reader;
        DWORD protocol;
        bool reset = false;
        bool removed = false;
    };

    static FakePcsc& Active();
    static const PcscApi& Table();

    // Records the call and takes the next scripted result for it, if any.
    std::optional<ScriptedResult> Begin(PcscCall& call);
    LONG Finish(PcscCall& call, LONG result);
    Reader* FindReader(const std::string& name);
    LONG CheckHandle(SCARDHANDLE handle, Handle*& out);
    void MarkReset(const std::string& reader, SCARDHANDLE except);
    // One look at the reader: a pulled card is noticed once its unnoticed looks are spent, or at once when
    // the look waits for a change.
    void Look(Reader& reader, bool waits);

    LONG DoEstablishContext(DWORD scope, LPSCARDCONTEXT context);
    LONG DoReleaseContext(SCARDCONTEXT context);
    LONG DoListReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD length);
    LONG DoFreeMemory(SCARDCONTEXT context, LPCVOID memory);
    LONG DoGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
    LONG DoConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                   LPDWORD active);
    LONG DoReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active);
    LONG DoStatus(SCARDHANDLE card, LPSTR name, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
                  LPBYTE atr, LPDWORD atrLength);
    LONG DoBeginTransaction(SCARDHANDLE card);
    LONG DoEndTransaction(SCARDHANDLE card, DWORD disposition);
    LONG DoTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* pci, LPCBYTE send, DWORD sendLength,
                    LPBYTE receive, LPDWORD receiveLength);
    LONG DoDisconnect(SCARDHANDLE card, DWORD disposition);

    friend struct FakePcscEntryPoints;

    mutable std::recursive_mutex lock_;
    std::vector<Reader> readers_;
    std::set<SCARDCONTEXT> contexts_;
    std::map<SCARDHANDLE, Handle> handles_;
    std::set<const void*> allocations_;
    std::map<PcscFunction, std::deque<ScriptedResult>> scripts_;
    std::vector<PcscCall> calls_;
    LONG nextContext_ = 0x1000;
    LONG nextHandle_ = 0x2000;
    ScopedPcscApi installed_;
};

}  // namespace Orv::Middleware::Platform::Testing
