// The clean-up service's watcher: each poll walks every reader, remembers each supported card it finds by its
// serial number, and when a remembered card has left its reader (the reader is found empty, or holding
// another card) deletes that card's propagated certificates from the console user's personal ("MY") store. It
// never adds or renames certificates. Each reader is looked at by a worker of its own (ReaderCards), so a
// card that another program holds delays only its own reader's work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardmodule/ReaderCards.h"
#include "cardmodule/StorePass.h"
#include "terminal/winscard/CardContext.h"

namespace Orv::Middleware::Terminal {
class Card;
}

namespace Orv::Middleware::Service {

class CertificateWatcher {
public:
    using DeleteOutcome = Mindel::StoreOutcome;

    // Its card context lists the readers once.
    CertificateWatcher();
    ~CertificateWatcher();
    CertificateWatcher(const CertificateWatcher&) = delete;
    CertificateWatcher& operator=(const CertificateWatcher&) = delete;

    // One poll over all readers.
    void HandleCardEvents();
    void OnReaderInserted(const std::string& readerName);
    void OnCardInserted(const std::string& readerName);
    void OnCardRemoved(const std::string& readerName);
    // Anything but Done keeps the card remembered, so that a later poll deletes its certificates. Once the
    // store's lock is held, the readers are looked at again: a card found there again (CardBack) keeps its
    // certificates. A repeated failure (`quiet`) is logged at debug level only.
    DeleteOutcome DeleteCertificateFromStore(const std::string& serialNumber, bool quiet = false);
    // Ends a poll under way promptly: its waits for readers and for the store's lock give up. Callable from
    // any thread; the watcher does nothing more afterwards.
    void Stop();

    std::vector<std::string> GetSerialNumbers() const;
    std::size_t GetRememberedCardCount() const;

private:
    struct RememberedCard {
        std::shared_ptr<Terminal::Card> card;
        Mindel::CardStoreWork storeWork;  // a deletion to be tried again
    };

    bool OpenStore();
    void CloseStore();
    // True when the remembered card with this serial number may be in a reader again, by a fresh look at
    // this poll's readers; `_recheck` keeps that look.
    bool CardIsBack(const std::string& serialNumber);
    // Handles the remembered cards of the reader that are not the card with this serial number (all of them
    // for an empty serial) as removed.
    void ForgetCardsOf(const std::string& readerName, const std::string& presentSerialNumber);
    // Logs what keeps a reader's card from being read, once per change.
    void NoteReader(const std::string& readerName, const Mindel::ReaderCard& card);

    Terminal::WinSCard::CardContext _context;
    std::vector<std::string> _serialNumber;
    Mindel::UserStore _certStore;
    mutable std::recursive_mutex _mutex;
    std::vector<RememberedCard> _cards;
    std::atomic<bool> _stopping{false};
    Mindel::ReaderCards _readers;
    std::chrono::steady_clock::time_point _lookDeadline{};
    std::vector<std::string> _readerNames;             // this poll's readers
    std::map<std::string, Mindel::ReaderCard> _looks;  // this poll's look at each reader
    Mindel::ReaderSnapshot _recheck;                   // the last look of a deletion that held the store
    bool _storeLockedThisPoll = false;                 // a lock time-out ends this poll's store work
    Mindel::ReaderNotes _readerNotes;
};

}  // namespace Orv::Middleware::Service
