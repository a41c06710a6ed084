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

Terminal::Logger& Log() {
    static Terminal::Logger* const log = Terminal::LogManager::Instance().GetLogger("Tavik");
    return *log;
}

void InstallCardProfileFactory() {
    Terminal::WinSCard::CardReader::SetCardProfileFactory(
        [](const std::string& readerName, const std::string& atr,
           const std::shared_ptr<Terminal::ICommandHandler>& connection, bool cachingEnabled) {
            return Terminal::AtrRegistry::Instance().CreateCard(readerName, atr, connection, cachingEnabled);
        });
}

}  // namespace

CertificateWatcher::CertificateWatcher() : _context(true, false) { InstallCardProfileFactory(); }

CertificateWatcher::~CertificateWatcher() {
    Stop();
    std::lock_guard lock(_mutex);
    CloseStore();
}

void CertificateWatcher::Stop() {
    _stopping = true;
    _readers.Stop();
}

void CertificateWatcher::HandleCardEvents() {
    std::lock_guard lock(_mutex);
    if (_stopping) return;
    const Platform::CertificateStore::ScopedLockWaitCancel endLockWaitsOnStop(_stopping);
    const std::vector<std::string> readerNames = _context.GetReaderNames();
    if (readerNames.empty()) return;
    // Every reader's worker looks at its card at once; each reader then waits for its own answer.
    _readers.Request(readerNames);
    _lookDeadline = std::chrono::steady_clock::now() + Mindel::ReaderCards::LookWait;
    for (const std::string& name : readerNames) {
        if (_stopping) return;
        Log().Write(LogLevel::Informational, "HandleCardEvents OnReaderInserted readerName" + name);
        OnReaderInserted(name);
    }
}

void CertificateWatcher::OnReaderInserted(const std::string& readerName) {
    std::lock_guard lock(_mutex);
    Log().Write(LogLevel::Debug, "Reader inserted (" + readerName + ").");
    const Mindel::ReaderCard& look = _looks[readerName] = _readers.Look(readerName, _lookDeadline);
    NoteReader(readerName, look);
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
    if (std::find(_serialNumber.begin(), _serialNumber.end(), look.serialNumber) == _serialNumber.end()) {
        _serialNumber.push_back(look.serialNumber);
        RememberedCard remembered;
        remembered.card = look.card;
        _cards.push_back(std::move(remembered));
    }
}

void CertificateWatcher::OnCardRemoved(const std::string& readerName) {
    std::lock_guard lock(_mutex);
    ForgetCardsOf(readerName, {});
    Log().Write(LogLevel::Debug, "Card removed ( " + readerName + ").");
}

