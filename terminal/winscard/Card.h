// One shared PC/SC connection to the card in one reader: the bottom of every card operation. Commands become
// bytes for SCardTransmit here, exclusive access is taken here, and PC/SC results become TerminalException
// values.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PcscApi.h"
#include "terminal/ApduCommand.h"

namespace Orv::Middleware::Terminal::WinSCard {

class Card : public ICommandHandler {
public:
    // Connects to the card in the reader and owns the connection.
    Card(SCARDCONTEXT context, std::string readerName);
    // Adopts a handle the host already opened; the host keeps owning it.
    Card(SCARDCONTEXT context, SCARDHANDLE existingHandle);
    ~Card() override;
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // The answer-to-reset as upper-case hexadecimal, two digits per byte.
    std::string GetAtr() const;
    std::string GetReaderName() const;

    std::uint8_t GetMaxDataSize() override;
    void BeginTransaction() override;
    void EndTransaction() override;
    bool IsCardPresent() override;
    void Reconnect() override;
    ApduResponse Execute(const ApduCommand& command) override;

private:
    void Connect();
    void Disconnect();
    // Returns on success; raises -10 after a reset (having re-established the connection), -13 when the card
    // is gone, -1 otherwise.
    void CheckResult(LONG result);
    void ForgetHandle();
    // Forgets the handle of a connection whose PC/SC service went away (or that a restarted service no longer
    // knows): the card is not present to it any more.
    void LoseService(LONG result);
    // Closes the handle of a card that has left the reader and raises -13.
    [[noreturn]] void RaiseRemoved();

    // What the reader says of the connection's card.
    enum class ReaderSays {
        CardIn,             // present, and no card event since the connection was made
        CardGone,           // absent, or another card event since the connection was made: the handle is dead
        NoReaders,          // the service lists no reader at all
        ReaderUnavailable,  // the reader is not listed or not usable
        NoAnswer,           // the context could not be asked (an adopted handle's context, a lost service)
    };
    // One look at the reader through the context (SCardGetStatusChange). With a time-out of 0 it answers at
    // once, also while another program holds a transaction on the card, which the handle's own status would
    // wait out. Otherwise it waits up to the time-out for the reader's state to differ from `state`.
    // `state` goes in as the state last seen (SCARD_STATE_UNAWARE for none) and comes out as the state now.
    ReaderSays AskReader(DWORD timeoutMilliseconds, DWORD& state, LONG& result);
    // A look at the reader as the presence check takes it: a reader that says it is unavailable is looked at
    // three times, 100 ms apart.
    ReaderSays AskReaderPatiently(LONG& result);
    // Whether the reader says the card of the open handle has left it, looking once without waiting.
    bool ReaderSaysCardIsGone();
    // The same through the handle's own status, for a context that cannot be asked.
    bool StatusSaysCardIsGone();
    // What a look at the reader says of this handle's card; a look without an answer asks the handle.
    bool IsGone(ReaderSays says);
    bool IsCardPresentByStatus();
    // After an exchange that broke off: whether the card left the reader. When the exchange before it
    // succeeded, the reader is given a bounded time to notice a removal (pcscd learns of it a moment after
    // the exchange broke); a failure that follows a failure costs one look and no wait.
    bool CardLeftDuringExchange();

    // A copy of the reader's context handle: the connection may outlive the reader that created it.
    const SCARDCONTEXT context_;
    std::string readerName_;
    SCARDHANDLE handle_ = 0;
    std::string atr_;
    mutable std::recursive_mutex lock_;
    DWORD protocol_ = 0;
    // The reader's count of card events (pcsc-lite's upper 16 bits of the state word) when the connection was
    // made: a different count later means the card of this handle left the reader. Empty while connecting.
    std::optional<DWORD> connectedEvents_;
    // Whether the last exchange on this connection came back whole.
    bool lastExchangeSucceeded_ = false;
    bool ownsHandle_;
};

}  // namespace Orv::Middleware::Terminal::WinSCard
