// The file-backed certificate stores: round trips of certificates and properties, the error codes, names that
// must not leave the store folder, the system bundle under "ROOT", two processes changing one store, where
// the user's stores live, and files planted or damaged in a store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/CertificateStore.h"
#include "testing/support/TestCertificates.h"

namespace Orv::Middleware::Platform {
namespace {

using Testing::MakeCertificate;
namespace fs = std::filesystem;

class CertificateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orv-certstore-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    std::unique_ptr<CertificateStore> Open(const std::string& name = "MY") {
        auto store = CertificateStore::OpenInFolder(root, name, root + "/bundle.pem");
        EXPECT_NE(store, nullptr) << name;
        return store;
    }

    std::string root;
    const std::vector<std::uint8_t> holder =
        MakeCertificate({{"C", "XX"}, {"O", "Example"}, {"CN", "Holder"}}, 1);
    const std::vector<std::uint8_t> other = MakeCertificate({{"CN", "Other"}}, 2);
};

TEST_F(CertificateStoreTest, CertificatesAndPropertiesSurviveReopening) {
    {
        auto store = Open();
        auto added = store->AddEncodedCertificate(holder, AddDisposition::New);
        ASSERT_NE(added, nullptr);
        ASSERT_TRUE(store->SetFriendlyName(*added, "Holder (Signing)\nsecond line 100%"));
        ASSERT_TRUE(store->SetKeyProviderInfo(
            *added, KeyProviderInfo{"ABC/01/02", "Microsoft Base Smart Card Crypto Provider", 1, 0, 2}));
        ASSERT_NE(store->AddEncodedCertificate(other, AddDisposition::New), nullptr);
    }
    EXPECT_TRUE(fs::is_directory(root + "/ORV/Vestrima Middleware/certstore/MY"));

    auto store = Open("my");  // store names ignore case
    auto all = store->Enumerate();
    ASSERT_EQ(all.size(), 2u);
    auto found = std::find_if(all.begin(), all.end(), [&](auto& c) { return c->GetEncoded() == holder; });
    ASSERT_NE(found, all.end());
    EXPECT_EQ(store->GetFriendlyName(**found), "Holder (Signing)\nsecond line 100%");
    auto info = store->GetKeyProviderInfo(**found);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->containerName, "ABC/01/02");
    EXPECT_EQ(info->providerName, "Microsoft Base Smart Card Crypto Provider");
    EXPECT_EQ(info->providerType, 1u);
    EXPECT_EQ(info->keySpec, 2u);
    EXPECT_EQ((*found)->GetSubjectName(), "C=XX, O=Example, CN=Holder");
}

TEST_F(CertificateStoreTest, ErrorCodesFollowTheCertificateApi) {
    auto store = Open();
    auto added = store->AddEncodedCertificate(holder, AddDisposition::New);
    ASSERT_NE(added, nullptr);

    EXPECT_FALSE(store->GetFriendlyName(*added));
    EXPECT_EQ(GetLastStoreError(), StoreError::NotFound);
    EXPECT_FALSE(store->GetKeyProviderInfo(*added));
    EXPECT_EQ(GetLastStoreError(), StoreError::NotFound);

    EXPECT_EQ(store->AddEncodedCertificate(holder, AddDisposition::New), nullptr);
    EXPECT_EQ(GetLastStoreError(), StoreError::Exists);
    ASSERT_TRUE(store->SetFriendlyName(*added, "kept"));
    EXPECT_NE(store->AddEncodedCertificate(holder, AddDisposition::UseExisting), nullptr);
    EXPECT_EQ(store->GetFriendlyName(*added), "kept");
    EXPECT_NE(store->AddEncodedCertificate(holder, AddDisposition::ReplaceExisting), nullptr);
    EXPECT_FALSE(store->GetFriendlyName(*added));

    auto trailing = holder;
    trailing.push_back(0);
    for (const auto& bad :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x30, 0x03, 0x02}, trailing}) {
        EXPECT_EQ(store->AddEncodedCertificate(bad, AddDisposition::New), nullptr);
        EXPECT_EQ(GetLastStoreError(), StoreError::BadEncoding);
    }

    ASSERT_TRUE(store->DeleteCertificate(*added));
    EXPECT_TRUE(store->Enumerate().empty());
    EXPECT_FALSE(store->DeleteCertificate(*added));
    EXPECT_EQ(GetLastStoreError(), StoreError::NotFound);
    EXPECT_FALSE(store->SetFriendlyName(*added, "gone"));
    EXPECT_EQ(GetLastStoreError(), StoreError::NotFound);
}

