// The build's test key folder as test processes and test scripts meet it: many of them asking for the same
// key at once, and what an interrupted run leaves behind.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/support/CachedKeys.h"

namespace Orv::Testing {
namespace {

namespace fs = std::filesystem;

std::string PublicDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    std::string bytes(reinterpret_cast<const char*>(der), length > 0 ? static_cast<std::size_t>(length) : 0);
    OPENSSL_free(der);
    return bytes;
}

std::string PublicDerOfFile(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    const std::string der = key != nullptr ? PublicDer(key) : std::string();
    EVP_PKEY_free(key);
    return der;
}

std::string Shell(const std::string& script) {
    return "bash -c 'source \"" ORV_TEST_KEY_SCRIPT "\" && " + script + "'";
}

// A fresh key folder named to this process through ORV_TEST_KEY_DIR.
class CachedKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orv-test-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        work_ = pattern;
        folder_ = work_ / "keys";
        ::setenv("ORV_TEST_KEY_DIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ORV_TEST_KEY_DIR");
        fs::remove_all(work_);
    }

    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path work_;
    fs::path folder_;
};

TEST_F(CachedKeysTest, ProcessesAndScriptsStartingTogetherShareOneKey) {
    // Test programs and scripts ask for the same key at the same moment; each writes the public half it got.
    const int programs = 4, scripts = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < programs; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 1;
            try {
                std::ofstream(work_ / ("program-" + std::to_string(i)))
                    << PublicDer(CachedRsaKey("shared", 1024).get());
                status = 0;
            } catch (...) {
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    for (int i = 0; i < scripts; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const std::string out = (work_ / ("script-" + std::to_string(i) + ".pem")).string();
            ::execl("/bin/bash", "bash", "-c",
                    ("source \"" ORV_TEST_KEY_SCRIPT "\" && orv_test_key shared '" + out + "' 1024").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string stored = PublicDerOfFile(folder_ / "shared-rsa1024.pem");
    ASSERT_FALSE(stored.empty());
    for (int i = 0; i < programs; ++i) {
        std::ifstream file(work_ / ("program-" + std::to_string(i)), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), stored) << "program " << i;
    }
    for (int i = 0; i < scripts; ++i)
        EXPECT_EQ(PublicDerOfFile(work_ / ("script-" + std::to_string(i) + ".pem")), stored)
            << "script " << i;
    // One key and its lock; no temporary file left.
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"shared-rsa1024.pem", "shared-rsa1024.pem.lock"}));
    EXPECT_EQ(fs::status(folder_ / "shared-rsa1024.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CachedKeysTest, WhatAnInterruptedRunLeftIsMadeAgain) {
    // A run stopped while writing leaves its temporary file; a damaged file under the key's name, or a key of
    // another size, is no key.
    fs::create_directories(folder_);
    std::ofstream(folder_ / "damaged-rsa1024.pem.Ab12Cd") << "-----BEGIN PRIVATE KEY-----\nMIIC";
    std::ofstream(folder_ / "damaged-rsa1024.pem") << "-----BEGIN PRIVATE KEY-----\nMIIC";
    ASSERT_EQ(
        std::system(Shell("orv_test_key other \"" + (work_ / "small.pem").string() + "\" 1024").c_str()), 0);
    fs::copy_file(work_ / "small.pem", folder_ / "resized-rsa2048.pem");

    for (const char* label : {"damaged", "resized"}) {
        SCOPED_TRACE(label);
        const unsigned bits = std::string(label) == "damaged" ? 1024 : 2048;
        const auto key = CachedRsaKey(label, bits);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(bits));
        EXPECT_EQ(PublicDerOfFile(CachedRsaKeyFile(label, bits)), PublicDer(key.get()));
    }
    // The script, too, replaces a damaged file.
    std::ofstream(folder_ / "script-rsa1024.pem") << "-----BEGIN PRIVATE KEY-----\nMIIC";
    const fs::path out = work_ / "script.pem";
    ASSERT_EQ(std::system(Shell("orv_test_key script \"" + out.string() + "\" 1024").c_str()), 0);
    EXPECT_FALSE(PublicDerOfFile(out).empty());
    EXPECT_EQ(PublicDerOfFile(out), PublicDer(CachedRsaKey("script", 1024).get()));
}

}  // namespace
}  // namespace Orv::Testing
