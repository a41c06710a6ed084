// The systemd back end of the service manager, against a unit folder and a systemctl stand-in of the test's
// own: the unit file it writes, what it asks systemctl, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ServiceControl.h"

namespace Orv::Middleware::Platform {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    EXPECT_EQ(ReadAll(folder + "/calls"), "daemon-reload\nenable OrvEidTavik.service\n");
    EXPECT_EQ(api->CreateService({"OrvEidTavik", "eID TAVIK", "/opt/ORV/Tavik", true}),
              ServiceCode::ServiceExists);

    EXPECT_EQ(api->OpenService("OrvEidTavik"), 0u);
    EXPECT_EQ(api->ControlStop("OrvEidTavik"), ServiceCode::ServiceNotActive);
    std::ofstream(folder + "/active").close();
    EXPECT_EQ(api->ControlStop("OrvEidTavik"), 0u);
    std::uint32_t state = 0;
    EXPECT_EQ(api->QueryState("OrvEidTavik", state), 0u);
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
    EXPECT_EQ(api->CreateService({"S", "d", "/x\nUser=root", true}), ServiceCode::InvalidParameter);
    EXPECT_FALSE(fs::exists(folder + "/units/S.service"));
    EXPECT_EQ(api->OpenService("../units/S"), ServiceCode::ServiceDoesNotExist);
}

TEST_F(SystemdServiceControlTest, ADispatcherNotStartedByTheManagerFails) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(api->RunDispatcher("OrvEidTavik", [](int, char**) {}),
              ServiceCode::FailedServiceControllerConnect);
    EXPECT_EQ(MakeSystemdServiceControl(folder + "/no-units", folder + "/systemctl")->OpenManager(true),
              ServiceCode::AccessDenied);
}

}  // namespace
}  // namespace Orv::Middleware::Platform
