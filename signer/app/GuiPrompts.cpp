// Showing the signer's dialogs on the GUI thread.
#include "signer/app/GuiPrompts.h"

#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "signer/app/QCertificateDialog.h"
#include "signer/app/QPinPrompt.h"

namespace Orv::Middleware::Signer {

namespace {

// The waiting thread's side of a call handed to the GUI thread.
struct Handover {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

// Travels with the call and says "done" when it goes: after the call has run, or when Qt drops the call unrun
// (the receiver gone at exit), so that the waiting thread never waits forever.
class Completion {
public:
    explicit Completion(std::shared_ptr<Handover> handover) : handover_(std::move(handover)) {}
    Completion(Completion&&) noexcept = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        if (!handover_) return;  // moved from
        std::lock_guard<std::mutex> lock(handover_->mutex);
        handover_->done = true;
        handover_->finished.notify_all();
    }

private:
    std::shared_ptr<Handover> handover_;
};

}  // namespace

// The call is queued to the GUI thread and awaited on a standard mutex: the hand-over of what the dialog
// returns is then visible to the thread checkers as well (Qt's blocking connection synchronises inside Qt).
template <class F>
void GuiPrompts::RunOnGuiThread(F&& function) {
    if (QThread::currentThread() == thread()) {
        function();
        return;
    }
    auto handover = std::make_shared<Handover>();
    QMetaObject::invokeMethod(
        this, [&function, completion = Completion(handover)]() { function(); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(handover->mutex);
    handover->finished.wait(lock, [&] { return handover->done; });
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
