// A temporary device key file holding the card simulator's test DevUser pairs, named to the library through
// the environment while it lives.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "terminal/card/DeviceKeys.h"
#include "testing/cardsim/TestKeys.h"

namespace Orv::Middleware::Terminal::Testing {

class TestKeyFile {
public:
    // The key sets of the card classes; PevCorporateCard uses TovCorporateCard's.
    static constexpr const char* KeySets[] = {"OrvEidCard", "OrvEidHealthCard", "NalCorporateCard",
                                              "TovCorporateCard"};

    TestKeyFile() {
        char pattern[] = "/tmp/orv-device-keys-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        path_ = folder_ + "/device-keys.ini";
        std::string text;
        for (const char* keySet : KeySets) {
            const auto pair = CardSim::TestKeys::Pair(std::string("DevUser/") + keySet);
            text += std::string("[") + keySet + "]\nDevUserEnc = " + CardSim::ToHex(pair.ke) +
                    "\nDevUserMac = " + CardSim::ToHex(pair.km) + "\n";
        }
        Write(text, 0600);
        ::setenv(DeviceKeyFileEnvironmentVariable, path_.c_str(), 1);
    }
    ~TestKeyFile() {
        ::unsetenv(DeviceKeyFileEnvironmentVariable);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TestKeyFile(const TestKeyFile&) = delete;
    TestKeyFile& operator=(const TestKeyFile&) = delete;

    // Replaces the file's content and mode.
    void Write(const std::string& text, mode_t mode) const {
        std::filesystem::remove(path_);
        std::ofstream(path_) << text;
        ::chmod(path_.c_str(), mode);
    }

    const std::string& Path() const { return path_; }
    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    std::string path_;
};

}  // namespace Orv::Middleware::Terminal::Testing
