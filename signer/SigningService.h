// The signer's local HTTPS endpoint: POST "/signHash" with a JSON request on port 55555 of the loopback
// addresses. Each connection runs on a thread of its own, at most kMaxConnections at once: when all are
// taken, the kept-alive connection that has waited longest for its next request gives way to a new caller,
// else the one that has spent longest reading a request not yet complete (a request it has read whole is
// still answered, with "Connection: close", and the caller then waits for another to give way); a request
// being handled or answered keeps its connection, and while every connection has one, further callers wait in
// the listen queue. A connection that is ending (giving way, or done) makes room by itself: meanwhile no
// other gives way. A request has kRequestSeconds from the connection's acceptance (later ones: from their
// first byte) for its TLS handshake, head and body, and a body of at most kMaxBodyBytes; a request from an
// origin that is not allowed is refused from its headers, before its body is read and before anything is
// shown to the user. The answer is the signature and the certificate as JSON, or a JSON error object with an
// HTTP error status (ErrorMap.h), also for requests that are not well-formed HTTP. Stop ends and joins every
// connection thread before it returns.
#pragma once

#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "signer/ConnectionChoice.h"
#include "signer/SignerPrompts.h"
#include "signer/SignerSettings.h"
#include "signer/ThreadPool.h"

namespace Orv::Middleware::Signer {

class SigningEngine;
class TlsConnection;

class SigningService {
public:
    static constexpr std::uint16_t kPort = 55555;
    static constexpr std::size_t kPoolSize = 9;
    // Connections served at once. Enough that slow or idle callers, which the deadlines below end, do not
    // keep a page out; bounded well below the process's descriptor limit.
    static constexpr std::size_t kMaxConnections = 512;
    // The time a request has from its first byte (for a new connection: from its acceptance, TLS handshake
    // included) until its body is complete; also the time an answer may take to be sent.
    static constexpr int kRequestSeconds = 10;
    // How long a kept-alive connection may wait for its next request.
    static constexpr int kIdleSeconds = 15;
    // The largest head (request line and header fields) and body accepted. A valid request is a JSON object
    // of a digest in hex and a few short texts.
    static constexpr std::size_t kMaxHeadBytes = 32 * 1024;
    static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

    SigningService(SignerSettings settings, ISignerPrompts& prompts, std::uint16_t port = kPort);
    // Stops the service when it runs, then joins the pool.
    ~SigningService();
    SigningService(const SigningService&) = delete;
    SigningService& operator=(const SigningService&) = delete;

    // Loads the signing engine, sets up TLS, binds the port and queues the accept loop. Throws
    // TerminalException (-11) with the start-up texts.
    void Start();
    // Stops accepting, ends every connection (a request in its handler is answered first), joins their
    // threads, then releases the listening context and the engine.
    void Stop();
    bool IsRunning() const { return running_; }

    // The "/signHash" handler: 0 with the answer's members set, or a negative Terminal code.
    int SignHash(const QJsonObject& request, QJsonObject& response);

private:
    struct Shared;
    // Guarded by connectionsMutex_, apart from the thread.
    struct ConnectionThread : ConnectionState {
        std::thread thread;
        bool finished = false;
        int socket = -1;
    };
    void AcceptLoop(std::shared_ptr<Shared> shared);
    void HandleConnection(int socket, ConnectionThread* self, std::shared_ptr<Shared> shared,
                          std::chrono::steady_clock::time_point deadline);
    void Serve(TlsConnection& connection, ConnectionThread& self,
               std::chrono::steady_clock::time_point deadline);
    // Marks the connection as waiting for its next request, or no longer (then reading the request that
    // ended the wait); true when it was told to give way.
    bool MarkIdle(ConnectionThread& self, bool idle);
    // Marks the connection as reading a request, or done reading it; true when it was told to give way.
    bool MarkReading(ConnectionThread& self, bool reading);
    // Marks the connection as ending; before its socket closes.
    void MarkLeaving(ConnectionThread& self);
    // At the limit: the connection that gives way to a new caller (ChooseToGiveWay), or null. Under
    // connectionsMutex_.
    ConnectionThread* LongestIdle();
    // Joins the connection threads that have ended (all of them when `all`, after they were told to stop).
    void JoinConnections(bool all);

    ThreadPool pool_;
    std::shared_ptr<Shared> shared_;
    std::atomic<bool> running_{false};
    std::future<void> acceptLoop_;
    SignerSettings settings_;
    ISignerPrompts& prompts_;
    std::uint16_t port_;
    int stopSignal_ = -1;  // eventfd, readable once Stop began: wakes the accept loop and every connection
    // eventfd a connection thread signals when it ends, at the limit when it starts to wait idle or to read a
    // request, and when it has read whole a request it was told to give way during
    int connectionEnded_ = -1;

    std::mutex connectionsMutex_;
    std::list<ConnectionThread> connections_;
};

}  // namespace Orv::Middleware::Signer
