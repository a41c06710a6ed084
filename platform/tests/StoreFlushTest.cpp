// A store file reaches the disk before it takes its name: after a crash the name holds the old content or the
// whole new one, never an empty or cut file. This program puts its own fsync and rename in front of the C
// library's, records which file each one touched, and checks that every rename into a store folder moves a
// file that was flushed first.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CertificateStore.h"
#include "testing/support/TestCertificates.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_flushed;
std::vector<std::string> g_renamed;  // the files moved
std::vector<bool> g_renamedFlushed;  // whether each had been flushed by then

template <typename Function>
Function* Next(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    if (const ssize_t length = readlink(link, path, sizeof path - 1); length > 0) {
        std::lock_guard lock(g_lock);
        g_flushed.emplace_back(path, static_cast<std::size_t>(length));
    }
    static auto* const real = Next<int(int)>("fsync");
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
    {
        std::lock_guard lock(g_lock);
        g_renamed.emplace_back(from);
        g_renamedFlushed.push_back(std::find(g_flushed.begin(), g_flushed.end(), from) != g_flushed.end());
    }
    static auto* const real = Next<int(const char*, const char*)>("rename");
    return real(from, to);
}

namespace Orv::Middleware::Platform {
namespace {

TEST(StoreFlushTest, EveryFileIsFlushedBeforeItIsRenamedIntoPlace) {
    char pattern[] = "/tmp/orv-storeflush-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    {
        auto store = CertificateStore::OpenInFolder(root, "MY");
        ASSERT_NE(store, nullptr);
        auto added = store->AddEncodedCertificate(Testing::MakeCertificate({{"CN", "Holder"}}, 1),
                                                  AddDisposition::New);
        ASSERT_NE(added, nullptr);
        ASSERT_TRUE(store->SetFriendlyName(*added, "Holder"));
        ASSERT_TRUE(store->SetKeyProviderInfo(*added, KeyProviderInfo{"container", "provider"}));
    }
    std::filesystem::remove_all(root);

    // Only the store's renames count (the test's keys may be made and renamed into their cache meanwhile).
    std::lock_guard lock(g_lock);
    int storeRenames = 0;
    for (std::size_t i = 0; i < g_renamed.size(); ++i) {
        if (g_renamed[i].rfind(root + "/", 0) != 0) continue;
        ++storeRenames;
        EXPECT_TRUE(g_renamedFlushed[i]) << g_renamed[i] << " was renamed before it was flushed";
    }
    EXPECT_EQ(storeRenames, 3);
}

}  // namespace
}  // namespace Orv::Middleware::Platform
