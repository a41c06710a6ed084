// Starting, watching and stopping the private pcscd and the card bridge.
#include "testing/pcscrig/PcscRig.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Orv::Testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Middleware::Platform::PcscApi;
using Middleware::Platform::PcscLiteApi;

constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char* kFriendlyName = "Virtual PCD";
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr int kStartAttempts = 3;

// The rig always talks to the real pcsc-lite, whatever table the code under test uses.
const PcscApi& Lite() { return PcscLiteApi(); }

constexpr const char* kRunFolderPrefix = "orv-pcscd-";
constexpr const char* kLockName = "lock";

std::string TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

// The run folder of this process: one path for the life of the process (pcsc-lite reads the socket path
// once), and a name no other process takes, whatever PID namespace each runs in (two namespaces may give
// the same PID; the PID in the name only helps a person find the test).
const std::string& RunFolder() {
    static const std::string folder = [] {
        std::string pattern = TempFolder() + "/" + kRunFolderPrefix + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a run folder under " + TempFolder() + ": " +
                                     std::strerror(errno));
        return pattern;
    }();
    return folder;
}

// Takes the run folder's lock, held for the rig's life. The lock file gets its name only once it is locked,
// so no other rig finds it free while this one lives.
int LockRunFolder(const std::string& folder) {
    const std::string locking = folder + "/" + kLockName + ".new";
    const int fd = ::open(locking.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 &&
        ::rename(locking.c_str(), (folder + "/" + kLockName).c_str()) == 0)
        return fd;
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot lock the run folder " + folder + ": " + why);
}

// Run folders of rigs that ended without cleaning up (their process died; pcscd and the bridge got SIGTERM
// from the kernel): a folder is stale only when its lock can be taken, which no live rig allows, in whatever
// PID namespace it runs. A folder without a lock file is left alone: a rig in its first moments, or not a
// rig's of this kind.
void RemoveStaleRunFolders(const std::string& own) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(TempFolder(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kRunFolderPrefix, 0) != 0 || entry.path() == own) continue;
        const int fd = ::open((entry.path() / kLockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(entry.path(), error);
        ::close(fd);
    }
}

std::string SignedCode(LONG rv) { return std::to_string(static_cast<std::int32_t>(rv)); }

bool PortFree(std::uint16_t port, int& keep) {
    keep = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (keep < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(keep, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(keep);
        keep = -1;
        return false;
    }
    return true;
}

// A port P with P and P+1 both free (the vpcd entry listens on both). Someone may take them before pcscd
// does; the start is then retried on another pair.
std::uint16_t PickPortPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int first = -1;
        if (!PortFree(0, first)) continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(first, reinterpret_cast<sockaddr*>(&address), &length);
        const std::uint16_t port = ntohs(address.sin_port);
        int second = -1;
        const bool pair = port < 0xFFFF && PortFree(static_cast<std::uint16_t>(port + 1), second);
        ::close(first);
        if (second >= 0) ::close(second);
        if (pair) return port;
    }
    throw std::runtime_error("no free port pair for the virtual reader");
}

std::string Tail(const std::string& path, std::size_t maxBytes = 3000) {
    std::ifstream in(path);
    if (!in) return "";
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    if (text.size() > maxBytes) text = "..." + text.substr(text.size() - maxBytes);
    return text;
}

// fork and exec with the child's output in a log file and SIGTERM on our death. Everything the child needs is
// prepared before the fork: between fork and exec only async-signal-safe calls.
pid_t Spawn(const std::vector<std::string>& args, int input, const std::string& logPath) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || devNull < 0) throw std::runtime_error("cannot open " + logPath);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(input >= 0 ? input : devNull, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log);
    ::close(devNull);
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    return pid;
}

bool Exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::vector<std::string> ListReaders(SCARDCONTEXT context) {
    char* multi = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    std::vector<std::string> names;
    if (Lite().ListReaders(context, nullptr, reinterpret_cast<LPSTR>(&multi), &length) != SCARD_S_SUCCESS)
        return names;
    for (const char* p = multi; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
    Lite().FreeMemory(context, multi);
    return names;
}

}  // namespace

std::optional<std::string> PcscRig::WhyUnavailable() {
    if (::geteuid() != 0) return "the private pcscd needs root (mount namespace)";
    if (::access(kPcscd, X_OK) != 0) return std::string(kPcscd) + " is not installed";
    if (::access(kVpcdDriver, R_OK) != 0) return std::string(kVpcdDriver) + " is not installed";
    return std::nullopt;
}

PcscRig::PcscRig(PcscRigOptions options) : options_(std::move(options)) {
    if (auto why = WhyUnavailable()) throw std::runtime_error("cannot start pcscd: " + *why);
    directory_ = RunFolder();
    fs::create_directories(directory_);
    lock_ = LockRunFolder(directory_);
    ::setenv("PCSCLITE_CSOCK_NAME", (directory_ + "/run/pcscd.comm").c_str(), 1);
    RemoveStaleRunFolders(directory_);
    for (int attempt = 1;; ++attempt) {
        try {
            Start();
            return;
        } catch (const std::exception&) {
            Stop();
            if (attempt == kStartAttempts) {
                RemoveFolder();
                throw;
            }
        }
    }
}

PcscRig::~PcscRig() {
    Stop();
    RemoveFolder();
}

