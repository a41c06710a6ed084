// The signer's prompts on the GUI thread: a connection thread that needs the certificate dialog or the PIN
// prompt waits while the GUI thread shows it. Once the event loop has ended, Close answers every waiting and
// later prompt as cancelled, so that no connection thread waits for a GUI thread that is stopping the
// service.
#pragma once

#include <QObject>
#include <condition_variable>
#include <mutex>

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
    std::optional<Terminal::SecretBytes> AskPin(const std::string& subject) override;

    // Called on the GUI thread after its event loop has returned.
    void Close();

private:
    // Runs `function` on the GUI thread and waits for it; false when it did not run because of Close.
    template <class F>
    bool RunOnGuiThread(F&& function);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};

}  // namespace Orv::Middleware::Signer
