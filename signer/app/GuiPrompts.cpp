// Showing the signer's dialogs on the GUI thread.
#include "signer/app/GuiPrompts.h"

#include <QThread>

#include "signer/app/QCertificateDialog.h"
#include "signer/app/QPinPrompt.h"

namespace Orv::Middleware::Signer {

template <class F>
void GuiPrompts::RunOnGuiThread(F&& function) {
    if (QThread::currentThread() == thread()) {
        function();
    } else {
        QMetaObject::invokeMethod(this, std::forward<F>(function), Qt::BlockingQueuedConnection);
    }
}

std::optional<std::size_t> GuiPrompts::SelectCertificate(
    const std::string& title, const std::string& text,
    const std::vector<std::shared_ptr<Platform::StoreCertificate>>& offered) {
    std::vector<QString> friendlyNames;
    if (auto store = Platform::CertificateStore::OpenCurrentUser("MY")) {
        for (const auto& certificate : offered)
            friendlyNames.push_back(
                QString::fromStdString(store->GetFriendlyName(*certificate).value_or("")));
    }
    int chosen = -1;
    RunOnGuiThread([&]() {
        QCertificateDialog dialog(QString::fromStdString(title), QString::fromStdString(text), offered,
                                  friendlyNames);
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
        dialog.show();
        dialog.raise();
        dialog.activateWindow();
        if (dialog.exec() == QDialog::Accepted) chosen = dialog.GetSelectedIndex();
    });
    if (chosen < 0) return std::nullopt;
    return static_cast<std::size_t>(chosen);
}

std::optional<Terminal::OpenSsl::SecretBytes> GuiPrompts::AskPin(const std::string& subject) {
    std::optional<Terminal::OpenSsl::SecretBytes> pin;
    RunOnGuiThread([&]() {
        QPinPrompt prompt(QString::fromStdString(subject));
        prompt.setWindowFlag(Qt::WindowStaysOnTopHint);
        prompt.show();
        prompt.raise();
        prompt.activateWindow();
        if (prompt.exec() != QDialog::Accepted) return;
        QByteArray typed = prompt.TakePin();
        pin.emplace(Terminal::ByteVector(typed.begin(), typed.end()));
        typed.fill('\0');
    });
    return pin;
}

}  // namespace Orv::Middleware::Signer
