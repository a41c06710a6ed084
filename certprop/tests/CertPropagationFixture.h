// CertPropagation as its user unit runs it: the program itself against a private pcscd with the simulated
// card, in a home folder of its own, its log written through log.cfg into the test's folder. The tests read
// the user's "MY" store back with the platform's store and check it against what the card must give: its two
// certificates, each with the container the card module names from the card's serial number.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/CertificateStore.h"
#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/pcscrig/PcscdTest.h"
#include "testing/support/CardIds.h"
#include "testing/support/SessionPrograms.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::CertPropagation::Testing {

using Orv::Testing::CardId;
using Orv::Testing::ChildProcess;
using Orv::Testing::ReadText;
using Orv::Testing::WaitUntil;

class CertPropagationTest : public Orv::Testing::PcscdTest {
protected:
    void SetUp() override {
        PcscdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char pattern[] = "/tmp/orv-certprop-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        home_ = folder_ + "/home";
        localData_ = home_ + "/.local/share";
        std::filesystem::create_directories(localData_);
        const std::string programs = Orv::Testing::MakeProgramFiles(folder_, LogPath());
        environment_ = {{"HOME", home_}, {"XDG_DATA_HOME", localData_}, {"ORV_PROGRAM_FILES", programs}};
        const CardSim::Bytes serialNumber = CardSim::Profiles::OrvEidCard().serialNumber;
        ASSERT_FALSE(serialNumber.empty());
        const std::string cardId = CardId(serialNumber);
        // The authentication certificate (C001: key exchange, under PIN 02) and the signature certificate
        // (C002: nonrepudiation, under PIN 01).
        expected_ = {{cardId + "/01/02", 1}, {cardId + "/02/01", 2}};
    }

