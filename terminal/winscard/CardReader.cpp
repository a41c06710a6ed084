// The PC/SC reader: presence tracking from PC/SC reader states, the insertion and removal signals, and the
// connection and card profile of the present card.
#include "terminal/winscard/CardReader.h"

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <mutex>

#include "terminal/CardOutcome.h"
#include "terminal/Logger.h"
#include "terminal/SignalConnection.h"
#include "terminal/TerminalException.h"
#include "terminal/winscard/Card.h"
#include "terminal/winscard/RefreshTimer.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

Logger* Log() {
    static Logger* logger = LogManager::Instance().GetLogger("WinSCard");
    return logger;
}

struct FactorySlot {
    std::mutex lock;
    CardProfileFactory factory;
};

FactorySlot& InstalledFactory() {
    static FactorySlot slot;
    return slot;
}

CardProfileFactory CurrentFactory() {
    FactorySlot& slot = InstalledFactory();
    std::lock_guard guard(slot.lock);
    return slot.factory;
}

}  // namespace

// Everything a refresh touches. The reader owns it, and the refresh timer's slot holds it for the length of
// one refresh, so a refresh under way never reaches freed memory even when the reader goes meanwhile.
class CardReader::State {
public:
    using Signal = boost::signals2::signal<void(std::string readerName)>;

    State(SCARDCONTEXT context, std::string name, bool cachingEnabled, bool monitored)
        : cachingEnabled_(cachingEnabled), monitored_(monitored), name_(std::move(name)), context_(context) {}

    bool IsMonitored() const { return monitored_; }
    const std::string& Name() const { return name_; }
    bool IsPresent() const { return present_.load(); }
    Signal& CardInserted() { return cardInserted_; }
    Signal& CardRemoved() { return cardRemoved_; }

    void RefreshStatus() {
        std::lock_guard guard(lock_);
        if (closed_) return;
        // With a connection open it is the better witness: it knows the reader's count of card events when it
        // was made, so it also sees a card that was swapped between two refreshes, which a fresh look at the
        // reader would miss. It asks the reader without waiting, also while another program holds a
        // transaction on the card.
        if (std::shared_ptr<WinSCard::Card> connection = connection_) {
            if (connection->IsCardPresent()) {
                SetState(SCARD_STATE_PRESENT);
                return;
            }
            // The connection's card left. The reader itself tells whether another card is in it already:
            // that one is inserted in this same refresh.
            SetState(SCARD_STATE_EMPTY);
            if (closed_) return;
        }
        SCARD_READERSTATE record{};
        record.szReader = name_.c_str();
        record.dwCurrentState = SCARD_STATE_UNAWARE;
        const LONG rv = Platform::Pcsc().GetStatusChange(context_, 0, &record, 1);
        if (rv == SCARD_S_SUCCESS) {
            SetState(record.dwEventState);
            return;
        }
        const CardOutcome outcome = JudgePcscResult(rv);
        if (outcome.IsCardGone()) {
            SetState(SCARD_STATE_EMPTY);
            return;
        }
        // The reader, its service or the context's hold on it went away: the state stays as it was, and the
        // context drops this reader on its next refresh.
        if (outcome.IsReaderGone()) return;
        throw TerminalException(
            TerminalError::InternalError,
            "Unable to refresh card status. Error " + std::to_string(static_cast<std::int32_t>(rv)) + ".");
    }

    void SetState(DWORD newState) {
        std::lock_guard guard(lock_);
        if (newState == state_) return;
        state_ = newState;
        const bool presentBit = (newState & SCARD_STATE_PRESENT) != 0;
        if (present_ == presentBit) return;
        if (presentBit && (newState & SCARD_STATE_MUTE) == 0) {
            present_ = true;
            cardInserted_(name_);
        } else {
            profile_.reset();
            connection_.reset();
            present_ = false;
            cardRemoved_(name_);
        }
    }

    std::shared_ptr<Terminal::Card> GetCard() {
        Log()->Write(LogLevel::Debug, "Retrieving card.");
        std::lock_guard guard(lock_);
        RequirePresentCard();
        // A chip that restarted with another ATR (a reconnection after its initialisation) is another card
        // to the card model: its profile is built anew for the ATR it shows now.
        if (profile_ && connection_ && connection_->GetAtr() != profileAtr_) profile_.reset();
        if (!profile_) {
            CardProfileFactory factory = CurrentFactory();
            if (!factory) {
                throw TerminalException(TerminalError::NotImplemented,
                                        "No card profile factory is installed.");
            }
            const bool openedHere = !connection_;
            std::shared_ptr<WinSCard::Card> connection = OpenConnection();
            try {
                std::string atr = connection->GetAtr();
                std::shared_ptr<Terminal::Card> profile = factory(name_, atr, connection, cachingEnabled_);
                if (!profile) {
                    throw TerminalException(TerminalError::InternalError,
                                            "The card profile factory built no profile.");
                }
                profile_ = std::move(profile);
                profileAtr_ = std::move(atr);
            } catch (...) {
                // A connection nobody else was given goes with the failed profile; the next call starts
                // afresh.
                if (openedHere && connection_ == connection) connection_.reset();
                throw;
            }
        }
        return profile_;
    }