void PcscRig::RemoveFolder() {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

void PcscRig::Start() {
    // What an earlier attempt left; the lock stays.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory_, ignored))
        if (entry.path().filename() != kLockName) fs::remove_all(entry.path(), ignored);
    fs::create_directories(directory_ + "/run");
    fs::create_directories(directory_ + "/conf");
    port_ = PickPortPair();
    {
        std::ofstream conf(directory_ + "/conf/vpcd");
        conf << "FRIENDLYNAME \"" << kFriendlyName << "\"\n"
             << "DEVICENAME /dev/null:" << port_ << "\n"
             << "LIBPATH " << kVpcdDriver << "\n"
             << "CHANNELID " << port_ << "\n";
    }
    StartPcscd();
    StartBridge();
    WaitForCard(true);
}

void PcscRig::StartPcscd() {
    // The run folder is bound over /run/pcscd inside a private mount namespace, so pcscd's socket and pid
    // file land in our folder. The paths travel as positional parameters, never as shell text.
    pcscd_.pid = Spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        "mkdir -p /run/pcscd && mount --bind \"$0\" /run/pcscd && exec " +
                            std::string(kPcscd) + " --foreground -c \"$1\"",
                        directory_ + "/run", directory_ + "/conf"},
                       -1, directory_ + "/pcscd.log");

    const auto deadline = Clock::now() + options_.readyTimeout;
    for (;;) {
        if (Exited(pcscd_.pid)) {
            pcscd_.pid = -1;
            Fail("pcscd exited during start");
        }
        if (context_ == 0) {
            SCARDCONTEXT context = 0;
            if (Lite().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS)
                context_ = context;
        }
        if (context_ != 0) {
            const auto names = ListReaders(context_);
            for (const std::string& name : names) {
                if (name.rfind(kFriendlyName, 0) != 0) continue;
                if (name.ends_with(" 00")) readerName_ = name;
                if (name.ends_with(" 01")) emptyReaderName_ = name;
            }
            if (!readerName_.empty()) return;
        }
        if (Clock::now() > deadline) Fail("pcscd did not list the virtual reader in time");
        std::this_thread::sleep_for(kPollInterval);
    }
}

void PcscRig::StartBridge() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args{ORV_CARDSIM_VPCD,      "--host",    "127.0.0.1",     "--port",
                                  std::to_string(port_), "--profile", options_.profile};
    if (const char* bridge = std::getenv("ORV_CARDSIM_VPCD"); bridge != nullptr && *bridge != '\0')
        args[0] = bridge;
    args.insert(args.end(), options_.bridgeArguments.begin(), options_.bridgeArguments.end());
    try {
        bridge_.pid = Spawn(args, fds[0], directory_ + "/bridge.log");
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[0]);
    bridge_.input = fds[1];
}

void PcscRig::BridgeCommand(const std::string& command) {
    const std::string line = command + "\n";
    if (bridge_.input < 0 ||
        ::write(bridge_.input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        Fail("cannot send '" + command + "' to the card bridge");
}

void PcscRig::WaitForCard(bool present) {
    const auto deadline = Clock::now() + options_.readyTimeout;
    for (;;) {
        if (bridge_.pid > 0 && Exited(bridge_.pid)) {
            bridge_.pid = -1;
            Fail("the card bridge exited");
        }
        SCARD_READERSTATE state{};
        state.szReader = readerName_.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const LONG rv = Lite().GetStatusChange(context_, 0, &state, 1);
        if (rv == SCARD_S_SUCCESS) {
            const bool usable = (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                                (state.dwEventState & SCARD_STATE_MUTE) == 0;
            const bool empty = (state.dwEventState & SCARD_STATE_EMPTY) != 0;
            if (present ? usable : empty) return;
        }
        if (Clock::now() > deadline)
            Fail(std::string("the card did not ") + (present ? "appear" : "disappear") +
                 " in time (last PC/SC result " + SignedCode(rv) + ")");
        std::this_thread::sleep_for(kPollInterval);
    }
}

void PcscRig::RemoveCard() {
    BridgeCommand("remove");
    WaitForCard(false);
}

void PcscRig::InsertCard() {
    // pcscd must have seen the card leave, or it would take the new connection for the old card.
    WaitForCard(false);
    BridgeCommand("insert");
    WaitForCard(true);
}

void PcscRig::ResetCard() {
    SCARDCONTEXT context = 0;
    LONG rv = Lite().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) Fail("reset: no PC/SC context (" + SignedCode(rv) + ")");
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    rv = Lite().Connect(context, readerName_.c_str(), SCARD_SHARE_SHARED,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol);
    if (rv == SCARD_S_SUCCESS) {
        rv = Lite().Reconnect(handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                              SCARD_RESET_CARD, &protocol);
        Lite().Disconnect(handle, SCARD_LEAVE_CARD);
    }
    Lite().ReleaseContext(context);
    if (rv != SCARD_S_SUCCESS) Fail("reset from a second connection failed (" + SignedCode(rv) + ")");
}

void PcscRig::RestartPcscd() {
    if (context_ != 0) Lite().ReleaseContext(context_);
    context_ = 0;
    StopChild(pcscd_);
    StartPcscd();
    WaitForCard(true);
}

void PcscRig::StopChild(Child& child) {
    if (child.input >= 0) ::close(child.input);
    child.input = -1;
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    while (!Exited(child.pid)) {
        if (Clock::now() > deadline) {
            ::kill(child.pid, SIGKILL);
            int status = 0;
            ::waitpid(child.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.pid = -1;
}

void PcscRig::Stop() {
    if (context_ != 0) Lite().ReleaseContext(context_);
    context_ = 0;
    StopChild(bridge_);
    StopChild(pcscd_);
    readerName_.clear();
    emptyReaderName_.clear();
}

std::string PcscRig::Logs() const {
    return "--- pcscd log:\n" + Tail(directory_ + "/pcscd.log") + "\n--- card bridge log:\n" +
           Tail(directory_ + "/bridge.log");
}

void PcscRig::Fail(const std::string& what) const {
    throw std::runtime_error("pcsc rig on port " + std::to_string(port_) + ": " + what + "\n" + Logs());
}

}  // namespace Orv::Testing
