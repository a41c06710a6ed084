// Reading the service end points: the INI reader's rules as the settings file meets them, the required keys
// and the order of their checks, and the CA file paths under the module directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "terminal/FileSystem.h"
#include "terminal/TerminalException.h"
#include "testing/support/Raised.h"
#include "webservice/CasServiceConfiguration.h"

namespace Orv::Middleware::Cas {
namespace {

using Terminal::TerminalException;
using Terminal::Testing::Raised;

// Writes small settings texts to a file and checks what the two configuration classes make of
// them. Each test puts its text in the file named by path, through Write or Failure, and then
// builds a configuration object directly from that path, so the process-wide instances stay out of
// play. Write replaces the previous content, which lets one test run through a table of cases on a
// single file. Failure does the same for texts that must be refused and hands back the exception
// for its code and message to be compared.
class CasServiceConfigurationTest : public ::testing::Test {
protected:
    // The process id and the test name keep parallel runs and other tests of this fixture off the
    // same file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("cas-settings-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg"))
                           .string();

    // This overload of remove throws only on a real error; a file that is already gone, as after
    // the missing-file check, is no error.
    ~CasServiceConfigurationTest() override { std::filesystem::remove(path); }

    const std::string& Write(const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader opens the file. Binary mode keeps the bytes and line ends as given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    TerminalException Failure(const std::string& text) {
        Write(text);
        // Braces are needed here: with parentheses the statement would declare a new variable
        // called path instead of building a configuration from the file.
        return Raised([&] { CasServiceConfiguration{path}; });
    }
};

TEST_F(CasServiceConfigurationTest, ReadsEverySettingOfItsSection) {
    // One text mixes the tolerated spellings: a byte-order mark, a comment line, a section and a
    // key in other letter case, a trailing comment after a value, and a colon in place of the
    // equals sign.
    Write(
        "\xEF\xBB\xBF; end points\n[casservice]\nhostname = cas.example.org ; the service\nPort=8443\n"
        "UseSsl=Yes\nSslCaCertificate=ca/cas.pem\n[CasServiceNL]\nHostName:nl.example.org\nPort=9000\n"
        "[Cms]\nCmsSslCaCertificate=cms.pem\n");
    const CasServiceConfiguration cas(path);
    const std::string directory = Terminal::GetModuleDirectory();
    EXPECT_EQ(cas.GetHostName(), "cas.example.org");
    EXPECT_EQ(cas.GetPort(), 8443);
    EXPECT_TRUE(cas.GetUseSsl());
    EXPECT_EQ(cas.GetCaCertificate(), directory + "ca/cas.pem");
    EXPECT_EQ(cas.GetCmsCaCertificate(), directory + "cms.pem");

    const CasServiceNLConfiguration nl(path);
    EXPECT_EQ(nl.GetHostName(), "nl.example.org");
    EXPECT_EQ(nl.GetPort(), 9000);
    // The CasServiceNL section sets neither UseSsl nor SslCaCertificate, so this and the next
    // check pin the defaults: no TLS, and cacert.pem.
    EXPECT_FALSE(nl.GetUseSsl());
    EXPECT_EQ(nl.GetCaCertificate(), directory + "cacert.pem");
}

TEST_F(CasServiceConfigurationTest, PortAndUseSslValues) {
    struct Case {
        const char* port;
        int expected;
    };
    // The number's prefix picks its base: 0x1F90 is 4096 + 3840 + 144 = 8080, and 010 is octal,
    // hence 8. Reading stops at the first character that does not fit, and a negative value is let
    // through.
    for (const Case& c :
         {Case{"0x1F90", 8080}, Case{"010", 8}, Case{"8080abc", 8080}, Case{"-5", -5}, Case{" 443", 443}}) {
        Write(std::string("[CasService]\nHostName=h\nPort=") + c.port + "\n");
        EXPECT_EQ(CasServiceConfiguration(path).GetPort(), c.expected) << c.port;
    }
    // A value without leading digits and a plain 0 end in the same error as an absent key; nullptr
    // stands for leaving the line out.
    for (const char* port : std::initializer_list<const char*>{"abc", "0", "", nullptr}) {
        const std::string line = port ? std::string("Port=") + port + "\n" : "";
        const TerminalException e = Failure("[CasService]\nHostName=h\n" + line);
        EXPECT_EQ(e.GetCode(), -11);
        EXPECT_EQ(e.GetMessage(), "Port is required") << (port ? port : "no key");
    }
    struct Flag {
        const char* value;
        bool expected;
    };
    // An unrecognised word such as "enabled" counts as false and raises no error.
    for (const Flag& f :
         {Flag{"Yes", true}, Flag{"ON", true}, Flag{"1", true}, Flag{"enabled", false}, Flag{"off", false}}) {
        Write(std::string("[CasService]\nHostName=h\nPort=1\nUseSsl=") + f.value + "\n");
        EXPECT_EQ(CasServiceConfiguration(path).GetUseSsl(), f.expected) << f.value;
    }
}

TEST_F(CasServiceConfigurationTest, FailuresNameTheFirstProblem) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : {
             Case{"[CasService]\n", "HostName is required"},
             Case{"[Other]\nHostName=h\nPort=1\n", "HostName is required"},
             Case{"[CasService]\nHostName=\nPort=1\n", "HostName is required"},
             Case{"[CasService]\n\n\n\n\nHostName=h\nlonely\nPort=1\n", "Invalid configuration at line 7"},
             Case{"[CasService\nHostName=h\nPort=1\n", "Invalid configuration at line 1"},
             // An indented line continues the key above it, so Port is part of the host name.
             Case{"[CasService]\nHostName=h\n  Port=1\n", "Port is required"},
         }) {
        const TerminalException e = Failure(c.text);
        EXPECT_EQ(e.GetCode(), -11) << c.text;
        EXPECT_EQ(e.GetMessage(), c.message) << c.text;
        EXPECT_EQ(e.GetDetail(), "");
    }
    std::filesystem::remove(path);
    EXPECT_EQ(Raised([&] { CasServiceNLConfiguration{path}; }).GetMessage(), "Configuration not found");
}

TEST_F(CasServiceConfigurationTest, CaFilesAreAlwaysUnderTheModuleDirectory) {
    Write(
        "[CasService]\nHostName=h\nPort=1\nSslCaCertificate=\n[Cms]\nCmsSslCaCertificate=/etc/ssl/cms.pem\n");
    const CasServiceConfiguration cas(path);
    const std::string directory = Terminal::GetModuleDirectory();
    // A key that is present but empty does not fall back to cacert.pem: the result is the bare
    // directory.
    EXPECT_EQ(cas.GetCaCertificate(), directory);
    // An absolute path is appended as text too, so it cannot lead out of the directory by itself.
    EXPECT_EQ(cas.GetCmsCaCertificate(), directory + "/etc/ssl/cms.pem");
}

}  // namespace
}  // namespace Orv::Middleware::Cas