    std::shared_ptr<WinSCard::Card> GetConnection() {
        std::lock_guard guard(lock_);
        RequirePresentCard();
        return OpenConnection();
    }

    // Ends the reader's part in the refreshes; waits for one running on another thread.
    void Close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        cardInserted_.disconnect_all_slots();
        cardRemoved_.disconnect_all_slots();
        profile_.reset();
        connection_.reset();
    }

private:
    void RequirePresentCard() {
        if (!monitored_) RefreshStatus();
        if (!present_) throw TerminalException(TerminalError::CardHasBeenRemoved, "Card is not present.");
    }

    std::shared_ptr<WinSCard::Card> OpenConnection() {
        if (!connection_) connection_ = std::make_shared<WinSCard::Card>(context_, name_);
        return connection_;
    }

    const bool cachingEnabled_;
    const bool monitored_;
    const std::string name_;
    const SCARDCONTEXT context_;
    std::shared_ptr<Terminal::Card> profile_;
    std::string profileAtr_;  // the ATR the profile was built for
    std::shared_ptr<WinSCard::Card> connection_;
    Signal cardInserted_;
    Signal cardRemoved_;
    DWORD state_ = SCARD_STATE_UNAVAILABLE;
    std::atomic<bool> present_{false};
    std::recursive_mutex lock_;
    bool closed_ = false;
};

CardReader::CardReader(const SCARDCONTEXT* context, std::string name, bool cachingEnabled,
                       bool isStatusMonitored)
    : state_(std::make_shared<State>(context != nullptr ? *context : 0, std::move(name), cachingEnabled,
                                     isStatusMonitored)) {
    state_->RefreshStatus();
    if (isStatusMonitored) {
        std::weak_ptr<State> weak = state_;
        timerConnection_ = RefreshTimer::Instance().Subscribe([weak] {
            if (std::shared_ptr<State> state = weak.lock()) state->RefreshStatus();
        });
    }
    Log()->Write(LogLevel::Debug, "Connected to '" + state_->Name() +
                                      "'. _isStatusMonitored: " + (isStatusMonitored ? "True" : "False"));
}

CardReader::~CardReader() {
    try {
        timerConnection_.Disconnect();
    } catch (...) {
    }
    try {
        state_->Close();
    } catch (...) {
    }
}

std::string CardReader::GetName() const { return state_->Name(); }

// Each operation holds the state itself: a slot it runs may let go of the last owner of this reader.
bool CardReader::IsCardPresent() {
    std::shared_ptr<State> state = state_;
    if (!state->IsMonitored()) state->RefreshStatus();
    return state->IsPresent();
}

bool CardReader::WasCardPresent() const { return state_->IsPresent(); }

std::shared_ptr<Terminal::Card> CardReader::GetCard() {
    std::shared_ptr<State> state = state_;
    return state->GetCard();
}

std::shared_ptr<WinSCard::Card> CardReader::GetConnection() {
    std::shared_ptr<State> state = state_;
    return state->GetConnection();
}

void CardReader::RefreshStatus() {
    std::shared_ptr<State> state = state_;
    state->RefreshStatus();
}

void CardReader::SetState(DWORD state) {
    std::shared_ptr<State> held = state_;
    held->SetState(state);
}

Connection CardReader::ConnectCardInserted(const ReaderSlot& slot) {
    return MakeConnection(state_->CardInserted().connect(slot, boost::signals2::at_back));
}

Connection CardReader::ConnectCardRemoved(const ReaderSlot& slot) {
    return MakeConnection(state_->CardRemoved().connect(slot, boost::signals2::at_back));
}

CardProfileFactory CardReader::SetCardProfileFactory(CardProfileFactory factory) {
    FactorySlot& slot = InstalledFactory();
    std::lock_guard guard(slot.lock);
    std::swap(slot.factory, factory);
    return factory;
}

}  // namespace Orv::Middleware::Terminal::WinSCard
