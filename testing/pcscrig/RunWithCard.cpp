// run-with-card: runs one command line against the simulated card behind a private pcscd, for programs and
// scripts outside the C++ tests (PKCS#11 clients, the demo). The rig is the same PcscRig the tests use.
//
//     run-with-card [--profile NAME] [--uid HEX] [--signature-key PEM --signature-certificate FILE] --
//     COMMAND...
//     run-with-card --control LINE
//
// The command finds the private pcscd through PCSCLITE_CSOCK_NAME and the simulator's test device keys
// through ORV_DEVICE_KEY_FILE (a 0600 file in a 0700 folder of our own); ORV_RIG_READER and ORV_RIG_PORT name
// the reader and the vpcd port. ORV_RIG_CONTROL names a local socket (in the same folder) through which the
// command moves the card: `run-with-card --control remove` (or `insert`, `reset`, `restart-pcscd`, or any
// line of the card bridge such as `remove-at 3`) sends one line there and returns once the rig has done it,
// "remove", "insert" and "restart-pcscd" once PC/SC reports the card (or its absence); exit 0 when done, 1
// when the rig refused or failed. Everything is stopped and removed when the command ends, when run-with-card
// gets SIGINT, SIGTERM or SIGHUP (passed on to the command, which gets a bounded time to end), or when it
// dies.
//
// Exit status: the command's (128 + signal when a signal ended it or us); 77 when the rig cannot run here
// (not root, pcscd or the vpcd driver missing), the status CTest takes for a skipped test, unless
// ORV_REQUIRE_ALL_TESTS=1 (as on CI) makes that a failure: then 125, as when the rig did not start; 2 for a
// wrong command line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "terminal/card/DeviceKeys.h"
#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/TestKeys.h"
#include "testing/pcscrig/PcscRig.h"
#include "testing/support/RequiredTests.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitUnavailable = 77;
constexpr int kExitRigFailed = 125;
constexpr int kExitUsage = 2;
constexpr auto kCommandStopTimeout = std::chrono::seconds(10);

// The key sets of the card classes; PevCorporateCard uses TovCorporateCard's.
constexpr const char* kKeySets[] = {"OrvEidCard", "OrvEidHealthCard", "NalCorporateCard", "TovCorporateCard"};

volatile sig_atomic_t g_signal = 0;
volatile pid_t g_child = -1;

extern "C" void OnSignal(int sig) {
    g_signal = sig;
    const pid_t child = g_child;
    if (child > 0) ::kill(child, sig);
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waitpid must return so we notice the signal
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void Usage(std::FILE* out) {
    std::fputs(
        "usage: run-with-card [--profile NAME] [--uid HEX] [--signature-key PEM --signature-certificate "
        "FILE]\n"
        "                     -- COMMAND [ARGS...]\n"
        "  Starts a private pcscd with a virtual reader and the simulated card (profile default "
        "OrvEidCard),\n"
        "  writes the simulator's test device key file, runs COMMAND with PCSCLITE_CSOCK_NAME,\n"
        "  ORV_DEVICE_KEY_FILE, ORV_RIG_READER, ORV_RIG_PORT and ORV_RIG_CONTROL set, then stops "
        "everything.\n"
        "  Needs root. Exit status: COMMAND's; 77 rig unavailable here; 125 rig did not start.\n"
        "usage: run-with-card --control remove|insert|reset|restart-pcscd|BRIDGE-LINE\n"
        "  From inside COMMAND: moves the card of the rig named by ORV_RIG_CONTROL; returns when done.\n",
        out);
}

// A folder only we can enter, holding the key file with mode 0600; removed with the object.
class DeviceKeyFile {
public:
    DeviceKeyFile() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/orv-keys-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(std::string("cannot create a key folder: ") + std::strerror(errno));
        folder_ = pattern;
        path_ = folder_ + "/device-keys.ini";
        std::string text;
        for (const char* keySet : kKeySets) {
            const auto pair = Orv::CardSim::TestKeys::Pair(std::string("DevUser/") + keySet);
            text += std::string("[") + keySet + "]\nDevUserEnc = " + Orv::CardSim::ToHex(pair.ke) +
                    "\nDevUserMac = " + Orv::CardSim::ToHex(pair.km) + "\n";
        }
        // Created 0600 from the start: the keys are never readable by others, not even for a moment.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            if (fd >= 0) ::close(fd);
            Remove();
            throw std::runtime_error("cannot write the device key file");
        }
        ::close(fd);
    }
    ~DeviceKeyFile() { Remove(); }
    DeviceKeyFile(const DeviceKeyFile&) = delete;
    DeviceKeyFile& operator=(const DeviceKeyFile&) = delete;

    const std::string& Path() const { return path_; }
    const std::string& Folder() const { return folder_; }

private:
    void Remove() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string folder_;
    std::string path_;
};

