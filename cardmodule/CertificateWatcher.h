// Where a card data session announces its card to the certificate watcher of the certificate-propagation host.
// The watcher itself (naming and cleaning the user's card certificates) needs the certificate store and is not
// part of this library yet: RegisterCard accepts the card and does nothing with it.
#pragma once

#include <mutex>
#include <string>

namespace Orv::Middleware::Mindel {

class CertificateWatcher {
public:
    // Created by the first session of the process.
    static CertificateWatcher& Instance();

    // Records that the card with this serial number is in this reader. Registering a card again is harmless.
    void RegisterCard(const std::string& readerName, const std::string& serialNumber);

private:
    CertificateWatcher() = default;
    std::recursive_mutex lock_;
};

}  // namespace Orv::Middleware::Mindel