void CertificateWatcher::ForgetCardsOf(const std::string& readerName,
                                       const std::string& presentSerialNumber) {
    const auto now = Mindel::RetrySchedule::Clock::now();
    for (auto entry = _cards.begin(); entry != _cards.end();) {
        const std::string serialNumber = entry->card->GetSerialNumber();  // cached in the profile
        if (entry->card->GetReaderName() != readerName || serialNumber == presentSerialNumber ||
            !entry->retry.IsDue(now) || _stopping) {
            ++entry;
            continue;
        }
        const bool quiet = entry->retry.IsFailing() || entry->storeLocked;
        const DeleteOutcome outcome = DeleteCertificateFromStore(serialNumber, quiet);
        Log().Write(LogLevel::Debug, "Delete certificate from store delete" + serialNumber);
        switch (outcome) {
            case DeleteOutcome::Done:
                if (quiet) {
                    Log().Write(
                        LogLevel::Informational,
                        "The certificates of card " + Mindel::HexCardId(serialNumber) + " are deleted now.");
                }
                entry = _cards.erase(entry);
                continue;
            case DeleteOutcome::NoStore:
                break;  // without the store the card stays remembered, so a later poll deletes
            case DeleteOutcome::Locked:
                entry->storeLocked = true;
                break;
            case DeleteOutcome::Incomplete:
                entry->storeLocked = false;
                entry->retry.Failed(now);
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
    std::string& last = _readerNotes[readerName];
    if (note == last) return;
    if (!note.empty()) Log().Write(LogLevel::Informational, note);
    last = std::move(note);
}

CertificateWatcher::DeleteOutcome CertificateWatcher::DeleteCertificateFromStore(
    const std::string& serialNumber, bool quiet) {
    std::lock_guard lock(_mutex);
    if (serialNumber.empty()) return DeleteOutcome::Done;
    const std::string hexCardId = Mindel::HexCardId(serialNumber);
    Log().Write(LogLevel::Debug, "DeleteCertificateFromStore hash :" + hexCardId);
    if (!OpenStore()) return DeleteOutcome::NoStore;
    DeleteOutcome outcome = DeleteOutcome::Done;
    try {
        outcome = DeleteMatchingCertificates(hexCardId, quiet);
    } catch (...) {
        CloseStore();
        throw;
    }
    CloseStore();
    switch (outcome) {
        case DeleteOutcome::Locked:
            Log().Write(quiet ? LogLevel::Debug : LogLevel::Warning,
                        "The certificate store is locked by another process; waiting to delete "
                        "the certificates of card " +
                            hexCardId + ".");
            return outcome;
        case DeleteOutcome::Incomplete:
            // The store refused: the card stays remembered, and a later poll tries again, less often each
            // time.
            Log().Write(
                quiet ? LogLevel::Debug : LogLevel::Warning,
                "The certificates of card " + hexCardId + " could not all be deleted; trying again later.");
            return outcome;
        default:
            break;
    }
    if (auto found = std::find(_serialNumber.begin(), _serialNumber.end(), serialNumber);
        found != _serialNumber.end()) {
        Log().Write(LogLevel::Debug, "Deleted _serialNumber is " + serialNumber);
        _serialNumber.erase(found);
    }
    Log().Write(LogLevel::Debug, "_serialNumber size exit" + std::to_string(_serialNumber.size()));
    return DeleteOutcome::Done;
}

CertificateWatcher::DeleteOutcome CertificateWatcher::DeleteMatchingCertificates(const std::string& hexCardId,
                                                                                 bool quiet) {
    const auto locked = [] { return Platform::GetLastStoreError() == Platform::StoreError::LockTimeout; };
    const LogLevel warning = quiet ? LogLevel::Debug : LogLevel::Warning;
    const auto certificates = _certStore->Enumerate();
    if (locked()) return DeleteOutcome::Locked;
    if (const std::uint32_t error = Platform::GetLastStoreError(); error != Platform::StoreError::Success) {
        // Certificates that cannot be listed cannot be known to be gone.
        Log().Write(warning, "Unable to read certificate store. Error " + std::to_string(error) + ".");
        return DeleteOutcome::Incomplete;
    }
    bool complete = true;
    for (const std::shared_ptr<Platform::StoreCertificate>& certificate : certificates) {
        if (!Mindel::MatchesCard(*_certStore, *certificate, hexCardId, Log())) {
            if (locked()) return DeleteOutcome::Locked;
            continue;
        }
        if (!_certStore->DeleteCertificate(*certificate)) {
            if (locked()) return DeleteOutcome::Locked;
            if (Platform::GetLastStoreError() == Platform::StoreError::NotFound) continue;  // gone already
            Log().Write(warning, "Unable to delete certificate in store.");
            complete = false;
        }
    }
    return complete ? DeleteOutcome::Done : DeleteOutcome::Incomplete;
}

std::vector<std::string> CertificateWatcher::GetSerialNumbers() const {
    std::lock_guard lock(_mutex);
    return _serialNumber;
}

std::size_t CertificateWatcher::GetRememberedCardCount() const {
    std::lock_guard lock(_mutex);
    return _cards.size();
}

bool CertificateWatcher::OpenStore() {
    if (_certStore) return true;
    if (!Mindel::ImpersonateConsoleUser(Log())) return false;
    _certStore = Platform::CertificateStore::OpenCurrentUser("MY");
    if (_certStore) return true;
    Log().Write(LogLevel::Warning, "Unable to open certificate store. Error " +
                                       std::to_string(Platform::GetLastStoreError()) + ".");
    Mindel::RevertToSelf(Log());
    return false;
}

void CertificateWatcher::CloseStore() {
    if (!_certStore) return;
    _certStore.reset();
    Mindel::RevertToSelf(Log());
}

}  // namespace Orv::Middleware::Service
