// One shared PC/SC connection to the card in one reader: the bottom of every card operation. Commands become
// bytes for SCardTransmit here, exclusive access is taken here, and PC/SC results become TerminalException
// values.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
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
    // Closes the handle of a card that has left the reader and raises -13.
    [[noreturn]] void RaiseRemoved();
    // Whether the reader says the card of the open handle has left it; the reader's state word, when it gave
    // one, goes to `state`.
    bool ReaderSaysCardIsGone(DWORD* state = nullptr);
    // After an exchange that broke off: whether the card left the reader. Only while the reader reports a
    // change since the connection was made is it asked again, for up to a second.
    bool CardLeftDuringExchange();

    // A copy of the reader's context handle: the connection may outlive the reader that created it.
    const SCARDCONTEXT context_;
    std::string readerName_;
    SCARDHANDLE handle_ = 0;
    std::string atr_;
    mutable std::recursive_mutex lock_;
    DWORD protocol_ = 0;
    // The reader's state word (presence and, in pcsc-lite, the count of card events) when the connection was
    // made, or after a change it reported had settled.
    DWORD knownState_ = 0;
    bool ownsHandle_;
};

}  // namespace Orv::Middleware::Terminal::WinSCard
