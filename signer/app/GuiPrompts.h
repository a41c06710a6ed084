// The signer's prompts on the GUI thread: a connection thread that needs the certificate dialog or the PIN
// prompt waits while the GUI thread shows it.
#pragma once

#include <QObject>

#include "signer/SignerPrompts.h"

namespace Orv::Middleware::Signer {

class GuiPrompts : public QObject, public ISignerPrompts {
    Q_OBJECT

public:
    // Lives on the thread that creates it, which must run the Qt event loop.
    explicit GuiPrompts(QObject* parent = nullptr) : QObject(parent) {}

    std::optional<std::size_t> SelectCertificate(
        const std::string& title, const std::string& text,
        const std::vector<std::shared_ptr<Platform::StoreCertificate>>& offered) override;
    std::optional<Terminal::OpenSsl::SecretBytes> AskPin(const std::string& subject) override;

private:
    template <class F>
    void RunOnGuiThread(F&& function);
};

}  // namespace Orv::Middleware::Signer
