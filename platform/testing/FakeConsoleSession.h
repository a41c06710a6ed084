// A console session for tests: a chosen console user (or none), scripted failures, and a record of which
// threads impersonated and reverted. Impersonation points the thread's stores at the user's folder, as the
// real one does, without touching the thread's file-system identity.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ConsoleSession.h"

namespace Orv::Middleware::Platform::Testing {

class FakeConsoleSession final : public ConsoleSessionApi {
public:
    FakeConsoleSession();
    ~FakeConsoleSession() override;

    // The user at the console from now on; none: nobody is logged on.
    void SetConsoleUser(std::optional<ConsoleUser> user);
    // The next impersonation fails with this error number (0: succeeds).
    void FailQueryUser(int error);
    void FailImpersonation(int error);

    int ImpersonationCount() const;
    int RevertCount() const;
    // True while the calling thread impersonates.
    static bool IsImpersonating();

    std::optional<std::uint32_t> GetActiveConsoleUser() override;
    int QueryUser(std::uint32_t uid, ConsoleUser& user) override;
    int ImpersonateUser(const ConsoleUser& user) override;
    int RevertToSelf() override;
    std::optional<std::string> GetThreadUserName() override;

private:
    mutable std::mutex lock_;
    std::optional<ConsoleUser> user_;
    int queryError_ = 0;
    int impersonationError_ = 0;
    int impersonations_ = 0;
    int reverts_ = 0;
    ScopedConsoleSession installed_;
};

}  // namespace Orv::Middleware::Platform::Testing
