// The process-wide configurations over the program's own module settings file. One test only: it owns that
// file, so no other test of this program may see it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"
#include "testing/support/Raised.h"
#include "webservice/CasServiceConfiguration.h"

namespace Orv::Middleware::Cas {
namespace {

using Terminal::Testing::Raised;

TEST(CasServiceInstanceTest, AFailedLoadIsRetriedAndTheLoadedValuesAreKept) {
    const std::string settings = Terminal::GetModuleSettingsPath();
    std::filesystem::remove(settings);
    EXPECT_EQ(Raised([] { CasServiceConfiguration::Instance(); }).GetMessage(), "Configuration not found");

    std::ofstream(settings) << "[CasService]\nHostName=cas\nPort=80\n";
    const CasServiceConfiguration& first = CasServiceConfiguration::Instance();
    EXPECT_EQ(first.GetHostName(), "cas");
    EXPECT_EQ(Raised([] { CasServiceNLConfiguration::Instance(); }).GetMessage(), "HostName is required");

    std::ofstream(settings)
        << "[CasService]\nHostName=other\nPort=81\n[CasServiceNL]\nHostName=nl\nPort=82\n";
    EXPECT_EQ(&CasServiceConfiguration::Instance(), &first);
    EXPECT_EQ(first.GetHostName(), "cas") << "later edits are not seen";
    EXPECT_EQ(CasServiceNLConfiguration::Instance().GetPort(), 82);
    std::filesystem::remove(settings);
}

}  // namespace
}  // namespace Orv::Middleware::Cas
