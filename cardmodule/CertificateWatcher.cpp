// The watcher's registration point; the sweep of the user's store joins it once the certificate store exists.
#include "cardmodule/CertificateWatcher.h"

namespace Orv::Middleware::Mindel {

CertificateWatcher& CertificateWatcher::Instance() {
    static CertificateWatcher watcher;
    return watcher;
}

void CertificateWatcher::RegisterCard(const std::string&, const std::string&) {
    std::lock_guard guard(lock_);
}

}  // namespace Orv::Middleware::Mindel
