// The PC/SC context: the reader list and its refresh, the reader signals, and the recovery from a stopped or
// restarted smart-card service.
#include "terminal/winscard/CardContext.h"

#include <algorithm>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "terminal/SignalConnection.h"
#include "terminal/TerminalException.h"
#include "terminal/winscard/RefreshTimer.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

std::string SignedCode(LONG result) { return std::to_string(static_cast<std::int32_t>(result)); }

// How long a refresh waits for pcscd to list the readers. A pcscd that stops answering would otherwise hold
// the caller for good, and with it a program's stop.
constexpr auto kListingTimeout = std::chrono::milliseconds(1000);

// One SCardListReaders call, made on a thread of its own so that its caller can stop waiting for it. The
// thread owns what it fills in; the result is taken by the refresh that waits for it, or by the next one.
struct Listing {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    LONG result = SCARD_S_SUCCESS;
    LONG freeResult = SCARD_S_SUCCESS;
    std::vector<std::string> names;

    static std::shared_ptr<Listing> Start(SCARDCONTEXT context) {
        auto listing = std::make_shared<Listing>();
        std::thread([listing, context] {
            char* multiString = nullptr;
            DWORD length = SCARD_AUTOALLOCATE;
            const LONG rv = Platform::Pcsc().ListReaders(context, nullptr,
                                                         reinterpret_cast<LPSTR>(&multiString), &length);
            std::vector<std::string> found;
            LONG freed = SCARD_S_SUCCESS;
            if (rv == SCARD_S_SUCCESS && multiString != nullptr) {
                found = ParseReaderNames(multiString, length);
                freed = Platform::Pcsc().FreeMemory(context, multiString);
            }
            {
                std::lock_guard guard(listing->lock);
                listing->result = rv;
                listing->freeResult = freed;
                listing->names = std::move(found);
                listing->finished = true;
            }
            listing->done.notify_all();
        }).detach();
        return listing;
    }

    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock);
        return done.wait_for(guard, timeout, [this] { return finished; });
    }
};

}  // namespace

std::vector<std::string> ParseReaderNames(const char* multiString, std::size_t length) {
    std::vector<std::string> names;
    if (multiString == nullptr) return names;
    std::size_t position = 0;
    while (position < length) {
        const char* start = multiString + position;
        const std::size_t nameLength = strnlen(start, length - position);
        if (nameLength == 0) break;
        names.emplace_back(start, nameLength);
        position += nameLength + 1;
    }
    return names;
}

// Everything a refresh touches. The context owns it, and the refresh timer's slot holds it for the length of
// one refresh, so a refresh under way never reaches freed memory even when the context goes meanwhile.
class CardContext::State {
public:
    using Signal = boost::signals2::signal<void(std::string readerName)>;

    using ReaderEntry = std::pair<std::string, std::shared_ptr<CardReader>>;

    State(bool cachingEnabled, bool monitored) : cachingEnabled_(cachingEnabled), monitored_(monitored) {
        Establish();
    }

    ~State() {
        readers_.clear();
        ReleaseLocked();
    }

    bool IsMonitored() const { return monitored_; }
    bool IsListingPending() {
        std::lock_guard guard(lock_);
        return listing_ != nullptr;
    }
    Signal& ReaderAdded() { return readerAdded_; }
    Signal& ReaderRemoved() { return readerRemoved_; }
    std::recursive_mutex& Lock() { return lock_; }
    const std::vector<ReaderEntry>& Readers() const { return readers_; }

    // A context made anew lists its readers at once: after the service came back, the first caller sees
    // them. `relist` bounds that to one new context per refresh.
    void RefreshReaders(bool relist = true) {
        std::lock_guard guard(lock_);
        if (closed_) return;
        if (context_ == 0) {
            Establish();
            if (context_ == 0) return;
        }
        // A listing that outlived an earlier refresh is waited for again rather than queued behind.
        if (!listing_) listing_ = Listing::Start(context_);
        if (!listing_->WaitFor(kListingTimeout)) {
            throw TerminalException(TerminalError::InternalError,
                                    "Failed to get readers. Error " + SignedCode(SCARD_E_TIMEOUT) + ".");
        }
        const std::shared_ptr<Listing> listing = std::move(listing_);
        const LONG rv = listing->result;
        switch (rv) {
            case SCARD_S_SUCCESS:
                Update(listing->names);
                if (listing->freeResult != SCARD_S_SUCCESS) {
                    throw TerminalException(TerminalError::InternalError,
                                            "Get readers internal error. Failed to free memory. Error " +
                                                SignedCode(listing->freeResult) + ".");
                }
                return;
            case SCARD_E_NO_SERVICE:
            case SCARD_E_SERVICE_STOPPED:
                // The smart-card service stopped or restarted: the old context is dead for good.
                ReleaseLocked();
                Establish();
                RemoveAll();
                if (relist && context_ != 0) RefreshReaders(false);
                return;
            case SCARD_E_NO_READERS_AVAILABLE:
                RemoveAll();
                return;
            default:
                throw TerminalException(TerminalError::InternalError,
                                        "Failed to get readers. Error " + SignedCode(rv) + ".");
        }
    }

