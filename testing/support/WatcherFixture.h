// The set-up that the card module's watcher and the clean-up service's watcher share in their tests: two
// readers of the scripted PC/SC, two simulated cards with serial numbers of their own, a console user whose
// stores live in a temporary folder, and helpers that put certificates into that user's "MY" store as the
// smart-card provider propagates them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cardmodule/CertificateWatcher.h"
#include "platform/CertificateStore.h"
#include "platform/testing/FakeConsoleSession.h"
#include "platform/testing/FakePcsc.h"
#include "terminal/Encoding.h"
#include "testing/cardsim/CardFiles.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/TestCertificates.h"

namespace Orv::Middleware::Mindel::Testing {

namespace Sim = Orv::CardSim;
using Platform::CertificateStore;
using Platform::KeyProviderInfo;
using Platform::StoreCertificate;

// Polls until `done` holds, with a generous deadline; the result of the last look.
template <typename Done>
bool WaitFor(Done done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !done() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// Holds a store's lock as another process of the user would, until released.
class StoreLockHolder {
public:
    explicit StoreLockHolder(const Platform::CertificateStore& store)
        : fd_(open((store.GetFolder() + "/.lock").c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    ~StoreLockHolder() { Release(); }
    StoreLockHolder(const StoreLockHolder&) = delete;
    StoreLockHolder& operator=(const StoreLockHolder&) = delete;
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline Sim::CardProfile ProfileWithSerial(const Sim::Bytes& serial) {
    Sim::CardProfile profile = Sim::Profiles::OrvEidCard();
    profile.serialNumber = serial;
    const Sim::Bytes path{0xD0, 0x03};
    Sim::CardFiles::Find(*profile.masterFile, path)->content = serial;
    return profile;
}

inline std::string SerialText(const Sim::CardProfile& profile) {
    return Terminal::BytesToString(profile.serialNumber, Terminal::Encoding::Hex);
}

class WatcherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orv-watcher-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        session.SetConsoleUser(Platform::ConsoleUser{1000, 1000, "holder", root});
        pcsc.AddReader("Reader 0");
        pcsc.AddReader("Reader 1");
        store = CertificateStore::OpenInFolder(root, "MY");
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::shared_ptr<StoreCertificate> AddCertificate(const std::string& commonName,
                                                     const std::optional<KeyProviderInfo>& provider,
                                                     const std::string& friendlyName = "") {
        auto certificate = store->AddEncodedCertificate(
            Platform::Testing::MakeCertificate(
                {{"C", "XX"}, {"O", "Example"}, {"OU", "Signing"}, {"CN", commonName}}, ++serial),
            Platform::AddDisposition::New);
        EXPECT_NE(certificate, nullptr);
        if (provider) store->SetKeyProviderInfo(*certificate, provider);
        if (!friendlyName.empty()) store->SetFriendlyName(*certificate, friendlyName);
        return certificate;
    }
    // A certificate as the smart-card provider propagates it from the card with this serial number.
    std::shared_ptr<StoreCertificate> AddPropagated(const std::string& commonName,
                                                    const std::string& serialNumber,
                                                    const std::string& friendlyName = "") {
        return AddCertificate(
            commonName, KeyProviderInfo{HexCardId(serialNumber) + "/01/01", SmartCardProviderName, 1, 0, 1},
            friendlyName);
    }
    bool InStore(const std::shared_ptr<StoreCertificate>& certificate) const {
        for (const auto& present : store->Enumerate())
            if (present->GetThumbprint() == certificate->GetThumbprint()) return true;
        return false;
    }
    std::string FriendlyName(const std::shared_ptr<StoreCertificate>& certificate) const {
        return store->GetFriendlyName(*certificate).value_or("");
    }

    std::string root;
    long serial = 0;
    Platform::Testing::FakeConsoleSession session;
    Platform::Testing::FakePcsc pcsc;
    std::unique_ptr<CertificateStore> store;
    Sim::SimulatedCard cardA{ProfileWithSerial({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x8A})};
    Sim::SimulatedCard cardB{ProfileWithSerial({0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B})};
};

}  // namespace Orv::Middleware::Mindel::Testing
