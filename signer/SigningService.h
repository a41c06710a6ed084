// The signer's local HTTPS endpoint: POST "/signHash" with a JSON request on port 55555 of the loopback
// addresses. Each connection runs on a thread of its own (at most kMaxConnections at once; further callers
// wait in the listen queue); a request from an origin that is not allowed is refused before anything is shown
// to the user. The answer is the signature and the certificate as JSON, or a JSON error object with an HTTP
// error status (ErrorMap.h).
#pragma once

#include <QJsonObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

#include "signer/SignerPrompts.h"
#include "signer/SignerSettings.h"
#include "signer/ThreadPool.h"

struct soap;

namespace Orv::Middleware::Signer {

class SigningEngine;

class SigningService {
public:
    static constexpr std::uint16_t kPort = 55555;
    static constexpr std::size_t kPoolSize = 9;
    static constexpr std::size_t kMaxConnections = 4;

    SigningService(SignerSettings settings, ISignerPrompts& prompts, std::uint16_t port = kPort);
    // Stops the service when it runs, then joins the pool.
    ~SigningService();
    SigningService(const SigningService&) = delete;
    SigningService& operator=(const SigningService&) = delete;

    // Loads the signing engine, sets up TLS, binds the port and queues the accept loop. Throws
    // TerminalException (-11) with the start-up texts.
    void Start();
    // Stops accepting and releases the listening context and the engine once no connection uses them.
    void Stop();
    bool IsRunning() const { return running_; }

    // The "/signHash" handler: 0 with the answer's members set, or a negative Terminal code.
    int SignHash(const QJsonObject& request, QJsonObject& response);

private:
    struct Shared;
    void AcceptLoop(std::shared_ptr<Shared> shared);
    void HandleConnection(struct soap* connection, std::shared_ptr<Shared> shared);
    void Serve(struct soap* connection, const Shared& shared);

    ThreadPool pool_;
    std::shared_ptr<Shared> shared_;
    std::atomic<bool> running_{false};
    std::future<void> acceptLoop_;
    SignerSettings settings_;
    ISignerPrompts& prompts_;
    std::uint16_t port_;
    std::int64_t stopSignal_ = -1;  // eventfd that wakes the accept loop

    std::mutex connectionsMutex_;
    std::condition_variable connectionsChanged_;
    std::size_t connections_ = 0;
};

}  // namespace Orv::Middleware::Signer
