// The system console session's impersonation: it changes the file identity and the stores of the calling
// thread only, and reverting gives both back. Changing to another user needs root; elsewhere that case is
// skipped (a failure with ORV_REQUIRE_ALL_TESTS=1).
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/CertificateStore.h"
#include "platform/ConsoleSession.h"
#include "testing/support/RequiredTests.h"

namespace Orv::Middleware::Platform {
namespace {

// A filesystem uid of -1 is not valid, so setfsuid changes nothing here and returns the value in
// force. The kernel keeps that value per thread, so the answer holds for the calling thread.
std::uint32_t ThreadFsUid() { return static_cast<std::uint32_t>(setfsuid(static_cast<uid_t>(-1))); }

TEST(SystemConsoleSessionTest, ImpersonationIsAPropertyOfTheCallingThread) {
    if (geteuid() != 0) ORV_SKIP_UNLESS_REQUIRED("acting as another user needs root");
    char pattern[] = "/tmp/orv-session-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // mkdtemp makes the folder accessible to its owner alone, here root, so without the wider mode
    // uid 65534 could not create as-user in it.
    chmod(folder.c_str(), 0777);
    const ConsoleUser nobody{65534, 65534, "nobody", folder};

    ConsoleSessionApi& session = SystemConsoleSession();
    // Each starting value differs from the one expected later (65534, 0 and 0), so a step that did
    // not run cannot pass its check.
    std::uint32_t ownerWhileImpersonating = 0, otherThreadFsUid = 1, ownerAfterRevert = 1;
    std::optional<std::string> storeRoot, storeRootAfterRevert;
    int impersonationResult = -1;
    // Two promises order the threads: impersonating tells the main thread that the worker has
    // switched and recorded its results, and checked lets the worker revert after the main thread
    // has looked.
    std::promise<void> impersonating, checked;
    auto impersonated = impersonating.get_future();
    std::thread worker([&] {
        impersonationResult = session.ImpersonateUser(nobody);
        if (impersonationResult != 0) {
            // The main thread waits on this promise, so it must be fulfilled on failure too; the
            // result is then reported after the join.
            impersonating.set_value();
            return;
        }
        std::ofstream(folder + "/as-user").put('x');
        // A new file belongs to the filesystem uid of the thread that creates it, so st_uid shows
        // which identity was in effect.
        struct stat info {};
        stat((folder + "/as-user").c_str(), &info);
        ownerWhileImpersonating = info.st_uid;
        storeRoot = GetThreadStoreRoot();
        impersonating.set_value();
        checked.get_future().wait();
        // A failed ASSERT returns from the lambda and leaves ownerAfterRevert at 1, so the later
        // checks fail as well.
        ASSERT_EQ(session.RevertToSelf(), 0);
        std::ofstream(folder + "/as-self").put('x');
        stat((folder + "/as-self").c_str(), &info);
        ownerAfterRevert = info.st_uid;
        storeRootAfterRevert = GetThreadStoreRoot();
    });
    // A thread that was running already keeps its own identity meanwhile.
    impersonated.wait();
    otherThreadFsUid = ThreadFsUid();
    checked.set_value();
    worker.join();
    ASSERT_EQ(impersonationResult, 0);
    EXPECT_EQ(ownerWhileImpersonating, 65534u);
    EXPECT_EQ(storeRoot, folder);
    EXPECT_EQ(otherThreadFsUid, 0u);
    EXPECT_EQ(ThreadFsUid(), 0u);
    EXPECT_EQ(ownerAfterRevert, 0u);
    EXPECT_FALSE(storeRootAfterRevert);
    std::filesystem::remove_all(folder);
}

TEST(SystemConsoleSessionTest, UsersAreLookedUpWithTheirDataFolder) {
    ConsoleSessionApi& session = SystemConsoleSession();
    ConsoleUser user;
    ASSERT_EQ(session.QueryUser(static_cast<std::uint32_t>(getuid()), user), 0);
    EXPECT_EQ(user.uid, getuid());
    EXPECT_FALSE(user.name.empty());
    EXPECT_TRUE(user.localAppData.ends_with("/.local/share"));
    EXPECT_NE(session.QueryUser(0xFFFFFFF0u, user), 0);
}

}  // namespace
}  // namespace Orv::Middleware::Platform
