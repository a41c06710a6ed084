// CertPropagation as its user unit runs it: the program itself against a private pcscd with the simulated
// card, in a home folder of its own, its log written through log.cfg into the test's folder. The tests read
// the user's "MY" store back with the platform's store and check it against what the card must give: its two
// certificates, each with the container the card module names from the card's serial number.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/CertificateStore.h"
#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/pcscrig/PcscdTest.h"
#include "testing/support/TestKeyFile.h"

extern char** environ;

namespace Orv::Middleware::CertPropagation::Testing {

using Clock = std::chrono::steady_clock;

inline constexpr auto kDeadline = std::chrono::seconds(30);

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = kDeadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The card id that the card module puts into its container names: MD5 over the serial number's bytes, as 32
// upper-case hexadecimal digits.
inline std::string CardId(const CardSim::Bytes& serialNumber) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(serialNumber.data(), serialNumber.size(), digest, &length, EVP_md5(), nullptr);
    return CardSim::ToHex(CardSim::Bytes(digest, digest + length));
}

// A program run by the test, its standard output and error in a file; ended with SIGTERM (SIGKILL after ten
// seconds) when the test is done with it, and by the kernel should the test die first.
class Program {
public:
    Program(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
            const std::string& outputPath) {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            if (environment.count(variable.substr(0, variable.find('='))) == 0) variables.push_back(variable);
        }
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output < 0) throw std::runtime_error("cannot open " + outputPath);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(output);
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    ~Program() { Stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool IsRunning() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    // Waits for the end of a program that ends by itself; its exit code, or -1.
    int Wait() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    void Signal(int signal) {
        if (IsRunning()) ::kill(pid_, signal);
    }
    void Stop() {
        if (!IsRunning()) return;
        ::kill(pid_, SIGTERM);
        if (!WaitUntil([this] { return !IsRunning(); }, std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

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
        const std::string programs = folder_ + "/programs";
        std::filesystem::create_directories(programs + "/ORV/Vestrima Middleware");
        std::ofstream(programs + "/ORV/Vestrima Middleware/log.cfg")
            << "[Log]\nIsEnabled=true\nLogLevel=DEBUG\n[LogBackends]\nDEFAULT=" << LogPath() << "\n";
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
        const std::string log = ReadText(LogPath());
        std::size_t found = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        return found;
    }

    // Puts a card of `profile` into the rig's second reader: a card bridge of the test's own plays it on that
    // reader's port. Returns once PC/SC reports the card.
    ::testing::AssertionResult InsertSecondCard(const std::string& profile) {
        secondCard_ = std::make_unique<Program>(
            std::vector<std::string>{CARDSIM_VPCD_PROGRAM, "--host", "127.0.0.1", "--port",
                                     std::to_string(Rig().Port() + 1), "--profile", profile},
            std::map<std::string, std::string>{}, folder_ + "/second-card.out");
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

    void Start(std::vector<std::string> command = {CERTPROP_PROGRAM, "--card-module", MINDEL_LIBRARY_PATH}) {
        program_ = std::make_unique<Program>(command, environment_, folder_ + "/program.out");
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
    std::unique_ptr<Program> program_;
    std::unique_ptr<Program> secondCard_;
};
}  // namespace Orv::Middleware::CertPropagation::Testing
