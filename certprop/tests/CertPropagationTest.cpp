// CertPropagation as its user unit runs it: the program itself against a private pcscd with the simulated
// card, in a home folder of its own, its log written through log.cfg into the test's folder. The test reads
// the user's "MY" store back with the platform's store and checks it against what the card must give: its two
// certificates, each with the container the card module names from the card's serial number.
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
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(30);

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = kDeadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The card id that the card module puts into its container names: MD5 over the serial number's bytes, as 32
// upper-case hexadecimal digits.
std::string CardId(const CardSim::Bytes& serialNumber) {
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
        fs::create_directories(localData_);
        const std::string programs = folder_ + "/programs";
        fs::create_directories(programs + "/ORV/Vestrima Middleware");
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
        if (HasFailure() && !folder_.empty()) {
            std::cerr << "--- program output:\n"
                      << ReadText(folder_ + "/program.out") << "\n--- log:\n"
                      << ReadText(LogPath()) << std::endl;
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
        PcscdTest::TearDown();
    }

    std::string LogPath() const { return folder_ + "/programs.log"; }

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
};

TEST_F(CertPropagationTest, CardIsPropagatedAgainAfterPcscdRestarts) {
    Start();
    ASSERT_TRUE(CardIsPropagated());
    EmptyStore();

    Rig().RestartPcscd();
    EXPECT_TRUE(CardIsPropagated()) << "the card put back on the restarted pcscd";
    EXPECT_TRUE(program_->IsRunning());
}

// One command of the first reading answered with an error: that reading stores nothing wrong (each container
// exactly as the card names it), and the card is read again until every certificate is in. The commands are
// counted from the program's start; the first reading sends the serial-number read of the container map at
// commands 2 to 4, the probe for PIN 01 that names the signature certificate's container at 38 and 39, and
// the first certificate at commands 40 to 76 (its serial number at 41 to 43, its READ BINARYs from 56).
TEST_F(CertPropagationTest, OneFailedCommandOfAReadingIsReadAgainAtTheNextLook) {
    const struct {
        int command;
        const char* what;
    } faults[] = {
        {3, "selecting the serial-number file for the container map"},
        {4, "reading the serial number for the container map"},
        {38, "reading PIN 01's header: the signature certificate's container stays .../02/01"},
        {39, "reading PIN 01's values: the signature certificate's container stays .../02/01"},
        {42, "selecting the serial-number file for the first certificate"},
        {58, "reading the first certificate"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        EmptyStore();
        std::filesystem::remove(LogPath());
        Rig().BridgeCommand("answer-at " + std::to_string(fault.command) + " 6F00");
        Start();
        EXPECT_TRUE(CardIsPropagated());
        EXPECT_NE(ReadText(LogPath()).find("trying again"), std::string::npos)
            << "the fault did not cost the program a reading";
        program_.reset();
    }
}

TEST_F(CertPropagationTest, CardHeldByAnotherProgramIsReadOnceItIsFree) {
    SCARDHANDLE handle = 0;
    unsigned long protocol = 0;
    ASSERT_EQ(SCardConnect(Context(), Rig().ReaderName().c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1,
                           &handle, &protocol),
              SCARD_S_SUCCESS);
    Start();
    // The program's first look finds the card and cannot connect to it.
    const std::string tried = "The card in reader " + Rig().ReaderName();
    const bool found = WaitUntil([&] { return ReadText(LogPath()).find(tried) != std::string::npos; });
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
    ASSERT_TRUE(found) << "the program never tried the card";
    EXPECT_TRUE(CardIsPropagated());
}

// Another process holds the store's lock: each look waits for it once and ends there, so a stop is never held
// up by a wait per certificate; once the lock is free the card is propagated.
TEST_F(CertPropagationTest, StoreLockedByAnotherProcessCostsOneWaitPerLook) {
    const auto store = Platform::CertificateStore::OpenInFolder(localData_, "MY");
    ASSERT_NE(store, nullptr);
    const int lock = ::open((store->GetFolder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Start();
    const std::string locked = "The certificate store is locked by another process";
    const auto count = [&](const std::string& text) {
        const std::string log = ReadText(LogPath());
        std::size_t found = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        return found;
    };
    const bool waitedTwice = WaitUntil([&] { return count(locked) >= 2; }, std::chrono::seconds(60));
    const std::size_t certificatesTried = count("was not stored");
    ::close(lock);
    ASSERT_TRUE(waitedTwice) << "the program never met the locked store";
    EXPECT_EQ(certificatesTried, 0u) << "a look went on to the next certificate after the store was locked";
    EXPECT_TRUE(CardIsPropagated());
}

TEST_F(CertPropagationTest, InstalledTreeStartsFromItsUnit) {
    const std::string destination = folder_ + "/destdir";
    Program install({CMAKE_COMMAND_PATH, "--install", BUILD_TREE}, {{"DESTDIR", destination}},
                    folder_ + "/program.out");
    ASSERT_EQ(install.Wait(), 0);

    const std::string unit =
        ReadText(destination + INSTALL_PREFIX + "/lib/systemd/user/orv-certpropagation.service");
    const std::size_t start = unit.find("\nExecStart=");
    ASSERT_NE(start, std::string::npos) << unit;
    std::istringstream words(unit.substr(start + 11, unit.find('\n', start + 1) - start - 11));
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command[0], std::string(INSTALL_PREFIX) + "/bin/CertPropagation");
    command[0] = destination + command[0];

    Start(command);
    EXPECT_TRUE(CardIsPropagated());
    EXPECT_TRUE(program_->IsRunning());
}

}  // namespace
}  // namespace Orv::Middleware::CertPropagation::Testing
