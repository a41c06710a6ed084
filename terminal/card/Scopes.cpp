/*
 * Pairs acquiring a transaction or channel in a constructor with releasing it in the destructor,
 * where failures are logged instead of thrown.
 */
#include "terminal/card/Scopes.h"

#include <exception>
#include <string>

#include "terminal/Logger.h"

namespace Orv::Middleware::Terminal {

namespace {

// A release that fails after all must not leave a destructor that may run during unwinding.
void LogReleaseFailure(const char* what) noexcept {
    // Looking up the logger, building the text or writing it may throw, and an exception leaving a
    // noexcept function would end the process.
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
        // An exception not derived from std::exception carries no text to log.
        LogReleaseFailure("unknown failure");
    }
}

}  // namespace

TransactionScope::TransactionScope(std::shared_ptr<ICommandHandler> handler) : handler_(handler.get()) {
    handler_->BeginTransaction();
}

TransactionScope::~TransactionScope() {
    ReleaseQuietly([this] { handler_->EndTransaction(); });
}

SecureChannelScope::SecureChannelScope(std::shared_ptr<CardBase> card, SecureChannelType type)
    : card_(card.get()) {
    card_->SetSecureChannel(type);
}

SecureChannelScope::~SecureChannelScope() {
    // Setting the type None is what drops the channel.
    ReleaseQuietly([this] { card_->SetSecureChannel(SecureChannelType::None); });
}

}  // namespace Orv::Middleware::Terminal