TEST_F(CertificateStoreTest, AnEnumerationIsASnapshot) {
    auto store = Open();
    store->AddEncodedCertificate(holder, AddDisposition::New);
    store->AddEncodedCertificate(other, AddDisposition::New);
    auto snapshot = store->Enumerate();
    ASSERT_EQ(snapshot.size(), 2u);
    for (auto& certificate : snapshot) EXPECT_TRUE(store->DeleteCertificate(*certificate));
    EXPECT_EQ(snapshot[1]->GetEncoded().empty(), false);
    EXPECT_TRUE(store->Enumerate().empty());
}

TEST_F(CertificateStoreTest, NamesAndFilesNeverReachOutsideTheStoreFolder) {
    for (const std::string& name : std::vector<std::string>{"", "..", "../MY", "MY/../../x", "/etc", "MY\n",
                                                            "MY.", "A B", std::string(33, 'A')}) {
        EXPECT_EQ(CertificateStore::OpenInFolder(root, name), nullptr) << name;
        EXPECT_EQ(GetLastStoreError(), StoreError::InvalidParameter);
    }
    EXPECT_EQ(CertificateStore::OpenInFolder("relative/folder", "MY"), nullptr);
    EXPECT_EQ(CertificateStore::OpenInFolder(root + "/missing", "MY"), nullptr);
    EXPECT_EQ(GetLastStoreError(), StoreError::FileNotFound);
    EXPECT_FALSE(fs::exists(root + "/ORV/Vestrima Middleware/certstore/.."));

    auto store = Open();
    const std::string folder = store->GetFolder();
    // Files that a store did not write: a link to a certificate elsewhere, a stray name, and content that
    // does not match its thumbprint name.
    std::ofstream(root + "/outside.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(holder.data()), static_cast<std::streamsize>(holder.size()));
    auto added = store->AddEncodedCertificate(holder, AddDisposition::New);
    const std::string thumbprint = added->GetThumbprint();
    ASSERT_TRUE(store->DeleteCertificate(*added));
    fs::create_symlink(root + "/outside.der", folder + "/" + thumbprint + ".der");
    fs::copy_file(root + "/outside.der", folder + "/notes.der");
    fs::copy_file(root + "/outside.der", folder + "/0000000000000000000000000000000000000000.der");
    EXPECT_TRUE(store->Enumerate().empty());
}

// Writes the certificates as a PEM bundle.
void WriteBundle(const std::string& path, const std::vector<std::vector<std::uint8_t>>& certificates) {
    std::ofstream pem(path, std::ios::trunc);
    for (const auto& der : certificates) {
        pem << "-----BEGIN CERTIFICATE-----\n";
        std::string base64(((der.size() + 2) / 3) * 4 + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                        static_cast<int>(der.size()));
        for (std::size_t i = 0; i < base64.size() - 1; i += 64) pem << base64.substr(i, 64).c_str() << "\n";
        pem << "-----END CERTIFICATE-----\n";
    }
}

TEST_F(CertificateStoreTest, RootAddsTheSystemBundleReadOnly) {
    WriteBundle(root + "/bundle.pem", {other});
    EXPECT_TRUE(Open("CA")->Enumerate().empty());
    auto rootStore = Open("ROOT");
    rootStore->AddEncodedCertificate(holder, AddDisposition::New);
    auto all = rootStore->Enumerate();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0]->IsReadOnly());
    ASSERT_TRUE(all[1]->IsReadOnly());
    EXPECT_EQ(all[1]->GetEncoded(), other);
    EXPECT_FALSE(rootStore->DeleteCertificate(*all[1]));
    EXPECT_EQ(GetLastStoreError(), StoreError::AccessDenied);
    EXPECT_FALSE(rootStore->SetFriendlyName(*all[1], "x"));
}

