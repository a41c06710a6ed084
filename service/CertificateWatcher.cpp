/*
 * Keeps a list of cards seen in the readers and deletes a card's certificates from the store once
 * it has left its reader. A poll enters at HandleCardEvents, asks the workers to look at the
 * readers, then takes the readers one by one through OnReaderInserted, which passes each look on
 * to OnCardInserted or OnCardRemoved. Both end in ForgetCardsOf, which calls
 * DeleteCertificateFromStore for departed cards. _serialNumber and _cards describe the same cards
 * and must change together. One recursive mutex covers a whole poll, while Stop works through an
 * atomic flag without it.
 */
#include "service/CertificateWatcher.h"

#include <algorithm>

#include "cardmodule/CertificateWatcher.h"
#include "terminal/Logger.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/Card.h"
#include "terminal/winscard/CardReader.h"

namespace Orv::Middleware::Service {

using Terminal::LogLevel;

namespace {

// The logger is looked up once, at the first call, and the pointer is kept for the life of the
// program.
Terminal::Logger& Log() {
    static Terminal::Logger* const log = Terminal::LogManager::Instance().GetLogger("Tavik");
    return *log;
}

// The lambda captures nothing, so the factory stays usable after the watcher that installed it is
// gone.
void InstallCardProfileFactory() {
    Terminal::WinSCard::CardReader::SetCardProfileFactory(
        [](const std::string& readerName, const std::string& atr,
           const std::shared_ptr<Terminal::ICommandHandler>& connection, bool cachingEnabled) {
            return Terminal::AtrRegistry::Instance().CreateCard(readerName, atr, connection, cachingEnabled);
        });
}

}  // namespace

CertificateWatcher::CertificateWatcher()
    : _context(true, false),
      _certStore(Log(), Mindel::UserStoreTexts{"Unable to open certificate store. Error ",
                                               "Unable to read certificate store. Error "}),
      _readerNotes(Log()) {
    InstallCardProfileFactory();
}

// Stop comes before the lock: a poll on another thread holds the mutex for its whole length, and
// without the stop this would wait for its full course. The store is closed only after that poll
// has let go.
CertificateWatcher::~CertificateWatcher() {
    Stop();
    std::lock_guard lock(_mutex);
    CloseStore();
}

// Takes no lock on purpose. A poll under way holds _mutex, so locking here would wait for the very
// work that is to be cut short. The flag is never cleared, so later polls return at once.
void CertificateWatcher::Stop() {
    _stopping = true;
    _readers.Stop();
}

// The mutex has to be recursive, because the handlers called from here lock it again on the same
// thread.
void CertificateWatcher::HandleCardEvents() {
    std::lock_guard lock(_mutex);
    if (_stopping) return;
    const Platform::CertificateStore::ScopedLockWaitCancel endLockWaitsOnStop(_stopping);
    _readerNames = _context.GetReaderNames();
    // A lock time-out counts for one poll only; the new poll may try the store again.
    _storeLockedThisPoll = false;
    if (_readerNames.empty()) return;
    // Every reader's worker looks at its card at once; each reader then waits for its own answer.
    _readers.Request(_readerNames);
    // One deadline serves all the readers, so the waits do not add up: if the first reader uses up
    // the whole wait, the second has no further waiting time of its own.
    _lookDeadline = std::chrono::steady_clock::now() + Mindel::ReaderCards::LookWait;
    const std::vector<std::string> readerNames = _readerNames;
    for (const std::string& name : readerNames) {
        if (_stopping) return;
        Log().Write(LogLevel::Informational, "HandleCardEvents OnReaderInserted readerName" + name);
        OnReaderInserted(name);
    }
}

// Runs for each reader at each poll, not only when a reader is new. The look is stored in _looks
// first, because OnCardInserted takes it from there.
void CertificateWatcher::OnReaderInserted(const std::string& readerName) {
    std::lock_guard lock(_mutex);
    Log().Write(LogLevel::Debug, "Reader inserted (" + readerName + ").");
    const Mindel::ReaderCard& look = _looks[readerName] = _readers.Look(readerName, _lookDeadline);
    NoteReader(readerName, look);
    // Busy and Unreadable count as inserted too. Treating a busy card as removed would delete the
    // certificates of a card that is still in its reader.
    if (look.state != Mindel::ReaderCard::State::Empty) {
        Log().Write(LogLevel::Debug, "OnCardInserted readerName: " + readerName);
        OnCardInserted(readerName);
    } else {
        Log().Write(LogLevel::Debug, "OnCardRemoved readerName: " + readerName);
        OnCardRemoved(readerName);
    }
}

void CertificateWatcher::OnCardInserted(const std::string& readerName) {
    std::lock_guard lock(_mutex);
    Log().Write(LogLevel::Informational, "Card inserted ( " + readerName + ").");
    const Mindel::ReaderCard look = _looks[readerName];
    switch (look.state) {
        // OnReaderInserted sends an empty reader to OnCardRemoved, so this case is met only by a
        // direct call.
        case Mindel::ReaderCard::State::Empty:
        case Mindel::ReaderCard::State::Busy:
            // Not read yet (another program holds it): it may still be the card remembered here, so
            // nothing of this reader is decided until it can be read.
            return;
        case Mindel::ReaderCard::State::Unreadable:
            // Whatever card this is, it is none of the cards remembered in this reader: those have left.
            Log().Write(LogLevel::Warning, "Card not supported!");
            ForgetCardsOf(readerName, {});
            return;
        case Mindel::ReaderCard::State::Identified:
            break;
    }
    // A card exchanged since the last poll: the one remembered here has left the reader.
    ForgetCardsOf(readerName, look.serialNumber);
    // The serial number decides whether a card is new, so a card that stays put is not added again
    // at the next poll. A card already remembered from another reader is not added either; its
    // entry moves over in ForgetCardsOf when the old reader is found without it.
    if (std::find(_serialNumber.begin(), _serialNumber.end(), look.serialNumber) == _serialNumber.end()) {
        _serialNumber.push_back(look.serialNumber);
        RememberedCard remembered;
        remembered.card = look.card;
        _cards.push_back(std::move(remembered));
    }
}

// Called at each poll that finds the reader empty, not just at the moment of removal. This
// repetition is what gives a failed deletion its next try.
void CertificateWatcher::OnCardRemoved(const std::string& readerName) {
    std::lock_guard lock(_mutex);
    ForgetCardsOf(readerName, {});
    Log().Write(LogLevel::Debug, "Card removed ( " + readerName + ").");
}

// The caller must hold _mutex. An entry leaves _cards only after the outcome Done; otherwise it
// stays for a later poll.
void CertificateWatcher::ForgetCardsOf(const std::string& readerName,
                                       const std::string& presentSerialNumber) {
    const auto now = Mindel::RetrySchedule::Clock::now();
    for (auto entry = _cards.begin(); entry != _cards.end();) {
        const std::string serialNumber = entry->card->GetSerialNumber();  // cached in the profile
        // After a lock time-out the rest of the poll leaves the store alone: each further deletion would
        // wait the whole lock wait again.
        if (entry->card->GetReaderName() != readerName || serialNumber == presentSerialNumber ||
            !entry->storeWork.IsDue(now) || _stopping || _storeLockedThisPoll) {
            ++entry;
            continue;
        }
        const DeleteOutcome outcome = DeleteCertificateFromStore(serialNumber, entry->storeWork.IsQuiet());
        Log().Write(LogLevel::Debug, "Delete certificate from store delete" + serialNumber);
        // NoStore is not recorded, so a store that could not be opened leaves the card's retry
        // schedule as it was.
        if (outcome != DeleteOutcome::NoStore) {
            entry->storeWork.Record(outcome, Mindel::StoreWork::Delete, Mindel::HexCardId(serialNumber),
                                    Log(), now);
        }
        switch (outcome) {
            case DeleteOutcome::Done:
                // erase returns the entry after the deleted one, and continue belongs to the for
                // loop, so the ++entry below is skipped. Otherwise one card would be passed over.
                entry = _cards.erase(entry);
                continue;
            // _recheck was filled by CardIsBack during the deletion just tried. Example: a card
            // moved from reader A to reader B is missed in A, found in B, and its entry now takes
            // B's card object, so later polls of A leave it alone.
            case DeleteOutcome::CardBack:
                // Found in another reader: it is remembered there from now on.
                if (const std::string reader = _recheck.ReaderOf(serialNumber);
                    !reader.empty() && reader != readerName && _recheck.looks[reader].card) {
                    entry->card = _recheck.looks[reader].card;
                }
                break;
            case DeleteOutcome::Locked:
                // The loop runs on, but its condition now skips the remaining entries, here and
                // for the readers still to come in this poll.
                _storeLockedThisPoll = true;
                break;
            case DeleteOutcome::NoStore:  // without the store the card stays remembered for a later poll
            case DeleteOutcome::Incomplete:
                break;
        }
        ++entry;
    }
}

void CertificateWatcher::NoteReader(const std::string& readerName, const Mindel::ReaderCard& card) {
    std::string note;
    if (card.state == Mindel::ReaderCard::State::Busy) {
        note = "The card in reader " + readerName + " cannot be read now (" + card.reason +
               "); it is looked at again at the next poll.";
    }
    // For states other than Busy the note is empty and is passed on all the same, so _readerNotes
    // also hears when the trouble is over.
    _readerNotes.Note(readerName, std::move(note));
}

// Handed to the store's Update as a callback, so that the decision rests on a fresh look rather
// than on the one from the start of the poll. The old look is cleared first, so an early return
// leaves no stale result for ForgetCardsOf.
bool CertificateWatcher::CardIsBack(const std::string& serialNumber) {
    _recheck = {};
    if (_readerNames.empty()) return false;  // outside a poll: no readers to look at
    std::string ownReader;
    for (const RememberedCard& remembered : _cards)
        if (remembered.card->GetSerialNumber() == serialNumber) ownReader = remembered.card->GetReaderName();
    _recheck = Mindel::LookAtReaders(_readers, _readerNames);
    return _recheck.MayHold(serialNumber, ownReader);
}

// Removes the serial number from _serialNumber on success but leaves _cards to ForgetCardsOf,
// which is walking that list while it calls this.
CertificateWatcher::DeleteOutcome CertificateWatcher::DeleteCertificateFromStore(
    const std::string& serialNumber, bool quiet) {
    std::lock_guard lock(_mutex);
    // Without a serial number there is no card id to search for; Done lets the caller drop the
    // entry.
    if (serialNumber.empty()) return DeleteOutcome::Done;
    const std::string hexCardId = Mindel::HexCardId(serialNumber);
    Log().Write(LogLevel::Debug, "DeleteCertificateFromStore hash :" + hexCardId);
    if (!OpenStore()) return DeleteOutcome::NoStore;
    DeleteOutcome outcome = DeleteOutcome::Done;
    try {
        outcome = _certStore.Update(hexCardId, Mindel::StoreWork::Delete, quiet,
                                    [&] { return CardIsBack(serialNumber); });
    } catch (...) {
        // The store must not stay open after an exception, as the next deletion opens it again.
        CloseStore();
        throw;
    }
    CloseStore();
    if (outcome != DeleteOutcome::Done) return outcome;
    if (auto found = std::find(_serialNumber.begin(), _serialNumber.end(), serialNumber);
        found != _serialNumber.end()) {
        Log().Write(LogLevel::Debug, "Deleted _serialNumber is " + serialNumber);
        _serialNumber.erase(found);
    }
    Log().Write(LogLevel::Debug, "_serialNumber size exit" + std::to_string(_serialNumber.size()));
    return DeleteOutcome::Done;
}

// Returns a copy made under the lock; a call during a poll waits until that poll has ended.
std::vector<std::string> CertificateWatcher::GetSerialNumbers() const {
    std::lock_guard lock(_mutex);
    return _serialNumber;
}

std::size_t CertificateWatcher::GetRememberedCardCount() const {
    std::lock_guard lock(_mutex);
    return _cards.size();
}

bool CertificateWatcher::OpenStore() { return _certStore.Open(); }

void CertificateWatcher::CloseStore() { _certStore.Close(); }

}  // namespace Orv::Middleware::Service