// The control socket: one line per connection, answered "ok" once the rig has done it or "error <why>".
// Served on a thread of its own while the command runs; stopped (and joined) before the rig goes.
class ControlChannel {
public:
    ControlChannel(Orv::Testing::PcscRig& rig, std::string path) : rig_(rig), path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = Address(path_);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 4) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("cannot open the control socket: ") + std::strerror(errno));
        // The command's signals are ours to handle on the main thread.
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        thread_ = std::thread([this] { Serve(); });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~ControlChannel() {
        if (thread_.joinable()) {
            const char byte = 0;
            if (::write(stop_[1], &byte, 1) != 1)
                std::fprintf(stderr, "run-with-card: cannot stop control\n");
            thread_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
    }
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    static sockaddr_un Address(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("control socket path too long");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    }

private:
    void Serve() {
        for (;;) {
            pollfd waits[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
            if (waits[0].revents != 0) return;
            if ((waits[1].revents & POLLIN) == 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            const std::string answer = Run(ReadLine(connection)) + "\n";
            if (::write(connection, answer.data(), answer.size()) < 0) {
                // The caller went away; nothing to tell.
            }
            ::close(connection);
        }
    }

    static std::string ReadLine(int fd) {
        std::string line;
        char c = 0;
        while (line.size() < 200 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::string Run(const std::string& line) {
        try {
            if (line == "remove")
                rig_.RemoveCard();
            else if (line == "insert")
                rig_.InsertCard();
            else if (line == "reset")
                rig_.ResetCard();
            else if (line == "restart-pcscd")
                rig_.RestartPcscd();
            else if (!line.empty())
                rig_.BridgeCommand(line);
            else
                return "error empty command";
            return "ok";
        } catch (const std::exception& e) {
            std::string why = e.what();
            std::replace(why.begin(), why.end(), '\n', ' ');
            return "error " + why;
        }
    }

    Orv::Testing::PcscRig& rig_;
    std::string path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// The client side of --control: sends the line and prints the answer; 0 when the rig did it.
int SendControl(const std::string& line) {
    const char* path = std::getenv("ORV_RIG_CONTROL");
    if (path == nullptr || *path == '\0') {
        std::fprintf(stderr, "run-with-card: --control needs ORV_RIG_CONTROL (run inside run-with-card)\n");
        return 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    try {
        sockaddr_un address = ControlChannel::Address(path);
        const std::string request = line + "\n";
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error(std::string("cannot reach the rig: ") + std::strerror(errno));
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "run-with-card: %s\n", e.what());
        return 1;
    }
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
    ::close(fd);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (answer == "ok") return 0;
    std::fprintf(stderr, "run-with-card: %s: %s\n", line.c_str(),
                 answer.empty() ? "no answer" : answer.c_str());
    return 1;
}

int ExitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Runs the command and waits for it. After a signal of ours the command gets kCommandStopTimeout to end, then
// SIGKILL.
int RunCommand(char** argv) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "run-with-card: fork failed: %s\n", std::strerror(errno));
        return kExitRigFailed;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::execvp(argv[0], argv);
        const int error = errno;
        ::dprintf(STDERR_FILENO, "run-with-card: cannot run %s: %s\n", argv[0], std::strerror(error));
        ::_exit(error == ENOENT ? 127 : 126);
    }
    g_child = pid;
    if (g_signal != 0) ::kill(pid, g_signal);  // arrived between fork and the line above

    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) {
            status = 1 << 8;
            break;
        }
        if (g_signal == 0) continue;
        const auto deadline = Clock::now() + kCommandStopTimeout;
        bool ended = false;
        while (!ended && Clock::now() < deadline) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            std::fprintf(stderr, "run-with-card: the command did not end in time; killing it\n");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        break;
    }
    g_child = -1;
    return ExitStatus(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--control") return SendControl(argv[2]);
    Orv::Testing::PcscRigOptions options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if ((arg == "--signature-key" || arg == "--signature-certificate") && i + 1 < argc) {
            options.bridgeArguments.insert(options.bridgeArguments.end(), {arg, argv[++i]});
            continue;
        }
        if ((arg == "--profile" || arg == "--uid") && i + 1 < argc) {
            if (arg == "--profile")
                options.profile = argv[++i];
            else
                options.bridgeArguments.insert(options.bridgeArguments.end(), {"--uid", argv[++i]});
            continue;
        }
        Usage(stderr);
        return kExitUsage;
    }
    if (i >= argc) {
        Usage(stderr);
        return kExitUsage;
    }

    if (auto why = Orv::Testing::PcscRig::WhyUnavailable()) {
        if (Orv::Testing::AllTestsRequired()) {
            std::fprintf(stderr, "run-with-card: FAILED: %s\n",
                         Orv::Testing::RequiredButSkipped(*why).c_str());
            return kExitRigFailed;
        }
        std::fprintf(stderr, "run-with-card: SKIPPED: %s\n", why->c_str());
        return kExitUnavailable;
    }

    InstallSignalHandlers();
    int result = 0;
    try {
        DeviceKeyFile keys;
        Orv::Testing::PcscRig rig(options);  // sets PCSCLITE_CSOCK_NAME
        ::setenv(Orv::Middleware::Terminal::DeviceKeyFileEnvironmentVariable, keys.Path().c_str(), 1);
        ::setenv("ORV_RIG_READER", rig.ReaderName().c_str(), 1);
        ::setenv("ORV_RIG_PORT", std::to_string(rig.Port()).c_str(), 1);
        ControlChannel control(rig, keys.Folder() + "/control");
        ::setenv("ORV_RIG_CONTROL", (keys.Folder() + "/control").c_str(), 1);
        std::fprintf(stderr, "run-with-card: card %s in reader '%s'\n", options.profile.c_str(),
                     rig.ReaderName().c_str());
        result = g_signal != 0 ? 128 + g_signal : RunCommand(argv + i);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "run-with-card: %s\n", e.what());
        return g_signal != 0 ? 128 + g_signal : kExitRigFailed;
    }
    // The rig and the key file are gone here.
    return g_signal != 0 ? 128 + g_signal : result;
}
