// One PC/SC reader: tracks whether a usable card is in it, announces insertions and removals, and hands out
// the PC/SC connection to the present card and the card profile object built over it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/PcscApi.h"
#include "terminal/ApduCommand.h"
#include "terminal/Connection.h"

namespace Orv::Middleware::Terminal {
class Card;  // the card profile object of the card model
}

namespace Orv::Middleware::Terminal::WinSCard {

class Card;

// Turns a fresh connection to an inserted card into the card model's profile object (reader name, the
// connection's ATR text, the connection as the profile's command handler, whether the profile caches card
// objects). The card model installs it with CardReader::SetCardProfileFactory when it starts, so that the
// PC/SC layer needs to know nothing of card classes; its ATR registry chooses the class. A factory that
// raises leaves the reader without a profile and the exception reaches the caller of GetCard.
using CardProfileFactory = std::function<std::shared_ptr<Terminal::Card>(
    const std::string& readerName, const std::string& atr, const std::shared_ptr<ICommandHandler>& connection,
    bool cachingEnabled)>;

class CardReader {
public:
    using ReaderSlot = std::function<void(std::string readerName)>;

    // Copies the context handle that `context` points to. Reads the reader's status once; a monitored reader
    // is then refreshed by the process-wide RefreshTimer, the others before each query.
    CardReader(const SCARDCONTEXT* context, std::string name, bool cachingEnabled, bool isStatusMonitored);
    // Returns only once no refresh of this reader is running on another thread.
    ~CardReader();
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    std::string GetName() const;
    bool IsCardPresent();
    // Whether a usable card was in the reader at its last refresh; asks PC/SC nothing and waits for no lock.
    bool WasCardPresent() const;
    // The profile of the present card, built on the first call after an insertion and the same object until
    // the card is seen gone or its connection shows another ATR (a chip reconnected after initialisation).
    // Raises -13 "Card is not present." without a usable card, -2 when no profile factory is installed, and
    // whatever the connection or the factory raises.
    std::shared_ptr<Terminal::Card> GetCard();
    // The PC/SC connection to the present card, opened on the first call after an insertion; the profile is
    // built over this same connection. Raises -13 "Card is not present." without a usable card.
    std::shared_ptr<WinSCard::Card> GetConnection();
    void RefreshStatus();
    // Applies a PC/SC reader state word (SCARD_STATE_* flags) and emits CardInserted or CardRemoved when the
    // presence changes. Signals are emitted under the reader lock; slots may call back into this reader.
    void SetState(DWORD state);

    Connection ConnectCardInserted(const ReaderSlot& slot);
    Connection ConnectCardRemoved(const ReaderSlot& slot);

    // Installs the factory every reader uses from then on; returns the one it replaces. Empty by default.
    static CardProfileFactory SetCardProfileFactory(CardProfileFactory factory);

private:
    class State;
    // Shared with the refresh timer's slot, which keeps it alive for a refresh already under way.
    std::shared_ptr<State> state_;
    Connection timerConnection_;
};

}  // namespace Orv::Middleware::Terminal::WinSCard
