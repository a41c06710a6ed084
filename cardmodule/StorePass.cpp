// The store pass the two certificate watchers share.
#include "cardmodule/StorePass.h"

#include <algorithm>
#include <chrono>

#include "cardmodule/CertificateWatcher.h"

namespace Orv::Middleware::Mindel {

using Terminal::LogLevel;

namespace {

// Gives the form that follows "waiting to" in Record's log line, while Done gives the one that
// follows "are" or "be".
const char* Verb(StoreWork work) { return work == StoreWork::Name ? "name" : "delete"; }
const char* Done(StoreWork work) { return work == StoreWork::Name ? "named" : "deleted"; }

}  // namespace

// Errs towards yes: a Busy look at the card's own reader counts, since the unread card there may
// be this one. Busy in another reader does not count, nor does an own reader that is Empty,
// Unreadable or absent from the looks.
bool ReaderSnapshot::MayHold(const std::string& serialNumber, const std::string& ownReader) const {
    if (!ReaderOf(serialNumber).empty()) return true;
    const auto own = looks.find(ownReader);
    return own != looks.end() && own->second.state == ReaderCard::State::Busy;
}

// Only an identified card can match; an empty result means that no reader is known to hold it.
std::string ReaderSnapshot::ReaderOf(const std::string& serialNumber) const {
    for (const auto& [name, look] : looks)
        if (look.state == ReaderCard::State::Identified && look.serialNumber == serialNumber) return name;
    return {};
}

// All readers are asked first and then share one deadline, so three stuck readers cost about one
// second together, not three. A reader that misses it enters the snapshot as Busy.
ReaderSnapshot LookAtReaders(ReaderCards& readers, const std::vector<std::string>& readerNames) {
    ReaderSnapshot snapshot;
    readers.Request(readerNames);
    const auto deadline = std::chrono::steady_clock::now() + ReaderCards::LookWait;
    for (const std::string& name : readerNames) snapshot.looks[name] = readers.Look(name, deadline);
    return snapshot;
}

// Logs a note only when it differs from the reader's last one. An empty note is silent but clears
// the memory, so "busy", "busy", "", "busy" gives two log lines.
void ReaderNotes::Note(const std::string& readerName, std::string note) {
    std::string& last = last_[readerName];
    if (note == last) return;
    if (!note.empty()) log_.Write(LogLevel::Informational, note);
    last = std::move(note);
}

UserStore::UserStore(Terminal::Logger& log, UserStoreTexts texts) : log_(log), texts_(std::move(texts)) {}

UserStore::~UserStore() { Close(); }

// Impersonation comes before opening, because "current user" has to mean the user at the console.
// After true it stays in force until Close; a second call on an open store changes nothing.
bool UserStore::Open() {
    if (store_) return true;
    switch (TryImpersonateConsoleUser(log_)) {
        case Impersonation::Done:
            // Lets the message below appear again the next time another user takes the console.
            consoleOfAnotherUser_ = false;
            break;
        case Impersonation::ConsoleOfAnotherUser:
            // Another user's session is at the console (another seat's user, a switched-away or remote
            // session of ours): the store is not ours to change until our user is back, as if nobody were
            // at the console.
            if (!consoleOfAnotherUser_) {
                log_.Write(LogLevel::Informational,
                           "The console belongs to another user; the certificate store is left alone until "
                           "this user is back at the console.");
            }
            consoleOfAnotherUser_ = true;
            return false;
        // The flag is left as it is, so a spell without a console does not cause the message about
        // another user to be repeated.
        case Impersonation::NoConsole:
        case Impersonation::Failed:
            return false;
    }
    store_ = Platform::CertificateStore::OpenCurrentUser("MY");
    if (store_) return true;
    log_.Write(LogLevel::Warning, texts_.openFailed + std::to_string(Platform::GetLastStoreError()) + ".");
    // Close does nothing without a store, so the impersonation has to be undone here. The error
    // code was read for the log before this call could change it.
    RevertToSelf(log_);
    return false;
}

// Undoes Open in reverse order: the store is released while still impersonating. The early return
// keeps a repeated Close, or the destructor after it, from reverting twice.
void UserStore::Close() {
    if (!store_) return;
    store_.reset();
    RevertToSelf(log_);
}

// Naming walks the store without the exclusive lock; deleting holds it over both the last look for
// the card and the walk. `quiet` lowers this pass's warnings to Debug.
StoreOutcome UserStore::Update(const std::string& hexCardId, StoreWork work, bool quiet,
                               const std::function<bool()>& cardIsBack) {
    if (!store_) return StoreOutcome::NoStore;
    if (work == StoreWork::Name) return Walk(hexCardId, work, quiet);
    // From here to the last deletion no other process changes the store: a propagation that stores the
    // certificates of a card that came back does so before the look below, which then finds the card, or
    // after the deletion.
    const auto lock = store_->HoldExclusiveLock();
    if (!lock->IsHeld()) {
        // Not logged here, since Record words the message for a locked store.
        if (Platform::GetLastStoreError() == Platform::StoreError::LockTimeout) return StoreOutcome::Locked;
        log_.Write(quiet ? LogLevel::Debug : LogLevel::Warning,
                   texts_.readFailed + std::to_string(Platform::GetLastStoreError()) + ".");
        return StoreOutcome::Incomplete;
    }
    if (cardIsBack && cardIsBack()) return StoreOutcome::CardBack;
    return Walk(hexCardId, work, quiet);
}

// A lock timeout ends the walk at once, and a later pass starts over from the first certificate. A
// refused deletion only marks the result Incomplete, so the remaining certificates still get their
// turn.
StoreOutcome UserStore::Walk(const std::string& hexCardId, StoreWork work, bool quiet) {
    const auto locked = [] { return Platform::GetLastStoreError() == Platform::StoreError::LockTimeout; };
    const LogLevel warning = quiet ? LogLevel::Debug : LogLevel::Warning;
    const auto certificates = store_->Enumerate();
    if (locked()) return StoreOutcome::Locked;
    if (const std::uint32_t error = Platform::GetLastStoreError(); error != Platform::StoreError::Success) {
        // Certificates that cannot be listed cannot be known to be gone.
        log_.Write(warning, texts_.readFailed + std::to_string(error) + ".");
        return StoreOutcome::Incomplete;
    }
    bool complete = true;
    for (const std::shared_ptr<Platform::StoreCertificate>& certificate : certificates) {
        if (!MatchesCard(*store_, *certificate, hexCardId, log_)) {
            // A false match may also mean that the lock timed out during the comparison; without
            // this check the certificate would be skipped as another card's.
            if (locked()) return StoreOutcome::Locked;
            continue;
        }
        if (work == StoreWork::Name) {
            UpdateCertificateFriendlyName(*store_, *certificate);
            if (locked()) return StoreOutcome::Locked;
        } else if (!store_->DeleteCertificate(*certificate)) {
            if (locked()) return StoreOutcome::Locked;
            if (Platform::GetLastStoreError() == Platform::StoreError::NotFound) continue;  // gone already
            log_.Write(warning, "Unable to delete certificate in store.");
            complete = false;
        }
    }
    return complete ? StoreOutcome::Done : StoreOutcome::Incomplete;
}

// Turns a pass's outcome into log lines and into the state for the next pass: retry_ spaces out
// refusals, storeLocked_ remembers a lock already warned of.
void CardStoreWork::Record(StoreOutcome outcome, StoreWork work, const std::string& hexCardId,
                           Terminal::Logger& log, RetrySchedule::Clock::time_point now) {
    switch (outcome) {
        case StoreOutcome::Done:
            // Asked before the two resets below, so it sees the state the earlier passes left.
            if (IsQuiet()) {
                log.Write(LogLevel::Informational, std::string("The certificates of card ") + hexCardId +
                                                       " are " + Done(work) + " now.");
            }
            retry_.Succeeded();
            storeLocked_ = false;
            return;
        // Nothing was tried, so neither the retry schedule nor the lock flag moves.
        case StoreOutcome::NoStore:
            return;
        case StoreOutcome::Locked:
            // Another process holds the store's lock: a later pass tries again.
            log.Write(storeLocked_ ? LogLevel::Debug : LogLevel::Warning,
                      std::string("The certificate store is locked by another process; waiting to ") +
                          Verb(work) + " the certificates of card " + hexCardId + ".");
            // Later passes report the same lock at Debug only. The retry schedule is not touched,
            // so waiting for a lock does not lengthen the delays.
            storeLocked_ = true;
            return;
        case StoreOutcome::Incomplete:
            // The store refused: tried again later, and less often each time.
            log.Write(retry_.IsFailing() ? LogLevel::Debug : LogLevel::Warning,
                      "The certificates of card " + hexCardId + " could not all be " + Done(work) +
                          "; trying again later.");
            storeLocked_ = false;
            // Comes after the log line, which asks IsFailing to warn of the first failure only.
            // Successive failures wait 2, 4, 8, 16, 32 and then 60 seconds.
            retry_.Failed(now);
            return;
        case StoreOutcome::CardBack:
            log.Write(LogLevel::Informational,
                      "Card " + hexCardId + " is in a reader again; its certificates stay in the store.");
            // The deletion is no longer wanted, so its failures are forgotten and a later removal
            // of the card starts with a fresh schedule.
            retry_.Succeeded();
            storeLocked_ = false;
            return;
    }
}

}  // namespace Orv::Middleware::Mindel