// Every walk of "ROOT" shares the bundle's entries as long as the file stays as it is, and sees a bundle that
// was replaced or rewritten.
TEST_F(CertificateStoreTest, TheSystemBundleIsReadAgainOnlyWhenItChanges) {
    const std::string bundle = root + "/bundle.pem";
    WriteBundle(bundle, {other});
    const auto first = Open("ROOT")->Enumerate();
    const auto second = Open("ROOT")->Enumerate();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].get(), second[0].get()) << "the unchanged bundle was parsed again";

    // Replaced by another file, as a package update does.
    WriteBundle(bundle + ".new", {holder, other});
    ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
    auto replaced = Open("ROOT")->Enumerate();
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[0]->GetEncoded(), holder);
    EXPECT_EQ(replaced[1]->GetEncoded(), other);

    // Rewritten in place.
    WriteBundle(bundle, {holder});
    auto rewritten = Open("ROOT")->Enumerate();
    ASSERT_EQ(rewritten.size(), 1u);
    EXPECT_EQ(rewritten[0]->GetEncoded(), holder);

    fs::remove(bundle);
    EXPECT_TRUE(Open("ROOT")->Enumerate().empty());
}

// Walks of "ROOT" on several threads while the bundle is replaced and removed: each walk sees one whole
// bundle (the one before, the one after, or none), and none reads entries that another thread's walk let go
// when it saw the change (run under the sanitizers, which report such a read).
TEST_F(CertificateStoreTest, WalksOnManyThreadsWhileTheBundleChanges) {
    const std::string bundle = root + "/bundle.pem";
    std::vector<std::vector<std::uint8_t>> many;
    for (int i = 0; i < 64; ++i)
        many.push_back(MakeCertificate({{"CN", "Authority " + std::to_string(i)}}, 100 + i));
    const std::vector<std::vector<std::uint8_t>> few = {holder, other};
    const auto replace = [&](const std::vector<std::vector<std::uint8_t>>& certificates) {
        WriteBundle(bundle + ".new", certificates);
        ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
    };
    replace(many);

    constexpr int kThreads = 8;
    std::atomic<bool> stop{false};
    std::atomic<long> walks{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            const auto store = CertificateStore::OpenInFolder(root, "ROOT", bundle);
            if (store == nullptr) {
                ++torn;
                return;
            }
            while (!stop) {
                const auto all = store->Enumerate();
                const std::size_t size = all.size();
                if (size != 0 && size != few.size() && size != many.size()) ++torn;
                for (const auto& certificate : all)
                    if (!certificate->IsReadOnly()) ++torn;
                ++walks;
            }
        });
    }
    // Each state of the file is walked about twice per thread before it changes again.
    const auto walked = [&] {
        const long from = walks.load();
        while (walks.load() < from + 2 * kThreads && torn.load() == 0) std::this_thread::yield();
    };
    for (int round = 0; round < 12 && torn.load() == 0; ++round) {
        walked();
        replace(round % 2 == 0 ? few : many);
        walked();
        fs::remove(bundle);
        walked();
        replace(many);
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(torn.load(), 0) << "a walk saw a part of a bundle, or a certificate of the store's own folder";
}

// Sets environment variables for the life of the object and puts the earlier values back.
class ScopedEnvironment {
public:
    void Set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A program of the user and a service acting for the user find the same store: the service knows the user's
// home, not the session's environment, so $XDG_DATA_HOME must not move the user's own store elsewhere.
TEST_F(CertificateStoreTest, ThreadsFollowTheirOwnStoreRootAndTheHomeRule) {
    ScopedEnvironment environment;
    environment.Set("HOME", root + "/home");
    environment.Set("XDG_DATA_HOME", root + "/xdg");
    SetThreadStoreRoot(root);
    auto mine = CertificateStore::OpenCurrentUser("MY");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->GetFolder(), root + "/ORV/Vestrima Middleware/certstore/MY");
    std::string otherThreadFolder;
    std::thread([&] {
        if (auto store = CertificateStore::OpenCurrentUser("MY")) otherThreadFolder = store->GetFolder();
    }).join();
    SetThreadStoreRoot(std::nullopt);
    // The process's own folder, made on first use.
    EXPECT_EQ(otherThreadFolder, root + "/home/.local/share/ORV/Vestrima Middleware/certstore/MY");
    EXPECT_FALSE(fs::exists(root + "/xdg"));
}

