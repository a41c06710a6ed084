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
    std::lock_guard lock(_mutex);
    CloseStore();
}

void CertificateWatcher::HandleCardEvents() {
    std::lock_guard lock(_mutex);
    if (_context.GetReaders().empty()) return;
    for (const std::string& name : _context.GetReaderNames()) {
        Log().Write(LogLevel::Informational, "HandleCardEvents OnReaderInserted readerName" + name);
        OnReaderInserted(name);
    }
}

void CertificateWatcher::OnReaderInserted(const std::string& readerName) {
    Log().Write(LogLevel::Debug, "Reader inserted (" + readerName + ").");
    const std::shared_ptr<Terminal::WinSCard::CardReader> reader = _context.GetReader(readerName);
    if (!reader) return;
    reader->RefreshStatus();
    if (reader->IsCardPresent()) {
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
    try {
        const std::shared_ptr<Terminal::WinSCard::CardReader> reader = _context.GetReader(readerName);
        const std::shared_ptr<Terminal::Card> card = reader ? reader->GetCard() : nullptr;
        if (!card || !card->IsSupported()) {
            Log().Write(LogLevel::Warning, "Card not supported!");
            return;
        }
        const std::string serialNumber = card->GetSerialNumber();
        // A card class answers an unreadable serial number with an empty text: such a card cannot be matched.
        if (serialNumber.empty()) {
            Log().Write(LogLevel::Warning, "Card not supported!");
            return;
        }
        if (std::find(_serialNumber.begin(), _serialNumber.end(), serialNumber) == _serialNumber.end()) {
            _serialNumber.push_back(serialNumber);
            _cards.push_back(card);
        }
    } catch (...) {
        Log().Write(LogLevel::Warning, "Card not supported!");
    }
}

void CertificateWatcher::OnCardRemoved(const std::string& readerName) {
    std::lock_guard lock(_mutex);
    for (auto entry = _cards.begin(); entry != _cards.end();) {
        if ((*entry)->GetReaderName() != readerName) {
            ++entry;
            continue;
        }
        const std::string serialNumber = (*entry)->GetSerialNumber();
        const bool deleted = DeleteCertificateFromStore(serialNumber);
        Log().Write(LogLevel::Debug, "Delete certificate from store delete" + serialNumber);
        // Without the store the card stays remembered, so a later poll deletes its certificates.
        entry = deleted ? _cards.erase(entry) : std::next(entry);
    }
    Log().Write(LogLevel::Debug, "Card removed ( " + readerName + ").");
}

bool CertificateWatcher::DeleteCertificateFromStore(const std::string& serialNumber) {
    std::lock_guard lock(_mutex);
    if (serialNumber.empty()) return true;
    const std::string hexCardId = Mindel::HexCardId(serialNumber);
    Log().Write(LogLevel::Debug, "DeleteCertificateFromStore hash :" + hexCardId);
    if (!OpenStore()) return false;
    bool complete = false;
    try {
        complete = DeleteMatchingCertificates(hexCardId);
    } catch (...) {
        CloseStore();
        throw;
    }
    CloseStore();
    if (!complete) {
        // Another process holds the store's lock: the card stays remembered and a later poll deletes.
        Log().Write(LogLevel::Warning,
                    "The certificate store is locked by another process; waiting to delete "
                    "the certificates of card " +
                        hexCardId + ".");
        return false;
    }
    if (auto found = std::find(_serialNumber.begin(), _serialNumber.end(), serialNumber);
        found != _serialNumber.end()) {
        Log().Write(LogLevel::Debug, "Deleted _serialNumber is " + serialNumber);
        _serialNumber.erase(found);
    }
    Log().Write(LogLevel::Debug, "_serialNumber size exit" + std::to_string(_serialNumber.size()));
    return true;
}

bool CertificateWatcher::DeleteMatchingCertificates(const std::string& hexCardId) {
    const auto locked = [] { return Platform::GetLastStoreError() == Platform::StoreError::LockTimeout; };
    const auto certificates = _certStore->Enumerate();
    if (locked()) return false;
    for (const std::shared_ptr<Platform::StoreCertificate>& certificate : certificates) {
        if (!Mindel::MatchesCard(*_certStore, *certificate, hexCardId, Log())) {
            if (locked()) return false;
            continue;
        }
        if (!_certStore->DeleteCertificate(*certificate)) {
            if (locked()) return false;
            Log().Write(LogLevel::Warning, "Unable to delete certificate in store.");
        }
    }
    return true;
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
