// The console user from systemd-logind, and impersonation by per-thread file-system identity.
#include "platform/ConsoleSession.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/CertificateStore.h"
#include "platform/ShellFolders.h"

namespace Orv::Middleware::Platform {

namespace {

// Finds the user at the console, looks up the account and lets one thread act as that user for
// files and certificate stores. A caller passes the uid from GetActiveConsoleUser to QueryUser,
// hands the filled ConsoleUser to ImpersonateUser and calls RevertToSelf on the same thread when
// done. Callers get this back end from ConsoleSession() unless g_current holds another.
class SystemSession final : public ConsoleSessionApi {
public:
    std::optional<std::uint32_t> GetActiveConsoleUser() override {
        char* session = nullptr;
        uid_t uid = 0;
        const int result = sd_seat_get_active("seat0", &session, &uid);
        std::free(session);
        if (result < 0) return std::nullopt;
        return static_cast<std::uint32_t>(uid);
    }

    int QueryUser(std::uint32_t uid, ConsoleUser& user) override {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        const int result = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (result != 0) return result;
        // getpwuid_r returns 0 with a null result for an unknown uid. A relative home is refused
        // too, since the store folder is built from it; `user` is still unchanged here.
        if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return ENOENT;
        user.uid = uid;
        user.gid = static_cast<std::uint32_t>(found->pw_gid);
        user.name = found->pw_name != nullptr ? found->pw_name : "";
        user.localAppData = GetStoreRootOfHome(found->pw_dir);
        return 0;
    }

    int ImpersonateUser(const ConsoleUser& user) override {
        // setfsuid reports the previous value whether or not it changed anything: ask again to know.
        setfsgid(static_cast<gid_t>(user.gid));
        if (static_cast<std::uint32_t>(setfsgid(static_cast<gid_t>(-1))) != user.gid) return EPERM;
        setfsuid(static_cast<uid_t>(user.uid));
        if (static_cast<std::uint32_t>(setfsuid(static_cast<uid_t>(-1))) != user.uid) {
            // The group was switched already, so it goes back before the failure is reported.
            setfsgid(getegid());
            return EPERM;
        }
        // Reached only once both ids are confirmed, so a failed call leaves the thread's store
        // user as it was.
        SetThreadStoreRoot(user.localAppData);
        return 0;
    }

    int RevertToSelf() override {
        // Cleared first, so the thread leaves the user's stores even when the check below fails.
        SetThreadStoreRoot(std::nullopt);
        setfsuid(geteuid());
        setfsgid(getegid());
        if (setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(geteuid())) return EPERM;
        return 0;
    }

    std::optional<std::string> GetThreadUserName() override {
        // The id -1 is invalid, so this call changes nothing and returns the id in force.
        const auto uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return std::nullopt;
        return std::string(found->pw_name);
    }
};

std::atomic<ConsoleSessionApi*> g_current{nullptr};

}  // namespace

ConsoleSessionApi& SystemConsoleSession() {
    static SystemSession session;
    return session;
}

ConsoleSessionApi& ConsoleSession() {
    ConsoleSessionApi* installed = g_current.load();
    return installed != nullptr ? *installed : SystemConsoleSession();
}

// Scopes nest through previous_, so they must end in reverse order, and `api` must outlive its
// scope.
ScopedConsoleSession::ScopedConsoleSession(ConsoleSessionApi& api) : previous_(g_current.exchange(&api)) {}

ScopedConsoleSession::~ScopedConsoleSession() { g_current.store(previous_); }

}  // namespace Orv::Middleware::Platform