// The user's local-data folder may be the user's own link to a folder of the user's own (dotfile managers
// make such links); a link or a folder that another user owns could change under the store and is refused.
TEST_F(CertificateStoreTest, ALocalDataLinkCountsWhenItAndItsFolderAreTheUsers) {
    struct Case {
        const char* what;
        uid_t linkOwner;
        uid_t folderOwner;
        bool opens;
    };
    const uid_t me = geteuid();
    std::vector<Case> cases = {{"the user's own link", me, me, true}};
    if (me == 0) {
        cases.push_back({"a link of another user", 4321, me, false});
        cases.push_back({"the user's link to another user's folder", me, 4321, false});
    }
    int index = 0;
    for (const Case& c : cases) {
        const std::string home = root + "/home" + std::to_string(index);
        const std::string target = root + "/dotfiles" + std::to_string(index++);
        fs::create_directories(home + "/.local");
        fs::create_directory(target);
        fs::create_directory_symlink(target, home + "/.local/share");
        ASSERT_EQ(lchown((home + "/.local/share").c_str(), c.linkOwner, c.linkOwner), 0);
        ASSERT_EQ(chown(target.c_str(), c.folderOwner, c.folderOwner), 0);

        SetThreadStoreRoot(home + "/.local/share");
        auto store = CertificateStore::OpenCurrentUser("MY");
        const std::uint32_t error = GetLastStoreError();
        SetThreadStoreRoot(std::nullopt);
        if (c.opens) {
            ASSERT_NE(store, nullptr) << c.what;
            ASSERT_NE(store->AddEncodedCertificate(holder, AddDisposition::New), nullptr) << c.what;
            EXPECT_TRUE(fs::is_directory(target + "/ORV/Vestrima Middleware/certstore/MY")) << c.what;
        } else {
            EXPECT_EQ(store, nullptr) << c.what;
            EXPECT_EQ(error, StoreError::AccessDenied) << c.what;
            EXPECT_FALSE(fs::exists(target + "/ORV")) << c.what;
        }
    }
}

// Two processes rewrite the properties of one certificate at once; with the store's lock neither loses the
// other's property.
TEST_F(CertificateStoreTest, TwoProcessesChangingOneCertificateLoseNothing) {
    auto added = Open()->AddEncodedCertificate(holder, AddDisposition::New);
    ASSERT_NE(added, nullptr);
    constexpr int kRounds = 150;
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto store = CertificateStore::OpenInFolder(root, "MY");
            bool ok = store != nullptr;
            for (int i = 0; ok && i < kRounds; ++i) {
                ok = child == 0
                         ? store->SetFriendlyName(*added, "name " + std::to_string(i))
                         : store->SetKeyProviderInfo(*added, KeyProviderInfo{"c" + std::to_string(i), "p"});
                if (ok && child == 0) ok = store->Enumerate().size() == 1;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto store = Open();
    EXPECT_EQ(store->GetFriendlyName(*added), "name " + std::to_string(kRounds - 1));
    auto info = store->GetKeyProviderInfo(*added);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->containerName, "c" + std::to_string(kRounds - 1));
}

