// The store work that the card module's certificate watcher and the clean-up service's watcher share: the
// console user's "MY" store, opened while impersonating that user; one pass over it for one card (name the
// card's propagated certificates while it is present, delete them once it has gone); and the bookkeeping of
// a card whose store work has to be tried again. A deletion holds the store's lock from before it decides
// to its last deletion and looks at the readers once more while it holds it: a card that came back
// meanwhile, whose certificates the propagation may have stored again, keeps them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardmodule/ReaderCards.h"
#include "platform/CertificateStore.h"
#include "terminal/Logger.h"

namespace Orv::Middleware::Mindel {

enum class StoreWork { Name, Delete };

enum class StoreOutcome {
    Done,
    NoStore,     // the console user's store could not be opened (nobody at the console, or not our user)
    Locked,      // another process held the store's lock too long
    Incomplete,  // the store refused a change or could not be read
    CardBack,    // a deletion found the card in a reader again and deleted nothing
};

// Where the cards are, by one look at every reader.
struct ReaderSnapshot {
    std::map<std::string, ReaderCard> looks;  // by reader name
    // True when the card may be in a reader: its serial number was read in one, or its own reader holds a
    // card that could not be read yet (it may be this one).
    bool MayHold(const std::string& serialNumber, const std::string& ownReader) const;
    // The reader whose card has this serial number; empty when none has.
    std::string ReaderOf(const std::string& serialNumber) const;
};

// Asks every reader's worker for a fresh look and waits for the answers (ReaderCards::LookWait at most).
ReaderSnapshot LookAtReaders(ReaderCards& readers, const std::vector<std::string>& readerNames);

// Writes a reader's note (what keeps its card from being identified) once per change; an empty note ends
// the last one silently.
class ReaderNotes {
public:
    explicit ReaderNotes(Terminal::Logger& log) : log_(log) {}
    void Note(const std::string& readerName, std::string note);

private:
    Terminal::Logger& log_;
    std::map<std::string, std::string> last_;
};

// The texts each program writes in its own words; the error code and "." follow them.
struct UserStoreTexts {
    std::string openFailed;
    std::string readFailed;
};

// The console user's "MY" store, open from Open to Close, during which the calling thread impersonates that
// user. Both happen on one thread.
class UserStore {
public:
    UserStore(Terminal::Logger& log, UserStoreTexts texts);
    // Closes.
    ~UserStore();
    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;

    // True when the store is open (also when it was already). Nobody at the console, or a console that
    // belongs to a user this process may not act for, give false without a warning: the second is written
    // once, at information level, when it begins.
    bool Open();
    void Close();
    bool IsOpen() const { return store_ != nullptr; }

    // One pass over the open store for the card with this hex card id. A repeated failure (`quiet`) is
    // logged at debug level only. A deletion first takes the store's lock, then asks `cardIsBack`; when it
    // answers true nothing is deleted (CardBack).
    StoreOutcome Update(const std::string& hexCardId, StoreWork work, bool quiet,
                        const std::function<bool()>& cardIsBack = {});

private:
    StoreOutcome Walk(const std::string& hexCardId, StoreWork work, bool quiet);

    Terminal::Logger& log_;
    const UserStoreTexts texts_;
    std::unique_ptr<Platform::CertificateStore> store_;
    bool consoleOfAnotherUser_ = false;  // noted in the log already
};

// The store work of one card that failed and waits for another try, and how loudly to say so.
class CardStoreWork {
public:
    bool IsDue(RetrySchedule::Clock::time_point now) const { return retry_.IsDue(now); }
    // True while a failure lasts: its repetitions are logged at debug level only.
    bool IsQuiet() const { return retry_.IsFailing() || storeLocked_; }
    // Takes a pass's outcome and writes what it means: a failure once as a warning, its end once.
    void Record(StoreOutcome outcome, StoreWork work, const std::string& hexCardId, Terminal::Logger& log,
                RetrySchedule::Clock::time_point now);

private:
    RetrySchedule retry_;
    bool storeLocked_ = false;  // the last try met a store locked by another process
};

}  // namespace Orv::Middleware::Mindel
