// A card-management service for tests: the server side generated from the same service description, serving
// on 127.0.0.1 on a free port from a thread of its own, over HTTP or, given a key and certificate, HTTPS.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "terminal/ByteVector.h"

struct soap;

namespace Orv::Middleware::Cas::Testing {

// What a handler answers: bytes, or a SOAP fault with its string and optional detail markup.
struct ServiceAnswer {
    Terminal::ByteVector bytes;
    bool fault = false;
    std::string faultString;
    std::string faultDetail;
};

struct ServiceCertificate {
    std::string privateKey;
    std::uint8_t type = 0;
    std::string value;
};

// The card action a GetCardAction handler answers.
struct ServiceCardAction {
    std::string id;
    std::uint8_t type = 0;
    std::vector<ServiceCertificate> certificates;
    bool withRequest = false;
    std::string officer;  // the request's officer, when there is a request
    // The request's other fields, when there is a request.
    std::string requestId, officeName, officeContact, cardId, userName, userOib;
    ServiceAnswer answer;  // a fault when answer.fault
};

class TestService {
public:
    using BytesHandler = std::function<ServiceAnswer(const Terminal::ByteVector&)>;

    // serverKeyAndCertificate: a PEM file with the server's key and certificate; empty serves plain HTTP.
    explicit TestService(const std::string& serverKeyAndCertificate = {});
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    int Port() const noexcept { return port; }

    // Set before the first call; run on the service's thread.
    BytesHandler mutualAuthenticate;
    BytesHandler verifyMutualAuthenticate;
    std::function<ServiceAnswer(int size)> generateRandom;
    std::function<ServiceCardAction(const std::string& cardNumber, int cardStatus)> getCardAction;

    // What the service received last.
    std::string confirmedActionId;
    int confirmedResult = -1;
    std::atomic<int> requests{0};
    std::atomic<int> confirmations{0};

    // Every confirmation received, in order: action id and result.
    struct Confirmation {
        std::string actionId;
        int result = -1;
        bool operator==(const Confirmation&) const = default;
    };
    std::vector<Confirmation> Confirmations() const {
        std::lock_guard guard(confirmationLock);
        return confirmationLog;
    }
    void ClearConfirmations() {
        std::lock_guard guard(confirmationLock);
        confirmationLog.clear();
    }

private:
    class Handler;
    mutable std::mutex confirmationLock;
    std::vector<Confirmation> confirmationLog;
    void Run();

    struct soap* context = nullptr;
    std::unique_ptr<Handler> handler;
    bool useSsl = false;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace Orv::Middleware::Cas::Testing
