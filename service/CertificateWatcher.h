// The clean-up service's watcher: each poll walks every reader, remembers each supported card it finds by its
// serial number, and when a remembered card's reader is found empty deletes that card's propagated
// certificates from the console user's personal ("MY") store. It never adds or renames certificates.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CertificateStore.h"
#include "terminal/winscard/CardContext.h"

namespace Orv::Middleware::Terminal {
class Card;
}

namespace Orv::Middleware::Service {

class CertificateWatcher {
public:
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
    // False when the console user's store could not be opened, or its lock could not be had before every
    // matching certificate was deleted: the card then stays remembered and a later poll tries again.
    bool DeleteCertificateFromStore(const std::string& serialNumber);

    std::vector<std::string> GetSerialNumbers() const;
    std::size_t GetRememberedCardCount() const;

private:
    bool OpenStore();
    void CloseStore();
    // Deletes the open store's certificates of the card; false when the store's lock was not had in time.
    bool DeleteMatchingCertificates(const std::string& hexCardId);

    Terminal::WinSCard::CardContext _context;
    std::vector<std::string> _serialNumber;
    std::unique_ptr<Platform::CertificateStore> _certStore;
    mutable std::recursive_mutex _mutex;
    std::vector<std::shared_ptr<Terminal::Card>> _cards;
};

}  // namespace Orv::Middleware::Service