    void TearDown() override {
        program_.reset();
        secondCard_.reset();
        if (HasFailure() && !folder_.empty()) {
            std::cerr << "--- program output:\n"
                      << ReadText(folder_ + "/program.out") << "\n--- log:\n"
                      << ReadText(LogPath()) << std::endl;
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
        PcscdTest::TearDown();
    }

    std::string LogPath() const { return folder_ + "/programs.log"; }

    // How often `text` occurs in the program's log so far.
    std::size_t CountInLog(const std::string& text) const {
        return Orv::Testing::CountOf(ReadText(LogPath()), text);
    }

    // Puts a card of `profile` into the rig's second reader: a card bridge of the test's own plays it on that
    // reader's port, with further bridge arguments if any. Returns once PC/SC reports the card.
    ::testing::AssertionResult InsertSecondCard(const std::string& profile,
                                                const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> command{
            CARDSIM_VPCD_PROGRAM, "--host", "127.0.0.1", "--port", std::to_string(Rig().Port() + 1),
            "--profile",          profile};
        command.insert(command.end(), arguments.begin(), arguments.end());
        secondCard_ = std::make_unique<ChildProcess>(command, folder_ + "/second-card.out",
                                                     std::map<std::string, std::string>{}, SIGKILL);
        const bool inserted = WaitUntil([this] {
            SCARD_READERSTATE state{};
            state.szReader = Rig().EmptyReaderName().c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            return SCardGetStatusChange(Context(), 0, &state, 1) == SCARD_S_SUCCESS &&
                   (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                   (state.dwEventState & SCARD_STATE_MUTE) == 0;
        });
        if (inserted) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no card in " << Rig().EmptyReaderName() << ":\n"
                                             << ReadText(folder_ + "/second-card.out");
    }

    // Takes the card out of the rig's second reader; returns once PC/SC reports the reader empty, so that a
    // card put in next is a new insertion to everyone.
    ::testing::AssertionResult RemoveSecondCard() {
        secondCard_.reset();
        const bool removed = WaitUntil([this] {
            SCARD_READERSTATE state{};
            state.szReader = Rig().EmptyReaderName().c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            return SCardGetStatusChange(Context(), 0, &state, 1) == SCARD_S_SUCCESS &&
                   (state.dwEventState & SCARD_STATE_EMPTY) != 0;
        });
        if (removed) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the card never left " << Rig().EmptyReaderName();
    }

    void Start(std::vector<std::string> command = {CERTPROP_PROGRAM, "--card-module", MINDEL_LIBRARY_PATH}) {
        program_ = std::make_unique<ChildProcess>(command, folder_ + "/program.out", environment_, SIGKILL);
    }

    // Container name and key spec of every certificate in the user's "MY" store.
    using Stored = std::multimap<std::string, std::uint32_t>;

    Stored StoredCertificates() const {
        Stored stored;
        const auto store = Platform::CertificateStore::OpenInFolder(localData_, "MY");
        if (!store) return stored;
        for (const auto& certificate : store->Enumerate()) {
            const auto info = store->GetKeyProviderInfo(*certificate);
            if (!info) {
                stored.emplace("(no key-provider information)", 0);
            } else if (info->providerName != "Microsoft Base Smart Card Crypto Provider") {
                stored.emplace("(provider " + info->providerName + ")", 0);
            } else {
                stored.emplace(info->containerName, info->keySpec);
            }
        }
        return stored;
    }

    static std::string Describe(const Stored& stored) {
        std::string text;
        for (const auto& [container, keySpec] : stored)
            text += "  " + container + " key spec " + std::to_string(keySpec) + "\n";
        return text.empty() ? "  (nothing)\n" : text;
    }

    // Waits until the store holds exactly the card's certificates; the failure says what it holds.
    ::testing::AssertionResult CardIsPropagated() const {
        if (WaitUntil([this] { return StoredCertificates() == expected_; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the store holds\n"
                                             << Describe(StoredCertificates()) << "instead of\n"
                                             << Describe(expected_);
    }

    void EmptyStore() const {
        const auto store = Platform::CertificateStore::OpenInFolder(localData_, "MY");
        ASSERT_NE(store, nullptr);
        for (const auto& certificate : store->Enumerate())
            ASSERT_TRUE(store->DeleteCertificate(*certificate));
    }

    std::string folder_;
    std::string home_;
    std::string localData_;
    std::map<std::string, std::string> environment_;
    Stored expected_;
    Terminal::Testing::TestKeyFile keys_;
    std::unique_ptr<ChildProcess> program_;
    std::unique_ptr<ChildProcess> secondCard_;
};
// The fixture with the program in the test's console session, whose console user keeps the test's store, and
// another program that can hold a card.
class CertPropagationSessionTest : public CertPropagationTest {
protected:
    void SetUp() override {
        CertPropagationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        session_ = std::make_unique<Orv::Testing::ConsoleSessionFiles>(folder_, home_);
    }

    void TearDown() override {
        program_.reset();
        holder_.reset();
        CertPropagationTest::TearDown();
    }

    void StartCertPropagation() {
        Start(session_->Wrap({CERTPROP_PROGRAM, "--card-module", MINDEL_LIBRARY_PATH}));
    }

    using CertPropagationTest::InsertSecondCard;

    // A simulated card with its own serial number in the rig's other reader.
    void InsertSecondCard() {
        secondCard_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{CARDSIM_VPCD_PROGRAM, "--port", std::to_string(Rig().Port() + 1),
                                     "--serial", CardSim::ToHex(Orv::Testing::kSecondSerial)},
            folder_ + "/second-card.out");
        ASSERT_TRUE(WaitUntil([&] {
            SCARD_READERSTATE state{};
            state.szReader = Rig().EmptyReaderName().c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            return SCardGetStatusChange(Context(), 0, &state, 1) == SCARD_S_SUCCESS &&
                   (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        })) << "the second card never showed in "
            << Rig().EmptyReaderName();
    }

    // How many certificates of the store are propagated under the card with this card id.
    std::size_t StoredOf(const std::string& cardId) const {
        const auto store = Platform::CertificateStore::OpenInFolder(localData_, "MY");
        std::size_t count = 0;
        if (!store) return count;
        for (const auto& certificate : store->Enumerate()) {
            const auto info = store->GetKeyProviderInfo(*certificate);
            if (info && info->providerName == "Microsoft Base Smart Card Crypto Provider" &&
                info->containerName.rfind(cardId + "/", 0) == 0)
                ++count;
        }
        return count;
    }

    std::unique_ptr<Orv::Testing::ConsoleSessionFiles> session_;
    std::unique_ptr<ChildProcess> holder_;
};
}  // namespace Orv::Middleware::CertPropagation::Testing
