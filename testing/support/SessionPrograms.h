// Running the unattended programs (CertPropagation, Tavik) as a user's session meets them, for tests against
// the private pcscd: each program runs in a mount namespace of its own in which sd-login finds root active at
// seat0 and root's home is the test's folder (a seat file and a passwd copy of the test's, bound over the
// machine's for that namespace only), so the real console-session code impersonates a user whose stores are
// the test's. The test can change that namespace's view of the store (a read-only folder) while the program
// runs. Also: the processes a test starts (the programs, a second simulated card in the rig's other reader,
// another program holding a card) and the program-files folder whose log.cfg gathers the programs' log.
//
// Everything a helper starts gets SIGTERM (SIGKILL for the programs) when the test process dies.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace Orv::Testing {

using Clock = std::chrono::steady_clock;

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Polls until the condition holds or the deadline passes; the condition's last answer.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A process of the test: its output in a file, its standard input a pipe of the test's.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& outputPath,
                 const std::map<std::string, std::string>& environment = {}, int deathSignal = SIGTERM) {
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
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output < 0) throw std::runtime_error("cannot open " + outputPath);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, deathSignal);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(output);
        ::close(input[0]);
        input_ = input[1];
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool IsRunning() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    // Waits for the end of a child that ends by itself; its exit code, or -1.
    int Wait() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    void Signal(int signal) {
        if (IsRunning()) ::kill(pid_, signal);
    }
    // Writes one line to the child's standard input.
    bool Send(const std::string& line) {
        const std::string text = line + "\n";
        return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Ends the standard input the child reads.
    void CloseInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // SIGTERM, then the wait for the end (SIGKILL after ten seconds); how long the end took after the signal.
    std::chrono::milliseconds Stop() {
        const auto start = Clock::now();
        if (IsRunning()) {
            ::kill(pid_, SIGTERM);
            if (!WaitUntil([this] { return !IsRunning(); }, std::chrono::seconds(10))) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                pid_ = -1;
            }
        }
        CloseInput();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
};

// Starts another program, the card holder `program`, that holds the card in `reader` as `how` says; succeeds
// once the holder writes that it holds the card, else fails with the holder's output.
inline ::testing::AssertionResult HoldCard(std::unique_ptr<ChildProcess>& holder, const std::string& program,
                                           const std::string& reader, const std::string& how,
                                           const std::string& outputPath) {
    holder = std::make_unique<ChildProcess>(std::vector<std::string>{program, reader, how}, outputPath);
    if (WaitUntil([&] { return ReadText(outputPath).find("held") != std::string::npos; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ReadText(outputPath);
}

// The program-files folder below `folder` for the programs a test runs: its log.cfg sends their log, at debug
// level, to `logPath`. Returns the folder, the programs' ORV_PROGRAM_FILES.
inline std::string MakeProgramFiles(const std::string& folder, const std::string& logPath) {
    const std::string programs = folder + "/programs";
    std::filesystem::create_directories(programs + "/ORV/Vestrima Middleware");
    std::ofstream(programs + "/ORV/Vestrima Middleware/log.cfg")
        << "[Log]\nIsEnabled=true\nLogLevel=DEBUG\n[LogBackends]\nDEFAULT=" << logPath << "\n";
    return programs;
}

// The seat file and the passwd copy that make root, with its home in the test's folder, the user at the
// console inside a program's namespace.
class ConsoleSessionFiles {
public:
    ConsoleSessionFiles(const std::string& folder, const std::string& home)
        : seats_(folder + "/seats"), passwd_(folder + "/passwd") {
        std::filesystem::create_directories(seats_);
        std::ofstream(seats_ + "/seat0") << "ACTIVE=c1\nACTIVE_UID=0\n";
        std::ifstream machine("/etc/passwd");
        std::ofstream copy(passwd_);
        copy << "root:x:0:0:root:" << home << ":/bin/sh\n";
        for (std::string line; std::getline(machine, line);)
            if (line.rfind("root:", 0) != 0) copy << line << "\n";
    }

    // The command line that runs `command` in a namespace of its own with these files in place.
    std::vector<std::string> Wrap(const std::vector<std::string>& command) const {
        std::vector<std::string> wrapped{
            "/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mkdir -p /run/systemd/seats && mount --bind \"$0\" /run/systemd/seats && "
            "mount --bind \"$1\" /etc/passwd && shift && exec \"$@\"",
            seats_,
            passwd_};
        wrapped.insert(wrapped.end(), command.begin(), command.end());
        return wrapped;
    }

private:
    std::string seats_;
    std::string passwd_;
};

// Runs a shell command line in the mount namespace of a process; true when it succeeded.
inline bool InNamespaceOf(pid_t pid, const std::string& command) {
    const std::string line =
        "/usr/bin/nsenter --target " + std::to_string(pid) + " --mount -- /bin/sh -c '" + command + "'";
    return std::system(line.c_str()) == 0;
}

// Makes a store folder read-only in a process's namespace, as a folder the user cannot write: its files stay,
// its lock file stays writable, nothing can be added or deleted. WritableAgain undoes it.
inline bool MakeReadOnly(pid_t pid, const std::string& folder) {
    const std::string d = "\"" + folder + "\"";
    return InNamespaceOf(pid, "mount --bind " + d + " " + d + " && mount -o remount,bind,ro " + d +
                                  " && mount --bind " + d + "/.lock " + d +
                                  "/.lock && mount -o remount,bind,rw " + d + "/.lock");
}

inline bool MakeWritableAgain(pid_t pid, const std::string& folder) {
    const std::string d = "\"" + folder + "\"";
    return InNamespaceOf(pid, "umount " + d + "/.lock && umount " + d);
}

}  // namespace Orv::Testing