    std::shared_ptr<CardReader> Find(const std::string& name) const {
        auto it = std::find_if(readers_.begin(), readers_.end(),
                               [&](const ReaderEntry& entry) { return entry.first == name; });
        return it == readers_.end() ? nullptr : it->second;
    }

    void ReleaseContext() {
        std::lock_guard guard(lock_);
        ReleaseLocked();
    }

    // Ends the context's part in the refreshes; waits for one running on another thread.
    void Close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        readerAdded_.disconnect_all_slots();
        readerRemoved_.disconnect_all_slots();
        readers_.clear();
        ReleaseLocked();
    }

private:
    void Establish() {
        SCARDCONTEXT context = 0;
        if (Platform::Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) !=
            SCARD_S_SUCCESS)
            context = 0;
        context_ = context;
    }

    void ReleaseLocked() {
        // pcsc-lite serialises the calls on one context: a listing still under way would hold the release
        // (and whoever releases) until pcscd answers it. Such a context is left to the end of the process.
        if (context_ != 0 && !listing_) Platform::Pcsc().ReleaseContext(context_);
        listing_.reset();
        context_ = 0;
    }

    // Slots may refresh this context again from inside an emission, so no iterator into the collection is
    // held across one.
    void Update(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            if (Find(name)) continue;
            auto reader = std::make_shared<CardReader>(&context_, name, cachingEnabled_, monitored_);
            readers_.emplace_back(name, std::move(reader));
            readerAdded_(name);
        }
        std::vector<ReaderEntry> gone;
        for (auto it = readers_.begin(); it != readers_.end();) {
            if (std::find(names.begin(), names.end(), it->first) == names.end()) {
                gone.push_back(std::move(*it));
                it = readers_.erase(it);
            } else {
                ++it;
            }
        }
        for (const ReaderEntry& entry : gone) readerRemoved_(entry.first);
    }

    // Empties the collection before announcing the removals, as for a single reader that went away: a slot
    // that looks the reader up, or refreshes again, finds it gone and is not told twice.
    void RemoveAll() {
        std::vector<ReaderEntry> gone = std::move(readers_);
        readers_.clear();
        for (const ReaderEntry& entry : gone) readerRemoved_(entry.first);
    }

    const bool cachingEnabled_;
    const bool monitored_;
    SCARDCONTEXT context_ = 0;
    std::recursive_mutex lock_;
    Signal readerAdded_;
    Signal readerRemoved_;
    std::vector<ReaderEntry> readers_;  // in the order PC/SC first listed them
    std::shared_ptr<Listing> listing_;  // a listing that has not answered in time
    bool closed_ = false;
};

CardContext::CardContext(bool cachingEnabled, bool monitored)
    : state_(std::make_shared<State>(cachingEnabled, monitored)) {
    if (monitored) {
        std::weak_ptr<State> weak = state_;
        timerConnection_ = RefreshTimer::Instance().Subscribe([weak] {
            if (std::shared_ptr<State> state = weak.lock()) state->RefreshReaders();
        });
    } else {
        try {
            state_->RefreshReaders();
        } catch (const TerminalException&) {
            // A listing that pcscd has not answered yet is taken up by the next refresh.
            if (!state_->IsListingPending()) throw;
        }
    }
}

CardContext::~CardContext() {
    try {
        timerConnection_.Disconnect();
    } catch (...) {
    }
    try {
        state_->Close();
    } catch (...) {
    }
}

void CardContext::RefreshReaders() {
    std::shared_ptr<State> state = state_;
    state->RefreshReaders();
}

std::vector<std::pair<std::string, std::shared_ptr<CardReader>>> CardContext::GetReaders() {
    std::shared_ptr<State> state = state_;
    if (!state->IsMonitored()) state->RefreshReaders();
    std::lock_guard guard(state->Lock());
    return state->Readers();
}

std::vector<std::string> CardContext::GetReaderNames() {
    std::shared_ptr<State> state = state_;
    if (!state->IsMonitored()) state->RefreshReaders();
    std::lock_guard guard(state->Lock());
    std::vector<std::string> names;
    names.reserve(state->Readers().size());
    for (const auto& entry : state->Readers()) names.push_back(entry.first);
    return names;
}

std::vector<std::shared_ptr<CardReader>> CardContext::GetReaderList() {
    std::shared_ptr<State> state = state_;
    if (!state->IsMonitored()) state->RefreshReaders();
    std::lock_guard guard(state->Lock());
    std::vector<std::shared_ptr<CardReader>> readers;
    readers.reserve(state->Readers().size());
    for (const auto& entry : state->Readers()) readers.push_back(entry.second);
    return readers;
}

std::shared_ptr<CardReader> CardContext::GetReader(const std::string& name) {
    std::shared_ptr<State> state = state_;
    std::lock_guard guard(state->Lock());
    if (!state->IsMonitored()) state->RefreshReaders();
    return state->Find(name);
}

Connection CardContext::ConnectReaderAdded(const ReaderSlot& slot) {
    return MakeConnection(state_->ReaderAdded().connect(slot, boost::signals2::at_back));
}

Connection CardContext::ConnectReaderRemoved(const ReaderSlot& slot) {
    return MakeConnection(state_->ReaderRemoved().connect(slot, boost::signals2::at_back));
}

void CardContext::ReleaseContext() { state_->ReleaseContext(); }

}  // namespace Orv::Middleware::Terminal::WinSCard
