// The user at the console and thread impersonation. The console user is the user of the active session of
// seat0 (systemd-logind). Impersonating sets only the calling thread's file-system identity
// (setfsuid/setfsgid, which are per thread) and its store user (SetThreadStoreRoot), so the thread opens that
// user's certificate stores and creates files as that user; the process's own identity never changes (no
// setuid, which glibc applies to every thread). A thread started while its creator impersonates inherits the
// identity, so the impersonating code starts none. Tests install a fake through ScopedConsoleSession.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Orv::Middleware::Platform {

struct ConsoleUser {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string name;
    // The user's local-data folder, whose certificate stores the impersonating thread opens.
    std::string localAppData;
};

// The session back end. Failures return an error number (errno values), 0 is success.
class ConsoleSessionApi {
public:
    virtual ~ConsoleSessionApi() = default;
    // The uid of the active console session's user; none when nobody is at the console.
    virtual std::optional<std::uint32_t> GetActiveConsoleUser() = 0;
    // Looks the user up (name, primary group, folders).
    virtual int QueryUser(std::uint32_t uid, ConsoleUser& user) = 0;
    // Makes the calling thread act as the user for files and stores.
    virtual int ImpersonateUser(const ConsoleUser& user) = 0;
    // Gives the calling thread its process's identity back.
    virtual int RevertToSelf() = 0;
    // The account name the calling thread acts as for files; none when it cannot be found.
    virtual std::optional<std::string> GetThreadUserName() = 0;
};

// sd-login and the per-thread identity calls. A user's local-data folder is the one every program keeps the
// user's stores in (GetStoreRootOfHome: "<home>/.local/share").
ConsoleSessionApi& SystemConsoleSession();

// The back end in use: the system's unless a ScopedConsoleSession is alive.
ConsoleSessionApi& ConsoleSession();

class ScopedConsoleSession {
public:
    explicit ScopedConsoleSession(ConsoleSessionApi& api);
    ~ScopedConsoleSession();
    ScopedConsoleSession(const ScopedConsoleSession&) = delete;
    ScopedConsoleSession& operator=(const ScopedConsoleSession&) = delete;

private:
    ConsoleSessionApi* previous_;
};

}  // namespace Orv::Middleware::Platform
