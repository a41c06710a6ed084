// The systemd back end of the service manager interface: unit files, systemctl, sd_notify, signals and
// syslog.
#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Runs a program as a systemd service and creates, stops, queries and deletes services through
// unit files and systemctl. RunDispatcher starts the service main on its own thread and turns stop
// signals into calls of the handler that RegisterControlHandler stored; it ends after
// SetServiceStatus reports ServiceStopped. The management methods check the name with IsUnitName
// before it reaches a path or a command line, then work on the unit folder and call RunProgram.
// The handler and the stop flag belong to the process, not to one back-end object.
extern char** environ;

namespace Orv::Middleware::Platform {

namespace {

// Neither '/' nor '.' is allowed, so a name can neither lead out of the unit folder nor bring a
// suffix of its own.
bool IsUnitName(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

// A line break in a value would end its line in the unit file and begin another setting. The cast
// matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and count as a control
// character.
bool HasControlCharacters(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Runs a program (no shell) and returns its exit status, -1 when it could not run; its output when asked.
int RunProgram(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs started meanwhile; one that held the
    // write end would delay the end of the output. The copy made by dup2 stays open in the child.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The read loop ends only when no write end is open, so the parent's own copy has to go first.
    // After a failed spawn the loop then ends at once.
    close(pipeFds[1]);
    std::string text;
    char buffer[512];
    // Emptied before waitpid and even when no output is wanted: a child that fills the pipe would
    // block and never exit.
    for (;;) {
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (output != nullptr) *output = text;
    // A program ended by a signal has no exit status and gives -1, like one that never ran.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One dispatcher per process, as a service program has one.
std::atomic<ServiceControlHandler> g_handler{nullptr};
// Set by SetServiceStatus, usually on another thread, and polled by RunDispatcher.
std::atomic<bool> g_stopped{false};

class SystemdServiceControl final : public ServiceControlApi {
public:
    SystemdServiceControl(std::string unitFolder, std::string systemctl)
        : unitFolder_(std::move(unitFolder)), systemctl_(std::move(systemctl)) {}

    std::uint32_t RunDispatcher(const std::string& serviceName, ServiceMainFunction serviceMain) override {
        // Only the service manager starts a program with a notification socket.
        if (std::getenv("NOTIFY_SOCKET") == nullptr || serviceMain == nullptr)
            return ServiceCode::FailedServiceControllerConnect;
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGHUP);
        sigset_t previousMask;
        // Blocked signals stay pending for sigtimedwait instead of ending the process. Threads
        // that already run keep their own masks, so the dispatcher should start before other
        // threads do.
        pthread_sigmask(SIG_BLOCK, &signals, &previousMask);  // the service thread inherits the mask
        // Reset before the thread starts, or a service that stops at once could have its report
        // wiped out.
        g_stopped = false;
        // The service main gets a writable argv, so it needs a copy; the join below keeps that
        // copy alive long enough.
        std::string name = serviceName;
        std::thread service([serviceMain, &name] {
            char* argv[] = {name.data(), nullptr};
            serviceMain(1, argv);
        });
        // Only a ServiceStopped report ends this loop; the return of the service main alone does
        // not.
        while (!g_stopped.load()) {
            const timespec timeout{0, 200'000'000};
            // The 200 ms timeout lets the loop notice g_stopped, which no signal announces. SIGHUP
            // is taken here and ignored, so a hang-up does not end the service.
            const int signal = sigtimedwait(&signals, nullptr, &timeout);
            if (signal == SIGTERM || signal == SIGINT) {
                // systemd sends the same signal for a stop and for a system shutdown.
                if (ServiceControlHandler handler = g_handler.load()) handler(ServiceControlStop);
            }
        }
        service.join();
        // Cleared after the join, so a later run does not start with this run's handler.
        g_handler = nullptr;
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return ServiceCode::Success;
    }

    ServiceStatusHandle RegisterControlHandler(const std::string& serviceName, ServiceControlHandler handler,
                                               std::uint32_t& error) override {
        if (serviceName.empty() || handler == nullptr) {
            error = ServiceCode::InvalidParameter;
            return 0;
        }
        // There is one handler for the process, and a later registration replaces it. The handle 1
        // only has to differ from 0, which means failure and which SetServiceStatus ignores.
        g_handler = handler;
        error = 0;
        return 1;
    }

    void SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
        if (handle == 0) return;
        switch (status.currentState) {
            case ServiceRunning:
                // The unit is of Type=notify, so systemd counts the start as complete only at
                // READY=1. The argument 0 keeps NOTIFY_SOCKET in the environment for later
                // reports.
                sd_notify(0, "READY=1\nSTATUS=Running");
                break;
            case ServiceStopPending:
                sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
                break;
            case ServiceStopped:
                sd_notifyf(0, "STATUS=Stopped\nERRNO=%u", static_cast<unsigned>(status.win32ExitCode));
                // Set after the message is sent, because the dispatcher may return and the process
                // end soon afterwards.
                g_stopped = true;
                break;
            default:
                sd_notifyf(0, "STATUS=Pending (state %u, checkpoint %u)",
                           static_cast<unsigned>(status.currentState),
                           static_cast<unsigned>(status.checkPoint));
                break;
        }
    }

    void ReportErrorEvent(const std::string& source, const std::vector<std::string>& strings) override {
        std::string text;
        // The strings "Start" and "code 5" become "Start: code 5".
        for (const std::string& s : strings) text += (text.empty() ? "" : ": ") + s;
        openlog(source.c_str(), LOG_PID, LOG_DAEMON);
        // The text is passed as an argument, so a '%' in it is not read as a format.
        syslog(LOG_ERR, "%s", text.c_str());
        closelog();
    }

    std::uint32_t OpenManager(bool forCreate) override {
        if (forCreate && access(unitFolder_.c_str(), W_OK) != 0) return ServiceCode::AccessDenied;
        return ServiceCode::Success;
    }

    std::uint32_t CreateService(const ServiceDefinition& definition) override {
        const std::string unit = MakeUnitFile(definition);
        if (unit.empty()) return ServiceCode::InvalidParameter;
        // O_EXCL makes the existence check and the creation one step, so an existing unit is never
        // overwritten.
        const int fd = open(UnitPath(definition.name).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return errno == EEXIST ? ServiceCode::ServiceExists : ServiceCode::AccessDenied;
        const bool written = write(fd, unit.data(), unit.size()) == static_cast<ssize_t>(unit.size());
        close(fd);
        // A short write counts as a failure, and the partial unit is removed so that systemd
        // cannot load it and a new attempt does not meet ServiceExists.
        if (!written) {
            unlink(UnitPath(definition.name).c_str());
            return ServiceCode::AccessDenied;
        }
        // systemd has to reread its units to know the new one. The result of CreateService depends
        // on the file alone, not on these commands.
        RunProgram({systemctl_, "daemon-reload"});
        if (definition.autoStart) RunProgram({systemctl_, "enable", UnitName(definition.name)});
        return ServiceCode::Success;
    }

    std::uint32_t OpenService(const std::string& name) override {
        if (!IsUnitName(name) || access(UnitPath(name).c_str(), F_OK) != 0)
            return ServiceCode::ServiceDoesNotExist;
        return ServiceCode::Success;
    }

    std::uint32_t ControlStop(const std::string& name) override {
        if (!IsUnitName(name)) return ServiceCode::ServiceDoesNotExist;
        // A unit that is still activating also gives a non-zero status here, and so does a
        // systemctl that cannot run.
        if (RunProgram({systemctl_, "is-active", "--quiet", UnitName(name)}) != 0)
            return ServiceCode::ServiceNotActive;
        // With --no-block, Success means that the stop was queued, not that the service has ended;
        // QueryState shows the progress.
        return RunProgram({systemctl_, "stop", "--no-block", UnitName(name)}) == 0
                   ? ServiceCode::Success
                   : ServiceCode::AccessDenied;
    }

    std::uint32_t QueryState(const std::string& name, std::uint32_t& state) override {
        if (!IsUnitName(name)) return ServiceCode::ServiceDoesNotExist;
        std::string output;
        if (RunProgram({systemctl_, "show", "-p", "ActiveState", "--value", UnitName(name)}, &output) != 0)
            return ServiceCode::AccessDenied;
        // systemctl ends the value with a line break: "active\n" has to become "active" to match
        // below. Values not listed, such as "inactive" and "failed", count as stopped.
        output.erase(std::remove(output.begin(), output.end(), '\n'), output.end());
        if (output == "active" || output == "reloading")
            state = ServiceRunning;
        else if (output == "deactivating")
            state = ServiceStopPending;
        else if (output == "activating")
            state = ServiceStartPending;
        else
            state = ServiceStopped;
        return ServiceCode::Success;
    }

    std::uint32_t DeleteService(const std::string& name) override {
        if (!IsUnitName(name)) return ServiceCode::ServiceDoesNotExist;
        // Runs while the unit file still exists, to remove the links that enable made. Its status
        // is not used: the unlink decides the result. A running service is not stopped here.
        RunProgram({systemctl_, "disable", UnitName(name)});
        if (unlink(UnitPath(name).c_str()) != 0)
            return errno == ENOENT ? ServiceCode::ServiceDoesNotExist : ServiceCode::AccessDenied;
        RunProgram({systemctl_, "daemon-reload"});
        return ServiceCode::Success;
    }

private:
    static std::string UnitName(const std::string& name) { return name + ".service"; }
    std::string UnitPath(const std::string& name) const { return unitFolder_ + "/" + UnitName(name); }

    std::string unitFolder_;
    std::string systemctl_;
};

std::atomic<ServiceControlApi*> g_current{nullptr};

}  // namespace

// An empty result means the definition was refused, which CreateService reports as
// InvalidParameter.
std::string MakeUnitFile(const ServiceDefinition& definition) {
    if (!IsUnitName(definition.name) || definition.binaryPath.empty() ||
        definition.binaryPath.front() != '/' || HasControlCharacters(definition.binaryPath) ||
        HasControlCharacters(definition.displayName))
        return {};
    // In a unit file '%' starts a specifier and '$' a variable; inside quotes '\' and '"' are escapes.
    std::string path;
    // For example, /opt/a%b$c becomes /opt/a%%b$$c, and a quote in the path becomes \".
    for (const char c : definition.binaryPath) {
        if (c == '\\' || c == '"') path += '\\';
        if (c == '%') path += '%';
        if (c == '$') path += '$';
        path += c;
    }
    std::string description;
    // The description stands without quotes and has no variables, so only '%' is doubled: "50%
    // load" becomes "50%% load".
    for (const char c : definition.displayName) {
        if (c == '%') description += '%';
        description += c;
    }
    // NotifyAccess=main accepts reports from the main process only, so the program in ExecStart
    // must call sd_notify itself. The quotes keep a path with spaces in one piece.
    return "[Unit]\nDescription=" + description +
           "\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=\"" + path +
           "\"\n\n[Install]\nWantedBy=multi-user.target\n";
}

std::unique_ptr<ServiceControlApi> MakeSystemdServiceControl(std::string unitFolder, std::string systemctl) {
    return std::make_unique<SystemdServiceControl>(std::move(unitFolder), std::move(systemctl));
}

ServiceControlApi& ServiceControl() {
    if (ServiceControlApi* installed = g_current.load()) return *installed;
    // Built on the first call that finds nothing installed, and kept until the process ends.
    static const std::unique_ptr<ServiceControlApi> system = MakeSystemdServiceControl();
    return *system;
}

// The replaced pointer, null for the system back end, is kept for the destructor, so nested scopes
// must end in reverse order.
ScopedServiceControl::ScopedServiceControl(ServiceControlApi& api) : previous_(g_current.exchange(&api)) {}

ScopedServiceControl::~ScopedServiceControl() { g_current.store(previous_); }

}  // namespace Orv::Middleware::Platform
