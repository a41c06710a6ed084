// The service frame and the program's options against the fake service manager: the command-line table, the
// installer's and remover's console texts, status reports with their checkpoints, and failures that reach the
// event log.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "platform/testing/FakePcsc.h"
#include "platform/testing/FakeServiceControl.h"
#include "service/ServiceBase.h"
#include "service/ServiceInstaller.h"
#include "service/Tavik.h"
#include "service/TavikProgram.h"

namespace Orv::Middleware::Service {
namespace {

using namespace Platform;
using Platform::Testing::FakeServiceControl;
using Platform::Testing::ServiceCall;

// Program output is compared as one whole string, so the uneven gaps before "to" are part of what
// is expected.
constexpr const char* kUsage =
    "Parameters:\n -install   to install the service.\n -remove    to remove the service.\n";
// The space in the path is deliberate test data: the registered binaryPath must equal this string
// exactly, with no quotes added.
constexpr const char* kProgram = "/opt/ORV/Vestrima Middleware/Tavik";

// Runs the program as main would, with the program name in front, so one argument gives an argc of
// 2. The arguments are taken by value because RunTavik wants writable char pointers; those point
// into the local strings, which live until the call is over. The exit code is checked here, so
// callers compare only the text.
std::string RunProgram(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    std::string program = "Tavik";
    argv.push_back(program.data());
    for (std::string& argument : arguments) argv.push_back(argument.data());
    std::ostringstream out;
    EXPECT_EQ(RunTavik(static_cast<int>(argv.size()), argv.data(), out, kProgram), 0);
    return out.str();
}

// Each row gives the console text and whether the service is registered afterwards. An argument
// that starts with "-" or "/" but names no option must print nothing at all, not even the usage,
// and must leave the service unregistered.
TEST(TavikCommandLineTest, OptionsInstallRemoveOrDoNothing) {
    const struct {
        std::vector<std::string> arguments;
        std::string output;
        bool installedAfter;
    } cases[] = {
        {{"-INSTALL"}, "OrvEidTavik is installed.\n", true},
        {{"/install"}, "OrvEidTavik is installed.\n", true},
        {{"-Install", "extra"}, "OrvEidTavik is installed.\n", true},
        {{"-remove"}, "OrvEidTavik is removed.\n", false},
        {{"/REMOVE"}, "OrvEidTavik is removed.\n", false},
        {{"-help"}, "", false},
        {{"/x"}, "", false},
        {{"-"}, "", false},
    };
    for (const auto& c : cases) {
        // A new manager for each row keeps a registration made by one row from showing up in the
        // next.
        FakeServiceControl manager;
        // Removal rows need a service to remove. The two searches match "-remove" and "/REMOVE"
        // but not a spelling such as "-ReMove", so a row with mixed case inside the word needs
        // this condition extended. The final false registers the service as not running, which is
        // why no "Stopping" text is expected.
        if (c.arguments[0].find("emove") != std::string::npos ||
            c.arguments[0].find("EMOVE") != std::string::npos)
            manager.AddService({ServiceName, ServiceDisplayName, kProgram, true}, false);
        EXPECT_EQ(RunProgram(c.arguments), c.output) << c.arguments[0];
        EXPECT_EQ(manager.FindService(ServiceName).has_value(), c.installedAfter) << c.arguments[0];
        if (c.installedAfter) {
            const ServiceDefinition definition = *manager.FindService(ServiceName);
            EXPECT_EQ(definition.displayName, "eID TAVIK");
            EXPECT_EQ(definition.binaryPath, kProgram);
            EXPECT_TRUE(definition.autoStart);
        }
    }
}

TEST(TavikCommandLineTest, WithoutAnOptionThePlainProgramPrintsUsageAndFailsToRun) {
    FakeServiceControl manager;
    const std::string expected = std::string(kUsage).append("Service failed to run w/err 0x00000427\n");
    // The failure is armed again before each of the two runs. Without the dash "install" is no
    // option, so both runs print the usage first and then the dispatcher's error, 1063, as
    // 0x00000427.
    manager.Fail(ServiceCall::RunDispatcher, ServiceCode::FailedServiceControllerConnect);
    EXPECT_EQ(RunProgram({"install"}), expected);
    manager.Fail(ServiceCall::RunDispatcher, ServiceCode::FailedServiceControllerConnect);
    EXPECT_EQ(RunProgram({}), expected);
}

// Error codes appear as eight hexadecimal digits, so the injected 1060 is expected as 0x00000424.
// The service is registered before every row, so the first one fails with no injected error: its
// name is already taken.
TEST(TavikInstallerTest, FailuresNameTheCallAndTheCode) {
    const struct {
        bool install;
        std::optional<ServiceCall> failing;
        std::uint32_t code;
        std::string output;
    } cases[] = {
        {true, std::nullopt, 0, "CreateService failed w/err 0x00000431\n"},  // installed twice
        {true, ServiceCall::OpenManager, 5, "OpenSCManager failed w/err 0x00000005\n"},
        {false, ServiceCall::OpenManager, 5, "OpenSCManager failed w/err 0x00000005\n"},
        {false, ServiceCall::OpenService, 1060, "OpenService failed w/err 0x00000424\n"},
        {false, ServiceCall::DeleteService, 5, "DeleteService failed w/err 0x00000005\n"},
    };
    for (const auto& c : cases) {
        FakeServiceControl manager;
        manager.AddService({ServiceName, ServiceDisplayName, kProgram, true}, false);
        if (c.failing) manager.Fail(*c.failing, c.code);
        std::ostringstream out;
        if (c.install)
            InstallService(out, kProgram);
        else
            UninstallService(out, std::chrono::milliseconds(0));
        EXPECT_EQ(out.str(), c.output);
    }
    FakeServiceControl manager;
    std::ostringstream out;
    // An empty path is what main passes when the module path cannot be found. The installer must
    // report that instead of registering a service without a program.
    InstallService(out, "");
    EXPECT_EQ(out.str(), "GetModuleFileName failed w/err 0x00000057\n");
}

TEST(TavikInstallerTest, RemovingARunningServiceWaitsForItToStop) {
    FakeServiceControl manager;
    // With 2 as the last argument the expected text has three dots after the name; below, where
    // the state query fails, it has one.
    manager.AddService({ServiceName, ServiceDisplayName, kProgram, true}, true, 2);
    std::ostringstream out;
    UninstallService(out, std::chrono::milliseconds(0));
    EXPECT_EQ(out.str(), "Stopping OrvEidTavik...\nOrvEidTavik is stopped.\nOrvEidTavik is removed.\n");
    EXPECT_FALSE(manager.FindService(ServiceName));

    FakeServiceControl failing;
    failing.AddService({ServiceName, ServiceDisplayName, kProgram, true}, true, 1);
    // Losing sight of the state is reported as a failed stop, but the removal still goes ahead.
    failing.Fail(ServiceCall::QueryState, 6);
    std::ostringstream failed;
    UninstallService(failed, std::chrono::milliseconds(0));
    EXPECT_EQ(failed.str(), "Stopping OrvEidTavik.\nOrvEidTavik failed to stop.\nOrvEidTavik is removed.\n");
}

// A service whose operations fail on request.
class ScriptedService : public CServiceBase {
public:
    // Stop (1) and shutdown (4) make the 5 that the status reports are checked for. Pause is not
    // in this mask, though a later test queues it and expects it to be handled.
    ScriptedService() : CServiceBase("OrvEidTavik", ServiceAcceptStop | ServiceAcceptShutdown) {}
    enum class Failure { None, Code, Other };
    Failure onStart = Failure::None;
    Failure onStop = Failure::None;
    Failure onPause = Failure::None;
    int stops = 0;
    int shutdowns = 0;

protected:
    // The thrown type selects the event text: a std::uint32_t is reported with its code, another
    // exception with a general sentence. The type must be exact, because a handler for
    // std::uint32_t does not catch a plain int.
    static void Maybe(Failure failure) {
        if (failure == Failure::Code) throw std::uint32_t{5};
        if (failure == Failure::Other) throw std::runtime_error("no");
    }
    void OnStart(int, char**) override { Maybe(onStart); }
    void OnStop() override {
        // Counted before the possible throw, so a failed stop counts too.
        ++stops;
        Maybe(onStop);
    }
    void OnPause() override { Maybe(onPause); }
    void OnShutdown() override { ++shutdowns; }
};

std::vector<std::uint32_t> States(const std::vector<ServiceStatus>& statuses) {
    std::vector<std::uint32_t> states;
    for (const ServiceStatus& status : statuses) states.push_back(status.currentState);
    return states;
}

TEST(ServiceFrameTest, StartAndStopReportWithContinuingCheckpoints) {
    FakeServiceControl manager;
    // Controls are queued before Run, which returns only after they have been handled.
    manager.QueueControl(ServiceControlInterrogate);  // ignored
    manager.QueueControl(ServiceControlStop);
    ScriptedService service;
    ASSERT_EQ(CServiceBase::Run(service), 0u);
    const auto statuses = manager.Statuses();
    ASSERT_EQ(States(statuses), (std::vector<std::uint32_t>{ServiceStartPending, ServiceRunning,
                                                            ServiceStopPending, ServiceStopped}));
    // Pending reports take rising checkpoints and settled states report 0. If the start is
    // reported with 1, the sequence is 1, 0, 2, 0: the running report in between does not restart
    // the count.
    EXPECT_GE(statuses[0].checkPoint, 1u);
    EXPECT_EQ(statuses[1].checkPoint, 0u);
    EXPECT_EQ(statuses[2].checkPoint, statuses[0].checkPoint + 1);
    EXPECT_EQ(statuses[3].checkPoint, 0u);
    for (const ServiceStatus& status : statuses) {
        EXPECT_EQ(status.serviceType, 16u);
        EXPECT_EQ(status.controlsAccepted, 5u);
        EXPECT_EQ(status.waitHint, 0u);
    }
    EXPECT_TRUE(manager.Events().empty());
}

// A failed stop puts the service back to running with exit code 0, whereas a failed start ends it
// as stopped. Only a thrown code becomes the exit code, so Code gives 5 and Other gives 0.
TEST(ServiceFrameTest, FailuresReachTheEventLogAndTheReports) {
    using Failure = ScriptedService::Failure;
    const struct {
        Failure onStart, onStop;
        std::vector<std::uint32_t> states;
        std::uint32_t lastExitCode;
        std::string event;
    } cases[] = {
        {Failure::None,
         Failure::Code,
         {ServiceStartPending, ServiceRunning, ServiceStopPending, ServiceRunning},
         0,
         "Service Stop failed w/err 0x00000005"},
        {Failure::None,
         Failure::Other,
         {ServiceStartPending, ServiceRunning, ServiceStopPending, ServiceRunning},
         0,
         "Service failed to stop."},
        {Failure::Code,
         Failure::None,
         {ServiceStartPending, ServiceStopped},
         5,
         "Service Start failed w/err 0x00000005"},
        {Failure::Other, Failure::None, {ServiceStartPending, ServiceStopped}, 0, "Service failed to start."},
    };
    for (const auto& c : cases) {
        FakeServiceControl manager;
        // Queued for the failed starts as well; their state lists end at stopped, so it must cause
        // no further report.
        manager.QueueControl(ServiceControlStop);
        ScriptedService service;
        service.onStart = c.onStart;
        service.onStop = c.onStop;
        CServiceBase::Run(service);
        const auto statuses = manager.Statuses();
        EXPECT_EQ(States(statuses), c.states) << c.event;
        EXPECT_EQ(statuses.back().win32ExitCode, c.lastExitCode) << c.event;
        // Exactly one event per failure; the assertion also guards the index below. An event holds
        // the service name twice and then the message, which is why other tests read element 2.
        ASSERT_EQ(manager.Events().size(), 1u) << c.event;
        EXPECT_EQ(manager.Events()[0], (std::vector<std::string>{"OrvEidTavik", "OrvEidTavik", c.event}));
    }
}

// Shutdown goes from running straight to stopped, without a stop-pending report, and calls
// OnShutdown in place of OnStop.
TEST(ServiceFrameTest, ShutdownStopsWithoutOnStopAndPauseFailureReturnsToRunning) {
    FakeServiceControl manager;
    manager.QueueControl(ServiceControlShutdown);
    ScriptedService service;
    CServiceBase::Run(service);
    EXPECT_EQ(States(manager.Statuses()),
              (std::vector<std::uint32_t>{ServiceStartPending, ServiceRunning, ServiceStopped}));
    EXPECT_EQ(service.stops, 0);
    EXPECT_EQ(service.shutdowns, 1);

    FakeServiceControl pausing;
    pausing.QueueControl(ServiceControlPause);
    // The continue arrives when the failed pause has already returned the service to running, and
    // still passes through its own pending state. No stop is queued, so the list ends with
    // running.
    pausing.QueueControl(ServiceControlContinue);
    ScriptedService paused;
    paused.onPause = ScriptedService::Failure::Code;
    CServiceBase::Run(paused);
    EXPECT_EQ(States(pausing.Statuses()),
              (std::vector<std::uint32_t>{ServiceStartPending, ServiceRunning, ServicePausePending,
                                          ServiceRunning, ServiceContinuePending, ServiceRunning}));
    EXPECT_EQ(pausing.Events()[0][2], "Service Pause failed w/err 0x00000005");
}

// Without a control handler no status is reported, so the event is the only trace of the failure.
// Run still returns 0 because the dispatcher itself did not fail.
TEST(ServiceFrameTest, AFailedHandlerRegistrationEndsTheEntryWithAnEvent) {
    FakeServiceControl manager;
    manager.Fail(ServiceCall::RegisterControlHandler, 6);
    ScriptedService service;
    EXPECT_EQ(CServiceBase::Run(service), 0u);
    EXPECT_TRUE(manager.Statuses().empty());
    ASSERT_EQ(manager.Events().size(), 1u);
    EXPECT_EQ(manager.Events()[0][2], "RegisterServiceCtrlHandler failed w/err 0x00000006");
}

TEST(TavikServiceTest, RunsItsWorkerUntilStopped) {
    // Declared before the services so that it is destroyed after them and outlives their workers.
    Platform::Testing::FakePcsc pcsc;  // no readers
    FakeServiceControl manager;
    manager.QueueControl(ServiceControlStop);
    Tavik service(std::chrono::milliseconds(20));
    ASSERT_EQ(CServiceBase::Run(service), 0u);
    EXPECT_EQ(States(manager.Statuses()), (std::vector<std::uint32_t>{ServiceStartPending, ServiceRunning,
                                                                      ServiceStopPending, ServiceStopped}));
    EXPECT_TRUE(manager.Events().empty());

    // The same service driven directly, without the dispatcher. Nothing is asserted: the test
    // passes if both calls return.
    Tavik waited(std::chrono::milliseconds(20));
    waited.StartAndWait();
    waited.Stop();
}

}  // namespace
}  // namespace Orv::Middleware::Service