// Store folders that another user owns or may write to are refused before anything is read from them or
// written to them; the folders the store makes itself are its user's alone.
TEST_F(CertificateStoreTest, FoldersOthersCanChangeAreRefused) {
    const std::string stores = root + "/ORV/Vestrima Middleware/certstore";
    ASSERT_NE(Open("MY"), nullptr);
    EXPECT_EQ(fs::status(stores + "/MY").permissions() & fs::perms::all, fs::perms::owner_all);

    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;  // applied to the store folder
    };
    const bool root_user = geteuid() == 0;
    std::vector<Case> cases = {
        {"writable by others",
         [](const std::string& f) { fs::permissions(f, fs::perms::others_write, fs::perm_options::add); }},
        {"writable by the group",
         [](const std::string& f) { fs::permissions(f, fs::perms::group_write, fs::perm_options::add); }},
        {"a link to a folder",
         [this](const std::string& f) {
             fs::create_directory(root + "/elsewhere");
             fs::remove_all(f);
             fs::create_directory_symlink(root + "/elsewhere", f);
         }},
    };
    if (root_user)
        cases.push_back({"owned by another user",
                         [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), 4321, 4321), 0); }});
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "S" + std::to_string(index++);
        ASSERT_NE(Open(name), nullptr);
        c.spoil(stores + "/" + name);
        EXPECT_EQ(CertificateStore::OpenInFolder(root, name), nullptr) << c.what;
        EXPECT_EQ(GetLastStoreError(), StoreError::AccessDenied) << c.what;
    }
    // A folder further up the way counts as much as the store's own.
    fs::permissions(root + "/ORV", fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(CertificateStore::OpenInFolder(root, "MY"), nullptr);
    EXPECT_EQ(GetLastStoreError(), StoreError::AccessDenied);
}

// Anyone who can open the lock file can hold the lock: a store operation waits a bounded time and then fails
// with the store's error instead of waiting forever.
TEST_F(CertificateStoreTest, AHeldLockMakesOperationsFailAfterTheLockWait) {
    auto store = Open();
    ASSERT_NE(store->AddEncodedCertificate(holder, AddDisposition::New), nullptr);
    const int holderFd = open((store->GetFolder() + "/.lock").c_str(), O_RDWR);
    ASSERT_GE(holderFd, 0);
    ASSERT_EQ(flock(holderFd, LOCK_EX), 0);
    CertificateStore::SetLockWait(std::chrono::milliseconds(100));

    EXPECT_TRUE(store->Enumerate().empty());
    EXPECT_EQ(GetLastStoreError(), StoreError::LockTimeout);
    EXPECT_EQ(store->AddEncodedCertificate(other, AddDisposition::New), nullptr);
    EXPECT_EQ(GetLastStoreError(), StoreError::LockTimeout);

    close(holderFd);
    EXPECT_EQ(store->Enumerate().size(), 1u);
    CertificateStore::SetLockWait(std::chrono::seconds(5));
}

// The exclusive lock held across several operations: the holding thread's own operations work under it,
// another thread (as another process) waits and then fails, and after the release all is as before.
TEST_F(CertificateStoreTest, AnExclusiveLockHeldAcrossOperations) {
    auto store = Open();
    auto certificate = store->AddEncodedCertificate(holder, AddDisposition::New);
    ASSERT_NE(certificate, nullptr);
    CertificateStore::SetLockWait(std::chrono::milliseconds(100));
    {
        const auto lock = store->HoldExclusiveLock();
        ASSERT_TRUE(lock->IsHeld());
        EXPECT_FALSE(store->HoldExclusiveLock()->IsHeld()) << "held twice by one thread";
        EXPECT_EQ(store->Enumerate().size(), 1u);
        EXPECT_NE(store->AddEncodedCertificate(other, AddDisposition::New), nullptr);
        EXPECT_TRUE(store->DeleteCertificate(*certificate));
        std::uint32_t elsewhere = StoreError::Success;
        std::thread([&] {
            store->Enumerate();
            elsewhere = GetLastStoreError();
        }).join();
        EXPECT_EQ(elsewhere, StoreError::LockTimeout);
        // Another process's lock cannot be had meanwhile.
        const int otherFd = open((store->GetFolder() + "/.lock").c_str(), O_RDWR);
        ASSERT_GE(otherFd, 0);
        EXPECT_NE(flock(otherFd, LOCK_EX | LOCK_NB), 0);
        close(otherFd);
    }
    std::uint32_t afterwards = StoreError::LockTimeout;
    std::thread([&] {
        EXPECT_EQ(store->Enumerate().size(), 1u);
        afterwards = GetLastStoreError();
    }).join();
    EXPECT_EQ(afterwards, StoreError::Success);
    CertificateStore::SetLockWait(std::chrono::seconds(5));
}

