/*
 * Keeps the chosen user, the scripted errors and the counters under one lock for all threads,
 * while the impersonated name is kept per thread. A test sets these up; a caller can then get the
 * uid from GetActiveConsoleUser, turn it into a ConsoleUser with QueryUser and pass that to
 * ImpersonateUser. RevertToSelf undoes both the name and the store root, on the calling thread
 * alone.
 */
#include "platform/testing/FakeConsoleSession.h"

#include <cerrno>
#include <utility>

#include "platform/CertificateStore.h"

namespace Orv::Middleware::Platform::Testing {

namespace {
thread_local std::optional<std::string> t_impersonated;
}

FakeConsoleSession::FakeConsoleSession() : installed_(*this) {}
FakeConsoleSession::~FakeConsoleSession() = default;

void FakeConsoleSession::SetConsoleUser(std::optional<ConsoleUser> user) {
    std::lock_guard guard(lock_);
    user_ = std::move(user);
}

void FakeConsoleSession::FailQueryUser(int error) {
    std::lock_guard guard(lock_);
    queryError_ = error;
}

void FakeConsoleSession::FailImpersonation(int error) {
    std::lock_guard guard(lock_);
    impersonationError_ = error;
}

int FakeConsoleSession::ImpersonationCount() const {
    std::lock_guard guard(lock_);
    return impersonations_;
}

int FakeConsoleSession::RevertCount() const {
    std::lock_guard guard(lock_);
    return reverts_;
}

bool FakeConsoleSession::IsImpersonating() { return t_impersonated.has_value(); }

std::optional<std::uint32_t> FakeConsoleSession::GetActiveConsoleUser() {
    std::lock_guard guard(lock_);
    if (!user_) return std::nullopt;
    return user_->uid;
}

int FakeConsoleSession::QueryUser(std::uint32_t uid, ConsoleUser& user) {
    std::lock_guard guard(lock_);
    // Reading the error also clears it, so a scripted failure hits one call and `user` stays
    // untouched.
    if (const int error = std::exchange(queryError_, 0); error != 0) return error;
    // A uid that no longer matches the console user gives ENOENT, as after a switch of users.
    if (!user_ || user_->uid != uid) return ENOENT;
    user = *user_;
    return 0;
}

int FakeConsoleSession::ImpersonateUser(const ConsoleUser& user) {
    std::lock_guard guard(lock_);
    if (const int error = std::exchange(impersonationError_, 0); error != 0) return error;
    ++impersonations_;
    t_impersonated = user.name;
    SetThreadStoreRoot(user.localAppData);
    return 0;
}

int FakeConsoleSession::RevertToSelf() {
    std::lock_guard guard(lock_);
    ++reverts_;
    t_impersonated.reset();
    SetThreadStoreRoot(std::nullopt);
    return 0;
}

std::optional<std::string> FakeConsoleSession::GetThreadUserName() {
    return t_impersonated.value_or("service");
}

}  // namespace Orv::Middleware::Platform::Testing
