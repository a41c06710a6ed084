// The file-backed certificate stores: round trips of certificates and properties, the error codes, names that
// must not leave the store folder, the system bundle under "ROOT", and two processes changing one store.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

TEST_F(CertificateStoreTest, RootAddsTheSystemBundleReadOnly) {
    {
        std::ofstream pem(root + "/bundle.pem");
        pem << "-----BEGIN CERTIFICATE-----\n";
        std::string base64(((other.size() + 2) / 3) * 4 + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), other.data(),
                        static_cast<int>(other.size()));
        for (std::size_t i = 0; i < base64.size() - 1; i += 64) pem << base64.substr(i, 64).c_str() << "\n";
        pem << "-----END CERTIFICATE-----\n";
    }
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

TEST_F(CertificateStoreTest, ThreadsFollowTheirOwnStoreRoot) {
    // The process's own folder is one of the test's too, made on first use.
    setenv("XDG_DATA_HOME", (root + "/own").c_str(), 1);
    SetThreadStoreRoot(root);
    auto mine = CertificateStore::OpenCurrentUser("MY");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->GetFolder(), root + "/ORV/Vestrima Middleware/certstore/MY");
    std::string otherThreadFolder;
    std::thread([&] {
        if (auto store = CertificateStore::OpenCurrentUser("MY")) otherThreadFolder = store->GetFolder();
    }).join();
    EXPECT_EQ(otherThreadFolder, root + "/own/ORV/Vestrima Middleware/certstore/MY");
    SetThreadStoreRoot(std::nullopt);
    unsetenv("XDG_DATA_HOME");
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

TEST(StoreSubjectNameTest, SeparatorsInValuesAreQuoted) {
    const StoreCertificate certificate(
        "", MakeCertificate({{"C", "XX"}, {"ST", "Zone"}, {"OU", "Sales, East"}, {"CN", "Say \"hi\""}}),
        false);
    EXPECT_EQ(certificate.GetSubjectName(), "C=XX, S=Zone, OU=\"Sales, East\", CN=\"Say \"\"hi\"\"\"");
    EXPECT_EQ(StoreCertificate("", {0x01, 0x02}, false).GetSubjectName(), "");
}

}  // namespace
}  // namespace Orv::Middleware::Platform