// A FIFO or a folder under a store's file names is no certificate: store operations pass it by at once
// instead of waiting, under the store's lock, for a writer that never comes.
TEST_F(CertificateStoreTest, FilesThatAreNotRegularNeverBlock) {
    auto store = Open();
    auto added = store->AddEncodedCertificate(holder, AddDisposition::New);
    ASSERT_NE(added, nullptr);
    const std::string folder = store->GetFolder();
    const std::vector<std::string> fifos = {folder + "/" + std::string(40, 'A') + ".der",
                                            folder + "/" + added->GetThumbprint() + ".properties"};
    for (const std::string& fifo : fifos) ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder + "/" + std::string(40, 'B') + ".der");

    std::atomic<bool> done{false};
    std::size_t enumerated = 0;
    std::optional<std::string> name;
    bool renamed = false;
    std::thread walker([&] {
        enumerated = store->Enumerate().size();
        name = store->GetFriendlyName(*added);
        renamed = store->SetFriendlyName(*added, "Holder");
        done = true;
    });
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !done && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool blocked = !done;
    // A walker stuck in a FIFO is let go by opening its other end, so the test ends either way.
    while (!done) {
        for (const std::string& fifo : fifos)
            if (const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    walker.join();
    ASSERT_FALSE(blocked) << "a store operation waited on a FIFO";
    EXPECT_EQ(enumerated, 1u);
    EXPECT_FALSE(name);
    EXPECT_TRUE(renamed);
    EXPECT_EQ(store->GetFriendlyName(*added), "Holder");
}

// A file under a certificate's name that does not hold its bytes is replaced when the certificate is added
// again, whatever the disposition; its properties stay, as they belong to that name.
TEST_F(CertificateStoreTest, ADamagedCertificateFileIsReplaced) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> content;
    };
    const std::vector<Case> cases = {
        {"cut short", std::vector<std::uint8_t>(holder.begin(), holder.begin() + holder.size() / 2)},
        {"empty", {}},
        {"another certificate's bytes", other},
    };
    for (const AddDisposition disposition : {AddDisposition::New, AddDisposition::UseExisting}) {
        for (const Case& c : cases) {
            auto store = Open();
            auto added = store->AddEncodedCertificate(holder, AddDisposition::ReplaceExisting);
            ASSERT_NE(added, nullptr);
            ASSERT_TRUE(store->SetFriendlyName(*added, "kept"));
            std::ofstream(store->GetFolder() + "/" + added->GetThumbprint() + ".der",
                          std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(c.content.data()),
                       static_cast<std::streamsize>(c.content.size()));
            ASSERT_TRUE(store->Enumerate().empty()) << c.what;

            EXPECT_NE(store->AddEncodedCertificate(holder, disposition), nullptr) << c.what;
            const auto all = store->Enumerate();
            ASSERT_EQ(all.size(), 1u) << c.what;
            EXPECT_EQ(all[0]->GetEncoded(), holder) << c.what;
            EXPECT_EQ(store->GetFriendlyName(*all[0]), "kept") << c.what;
        }
    }
}

TEST(StoreSubjectNameTest, SeparatorsInValuesAreQuoted) {
    const StoreCertificate certificate(
        "", MakeCertificate({{"C", "XX"}, {"ST", "Zone"}, {"OU", "Sales, East"}, {"CN", "Say \"hi\""}}),
        false);
    EXPECT_EQ(certificate.GetSubjectName(), "C=XX, S=Zone, OU=\"Sales, East\", CN=\"Say \"\"hi\"\"\"");
    EXPECT_EQ(StoreCertificate("", {0x01, 0x02}, false).GetSubjectName(), "");
}

}  // namespace
}  // namespace Orv::Middleware::Platform
