#include "terminal/card/Scopes.h"

#include <exception>
#include <string>

#include "terminal/Logger.h"

namespace Orv::Middleware::Terminal {

namespace {

// A release that fails after all must not leave a destructor that may run during unwinding.
void LogReleaseFailure(const char* what) noexcept {
    try {
        static Logger* log = LogManager::Instance().GetLogger("Terminal");
        log->Write(LogLevel::Warning, std::string("Releasing a card scope failed: ") + what);
    } catch (...) {
    }
}

template <typename Release>
void ReleaseQuietly(Release&& release) noexcept {
    try {
        release();
    } catch (const std::exception& e) {
        LogReleaseFailure(e.what());
    } catch (...) {
        LogReleaseFailure("unknown failure");
    }
}

}  // namespace

CardScope::CardScope(std::shared_ptr<CardBase> card, SecureChannelType type) : card_(std::move(card)) {
    card_->BeginTransaction();
    if (type == SecureChannelType::None) return;
    try {
        card_->SetSecureChannel(type);
        channelOpen_ = true;
    } catch (...) {
        ReleaseQuietly([this] { card_->EndTransaction(); });
        throw;
    }
}

CardScope::~CardScope() {
    if (channelOpen_) ReleaseQuietly([this] { card_->SetSecureChannel(SecureChannelType::None); });
    ReleaseQuietly([this] { card_->EndTransaction(); });
}

}  // namespace Orv::Middleware::Terminal
