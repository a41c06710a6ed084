// Showing the signer's dialogs on the GUI thread.
#include "signer/app/GuiPrompts.h"

#include <QThread>
#include <memory>

#include "signer/app/QCertificateDialog.h"
#include "signer/app/QPinPrompt.h"

namespace Orv::Middleware::Signer {

// Carries the certificate and PIN dialogs from a connection thread to the GUI thread and brings
// the answer back. Both prompts pass a lambda to RunOnGuiThread, which queues it on this object's
// thread and blocks until it has run, while the lambda writes its result into locals of the
// blocked caller. One mutex guards closed_ and the state of each queued call, and one condition
// variable wakes the waiters.
template <class F>
bool GuiPrompts::RunOnGuiThread(F&& function) {
    // On the GUI thread the function runs directly, because waiting here would block the event
    // loop that has to deliver the queued call.
    if (QThread::currentThread() == thread()) {
        if (closed_) return false;
        function();
        return true;
    }
    struct Call {
        bool started = false;
        bool done = false;
        bool abandoned = false;
    };
    // Shared ownership, since the queued lambda may be delivered after the waiter has returned and
    // still has to read abandoned.
    auto call = std::make_shared<Call>();
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return false;
    QMetaObject::invokeMethod(
        this,
        [this, call, &function]() {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                // The caller gave up after Close: `function` lives on its stack no more.
                if (call->abandoned) return;
                call->started = true;
            }
            function();
            {
                std::lock_guard<std::mutex> guard(mutex_);
                call->done = true;
            }
            changed_.notify_all();
        },
        Qt::QueuedConnection);
    // After Close a call still in the queue is given up, but one that has started is waited for,
    // because its function uses the caller's locals.
    changed_.wait(lock, [&call, this]() { return call->done || (closed_ && !call->started); });
    if (call->done) return true;
    call->abandoned = true;
    return false;
}

void GuiPrompts::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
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
    // Stays -1 when the dialog is cancelled or never ran, and either way the caller gets nullopt.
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

std::optional<Terminal::SecretBytes> GuiPrompts::AskPin(const std::string& subject) {
    std::optional<Terminal::SecretBytes> pin;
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
