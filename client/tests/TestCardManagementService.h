// The card-management service for the Client's tests: the webservice test service on 127.0.0.1 holding the
// simulator's test DevAdmin key pair, named in the program's module settings file, with the service client
// installed for type-5 channels. One per process (the settings are read once): Stop takes it away for good,
// so that later type-5 channels find nobody at its port.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "terminal/FileSystem.h"
#include "testing/cardsim/TestKeys.h"
#include "testing/cardsim/sm/CardCrypto.h"
#include "webservice/SecureChannelWS.h"
#include "webservice/tests/TestService.h"

namespace Orv::Middleware::Client::Testing {

class TestCardManagementService {
public:
    static TestCardManagementService& Instance() {
        static TestCardManagementService instance;
        return instance;
    }

    // True while the service answers; the number of device authentications it served.
    bool IsRunning() const { return service_ != nullptr; }
    int Authentications() const { return service_ ? service_->requests.load() / 2 : 0; }

    void Stop() { service_.reset(); }

    // The running service, for tests that script its card actions and read its confirmations.
    Cas::Testing::TestService& Service() { return *service_; }

private:
    TestCardManagementService() : service_(std::make_unique<Cas::Testing::TestService>()) {
        using Cas::Testing::ServiceAnswer;
        service_->mutualAuthenticate = [this](const Terminal::ByteVector& input) {
            std::lock_guard guard(lock_);
            if (input.size() != 64) return ServiceAnswer{{}, true, "Bad input length", {}};
            Terminal::ByteVector token = CardSim::Sm::CardCrypto::TripleDesCbcEncrypt(keys_.ke, input);
            const auto mac = CardSim::Sm::CardCrypto::RetailMac(keys_.km, token);
            token.insert(token.end(), mac.begin(), mac.end());
            return ServiceAnswer{token, false, {}, {}};
        };
        service_->verifyMutualAuthenticate = [this](const Terminal::ByteVector& cryptogram) {
            if (cryptogram.size() != 64) return ServiceAnswer{{}, true, "Bad cryptogram length", {}};
            return ServiceAnswer{
                CardSim::Sm::CardCrypto::TripleDesCbcDecrypt(keys_.ke, cryptogram), false, {}, {}};
        };
        settings_ = Terminal::GetModuleSettingsPath();
        std::ofstream(settings_) << "[CasService]\nHostName=127.0.0.1\nPort=" << service_->Port()
                                 << "\nUseSsl=false\n[CasServiceNL]\nHostName=127.0.0.1\nPort="
                                 << service_->Port() << "\nUseSsl=false\n";
        Cas::InstallSecureChannelService();
    }
    ~TestCardManagementService() {
        std::error_code ignored;
        std::filesystem::remove(settings_, ignored);
    }

    std::mutex lock_;
    CardSim::Sm::DeviceKeyPair keys_ = CardSim::TestKeys::Pair("DevAdmin/CardManagement");
    std::unique_ptr<Cas::Testing::TestService> service_;
    std::string settings_;
};

}  // namespace Orv::Middleware::Client::Testing
