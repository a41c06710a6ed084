// The systemd back end of the service manager, against a unit folder and a systemctl stand-in of the test's
// own: the unit file it writes, what it asks systemctl, and the refusals.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/ServiceControl.h"

namespace Orv::Middleware::Platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing unit or call log shows up as a
// failed comparison.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a fresh folder holding the systemctl script, the units directory and, once the
// script has run, its calls log, so no state passes from one test to the next.
class SystemdServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orv-units-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // Records its arguments; "is-active" succeeds only when the file "active" exists.
        std::ofstream(folder + "/systemctl")
            << "#!/bin/sh\necho \"$@\" >> " << folder << "/calls\n[ \"$1\" = is-active ] && { [ -e " << folder
            << "/active ]; exit $?; }\n[ \"$1\" = show ] && echo deactivating\n"
               "exit 0\n";
        // A newly written file has no execute permission. The temporary stream was closed at the
        // end of its statement, so the script is complete before anything runs it.
        chmod((folder + "/systemctl").c_str(), 0755);
        fs::create_directory(folder + "/units");
        api = MakeSystemdServiceControl(folder + "/units", folder + "/systemctl");
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string folder;
    std::unique_ptr<ServiceControlApi> api;
};

TEST_F(SystemdServiceControlTest, InstallWritesAndEnablesAUnitAndRemoveUndoesIt) {
    ASSERT_EQ(api->OpenManager(true), 0u);
    ASSERT_EQ(api->CreateService({"OrvEidTavik", "eID TAVIK", "/opt/ORV/Tavik", true}), 0u);
    const std::string unit = ReadAll(folder + "/units/OrvEidTavik.service");
    EXPECT_NE(unit.find("Description=eID TAVIK\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"/opt/ORV/Tavik\"\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    // The script logs one line per call, so this pins both the calls and their order: systemd
    // reloads its units before the new one is enabled. It has to be checked before later calls
    // extend the log.
    EXPECT_EQ(ReadAll(folder + "/calls"), "daemon-reload\nenable OrvEidTavik.service\n");
    EXPECT_EQ(api->CreateService({"OrvEidTavik", "eID TAVIK", "/opt/ORV/Tavik", true}),
              ServiceCode::ServiceExists);

    EXPECT_EQ(api->OpenService("OrvEidTavik"), 0u);
    // Without the active file the script's is-active branch exits with 1, which the back end
    // reports as ServiceNotActive.
    EXPECT_EQ(api->ControlStop("OrvEidTavik"), ServiceCode::ServiceNotActive);
    // Creating the empty file makes is-active exit with 0, so the same stop request now succeeds.
    std::ofstream(folder + "/active").close();
    EXPECT_EQ(api->ControlStop("OrvEidTavik"), 0u);
    std::uint32_t state = 0;
    EXPECT_EQ(api->QueryState("OrvEidTavik", state), 0u);
    // The script answers show with "deactivating", and the back end maps that word to
    // ServiceStopPending.
    EXPECT_EQ(state, ServiceStopPending);
    EXPECT_EQ(api->DeleteService("OrvEidTavik"), 0u);
    EXPECT_FALSE(fs::exists(folder + "/units/OrvEidTavik.service"));
    EXPECT_EQ(api->OpenService("OrvEidTavik"), ServiceCode::ServiceDoesNotExist);
    EXPECT_EQ(api->DeleteService("OrvEidTavik"), ServiceCode::ServiceDoesNotExist);
}

TEST_F(SystemdServiceControlTest, NothingOutsideTheDefinitionReachesTheUnitFile) {
    // Specifiers, variables and quotes in the path stay literal; a line break would add directives.
    EXPECT_NE(MakeUnitFile({"S", "100% \"d\"", "/opt/a b/%h/$HOME/\"x\\", true})
                  .find("ExecStart=\"/opt/a b/%%h/$$HOME/\\\"x\\\\\"\n"),
              std::string::npos);
    EXPECT_NE(MakeUnitFile({"S", "100% d", "/x", true}).find("Description=100%% d\n"), std::string::npos);
    // Each entry breaks one rule: no line break in the path or the description, no slash or unit
    // suffix in the name, no empty name, and an absolute path. MakeUnitFile signals a refusal with
    // an empty string.
    for (const ServiceDefinition& bad : std::vector<ServiceDefinition>{
             {"S", "d", "/x\nExecStartPre=/bin/evil", true},
             {"S", "d\n[Service]", "/x", true},
             {"../S", "d", "/x", true},
             {"S.service", "d", "/x", true},
             {"", "d", "/x", true},
             {"S", "d", "relative/x", true},
         }) {
        EXPECT_EQ(MakeUnitFile(bad), "") << bad.name << " " << bad.binaryPath;
    }
    // CreateService turns the same refusal into InvalidParameter and leaves no unit file behind.
    EXPECT_EQ(api->CreateService({"S", "d", "/x\nUser=root", true}), ServiceCode::InvalidParameter);
    EXPECT_FALSE(fs::exists(folder + "/units/S.service"));
    EXPECT_EQ(api->OpenService("../units/S"), ServiceCode::ServiceDoesNotExist);
}

TEST_F(SystemdServiceControlTest, ADispatcherNotStartedByTheManagerFails) {
    // The variable could be inherited from whatever launched the tests; its absence is how the
    // dispatcher sees that systemd did not start it.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(api->RunDispatcher("OrvEidTavik", [](int, char**) {}),
              ServiceCode::FailedServiceControllerConnect);
    // The folder no-units is not created by the fixture, and a manager opened on it answers
    // AccessDenied.
    EXPECT_EQ(MakeSystemdServiceControl(folder + "/no-units", folder + "/systemctl")->OpenManager(true),
              ServiceCode::AccessDenied);
}

}  // namespace
}  // namespace Orv::Middleware::Platform

