// The PC/SC context: the reader list and its refresh, the reader signals, and the recovery from a stopped or
// restarted smart-card service.
#include "terminal/winscard/CardContext.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "terminal/SignalConnection.h"
#include "terminal/TerminalException.h"
#include "terminal/winscard/RefreshTimer.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

std::string SignedCode(LONG result) { return std::to_string(static_cast<std::int32_t>(result)); }

// How long a refresh waits for pcscd to list the readers. A pcscd that stops answering would otherwise hold
// the caller for good, and with it a program's stop.
constexpr auto kListingTimeout = std::chrono::milliseconds(1000);
// How long the release of a context waits for a listing still under way before leaving it to end on its own.
constexpr auto kListingReleaseWait = std::chrono::milliseconds(250);

// A reference that keeps the shared library holding this code loaded, so that a thread of ours that is
// still running cannot return into code that a dlclose unmapped. Empty inside a program, which is never
// unloaded. Taken and dropped only by code that a caller of the library is running, who holds the library
// for that long.
class LibraryPin {
public:
    LibraryPin() = default;
    static LibraryPin Take() {
        LibraryPin pin;
        Dl_info info{};
        link_map* map = nullptr;
        if (dladdr1(reinterpret_cast<const void*>(&LibraryPin::Take), &info, reinterpret_cast<void**>(&map),
                    RTLD_DL_LINKMAP) != 0 &&
            map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
            pin.handle_ = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
        return pin;
    }
    LibraryPin(LibraryPin&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    LibraryPin& operator=(LibraryPin&& other) noexcept {
        if (this != &other) {
            Drop();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~LibraryPin() { Drop(); }
    explicit operator bool() const { return handle_ != nullptr; }
    // At the end of the process: the library stays as it is.
    void Forget() { handle_ = nullptr; }

private:
    void Drop() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }
    void* handle_ = nullptr;
};

// One SCardListReaders call, made on a thread of its own so that its caller can stop waiting for it. The
// thread fills in the result, which the refresh that waits for it takes, or the next one. A context given up
// while its listing is still under way is released by the listing once pcscd answers: pcsc-lite serialises
// the calls on one context, so releasing it earlier would wait for that answer.
struct Listing {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool releasesContext = false;
    LONG result = SCARD_S_SUCCESS;
    LONG freeResult = SCARD_S_SUCCESS;
    std::vector<std::string> names;

    static std::shared_ptr<Listing> Start(SCARDCONTEXT context, std::thread& thread) {
        auto listing = std::make_shared<Listing>();
        const Platform::PcscApi& pcsc = Platform::Pcsc();
        thread = std::thread([listing, context, &pcsc] {
            char* multiString = nullptr;
            DWORD length = SCARD_AUTOALLOCATE;
            const LONG rv =
                pcsc.ListReaders(context, nullptr, reinterpret_cast<LPSTR>(&multiString), &length);
            std::vector<std::string> found;
            LONG freed = SCARD_S_SUCCESS;
            if (rv == SCARD_S_SUCCESS && multiString != nullptr) {
                found = ParseReaderNames(multiString, length);
                freed = pcsc.FreeMemory(context, multiString);
            }
            bool releases;
            {
                std::lock_guard guard(listing->lock);
                listing->result = rv;
                listing->freeResult = freed;
                listing->names = std::move(found);
                listing->finished = true;
                releases = listing->releasesContext;
            }
            listing->done.notify_all();
            if (releases) pcsc.ReleaseContext(context);
        });
        return listing;
    }

    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock);
        return done.wait_for(guard, timeout, [this] { return finished; });
    }

    // Hands the context over to the listing unless it has already answered; whether it took it.
    bool TakeOverContext() {
        std::lock_guard guard(lock);
        if (finished) return false;
        releasesContext = true;
        return true;
    }

    bool IsFinished() {
        std::lock_guard guard(lock);
        return finished;
    }
};

// The listings whose context went before pcscd answered them. Each keeps the library loaded until its thread
// has ended and been joined, which the next context made or released does.
//
// Every context's state holds the collection, and so does the collection's own static: it lasts until the
// last of them has gone. A context kept by another static (a module's state, built before the collection was)
// may be released after that static has ended, in whatever order the process or the library ends its statics.
class OutstandingListings {
public:
    static std::shared_ptr<OutstandingListings> Instance() {
        static const std::shared_ptr<OutstandingListings> instance = std::make_shared<OutstandingListings>();
        return instance;
    }

    void Adopt(std::shared_ptr<Listing> listing, std::thread thread, LibraryPin pin) {
        std::lock_guard guard(lock_);
        entries_.push_back({std::move(listing), std::move(thread), std::move(pin)});
    }

    // Joins the threads that have ended and lets their library references go.
    void JoinEnded() {
        std::vector<Entry> ended;
        {
            std::lock_guard guard(lock_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->listing->IsFinished()) {
                    ended.push_back(std::move(*it));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Entry& entry : ended) entry.thread.join();
    }

    ~OutstandingListings() {
        // The end of the process (a listing keeps the library loaded until then): a thread still waiting for
        // pcscd ends with it.
        for (Entry& entry : entries_) {
            entry.thread.detach();
            entry.pin.Forget();
        }
    }

private:
    struct Entry {
        std::shared_ptr<Listing> listing;
        std::thread thread;
        LibraryPin pin;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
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
        outstanding_->JoinEnded();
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
        if (!listing_) {
            outstanding_->JoinEnded();
            listing_ = Listing::Start(context_, listingThread_);
        }
        if (!listing_->WaitFor(kListingTimeout)) {
            // The thread outlives this call: until it has been joined, the library stays loaded.
            if (!listingPin_) listingPin_ = LibraryPin::Take();
            throw TerminalException(TerminalError::InternalError,
                                    "Failed to get readers. Error " + SignedCode(SCARD_E_TIMEOUT) + ".");
        }
        const std::shared_ptr<Listing> listing = std::move(listing_);
        listingThread_.join();
        listingPin_ = LibraryPin();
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

    // Never lets the library go: it may run in a destructor at the end of the process, or while the library
    // is being unloaded. A listing still under way is waited for a moment; then it is handed to the
    // outstanding listings with its thread and its hold on the library, and releases the context itself
    // once pcscd answers.
    void ReleaseLocked() {
        bool handedOver = false;
        if (listing_) {
            listing_->WaitFor(kListingReleaseWait);
            handedOver = context_ != 0 && listing_->TakeOverContext();
            outstanding_->Adopt(std::move(listing_), std::move(listingThread_), std::move(listingPin_));
            listing_.reset();
        }
        if (context_ != 0 && !handedOver) Platform::Pcsc().ReleaseContext(context_);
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

    // Where a listing still under way goes when the context is released.
    const std::shared_ptr<OutstandingListings> outstanding_ = OutstandingListings::Instance();
    const bool cachingEnabled_;
    const bool monitored_;
    SCARDCONTEXT context_ = 0;
    std::recursive_mutex lock_;
    Signal readerAdded_;
    Signal readerRemoved_;
    std::vector<ReaderEntry> readers_;  // in the order PC/SC first listed them
    std::shared_ptr<Listing> listing_;  // a listing that has not answered in time
    std::thread listingThread_;         // its thread
    LibraryPin listingPin_;             // its hold on the library, taken when it outlived its refresh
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

bool CardContext::IsListingPending() { return state_->IsListingPending(); }

void CardContext::JoinEndedListings() { OutstandingListings::Instance()->JoinEnded(); }

}  // namespace Orv::Middleware::Terminal::WinSCard