namespace Orv::Middleware::Platform {
namespace {

// A service entry that reports running and stops on the stop control, through the back end in use.
// Written by the service thread, read by the thread that handles the stop.
std::atomic<ServiceStatusHandle> g_handle{0};
// Answers the stop control by reporting ServiceStopped through the stored handle; other controls
// are ignored.
void StopHandler(std::uint32_t control) {
    if (control == ServiceControlStop) {
        ServiceStatus status;
        status.currentState = ServiceStopped;
        ServiceControl().SetServiceStatus(g_handle.load(), status);
    }
}
// Stores the handle before reporting ServiceRunning, so whoever has seen the running message can
// send a stop and StopHandler will find the handle set. It then returns at once, and the
// dispatcher goes on waiting for the stop.
void RunningServiceMain(int, char**) {
    std::uint32_t error = 0;
    g_handle = ServiceControl().RegisterControlHandler("OrvEidTavik", &StopHandler, error);
    ServiceStatus status;
    status.currentState = ServiceRunning;
    ServiceControl().SetServiceStatus(g_handle.load(), status);
}

// The manager's side of a run: a notification socket of the test's own, and SIGTERM sent to the dispatching
// thread as systemd sends it to the service's process.
TEST(SystemdDispatcherTest, ReportsThroughTheNotificationSocketAndStopsOnSigterm) {
    char pattern[] = "/tmp/orv-notify-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string socketPath = std::string(pattern) + "/notify";
    const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // The socket is bound before the dispatcher starts, so the first notification already has a
    // receiver and queues until it is read.
    ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);

    auto api = MakeSystemdServiceControl(std::string(pattern), "/bin/false");
    // Makes api the back end that ServiceControl() returns to RunningServiceMain and StopHandler.
    // It stays installed until after the join, so both can use it throughout the run.
    ScopedServiceControl installed(*api);
    std::uint32_t result = 1;
    // Carries the dispatcher's own thread id out, so the signal can be aimed at the thread that
    // runs RunDispatcher.
    std::promise<pthread_t> dispatching;
    std::thread dispatcher([&] {
        dispatching.set_value(pthread_self());
        result = api->RunDispatcher("OrvEidTavik", &RunningServiceMain);
    });
    const pthread_t thread = dispatching.get_future().get();

    auto receive = [&] {
        char buffer[256] = {};
        pollfd wait{manager, POLLIN, 0};
        // A missing message ends the wait after 10 seconds and gives "(nothing)", so the test
        // fails instead of hanging.
        if (poll(&wait, 1, 10000) != 1) return std::string("(nothing)");
        // One recv takes one datagram, so each notification is compared separately, even when two
        // are queued.
        const ssize_t got = recv(manager, buffer, sizeof buffer - 1, 0);
        return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    };
    // Besides checking the text, this holds SIGTERM back until the service has registered its
    // handler and reported running.
    EXPECT_EQ(receive(), "READY=1\nSTATUS=Running");
    pthread_kill(thread, SIGTERM);
    EXPECT_EQ(receive(), "STATUS=Stopped\nERRNO=0");
    // The join comes before result is read, because the dispatcher thread writes it when
    // RunDispatcher returns.
    dispatcher.join();
    EXPECT_EQ(result, 0u);

    // The environment belongs to the whole process, so the variable is removed for the tests that
    // follow.
    unsetenv("NOTIFY_SOCKET");
    close(manager);
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace Orv::Middleware::Platform
