// The signing service: the TLS settings through gSOAP's runtime, HTTP through HttpExchange, JSON through Qt.
#include "signer/SigningService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdsoap2.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "signer/CertificateStore.h"
#include "signer/ErrorMap.h"
#include "signer/HttpExchange.h"
#include "signer/SigningEngine.h"
#include "terminal/Encoding.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "webservice/SecureChannelWS.h"

namespace Orv::Middleware::Signer {

namespace {

using Terminal::LogLevel;

Terminal::Logger& Log() {
    static Terminal::Logger* log = Terminal::LogManager::Instance().GetLogger("SigningService");
    return *log;
}

constexpr int kBacklog = 100;

QString Translate(const char* text) { return QCoreApplication::translate("SigningService", text); }

[[noreturn]] void ThrowStartFailure(const char* text, std::uint16_t port) {
    throw Terminal::TerminalException(Terminal::TerminalError::InvalidConfiguration,
                                      Translate(text).arg(port, 0, 10).toStdString());
}

std::string Hex(const Terminal::ByteVector& bytes) {
    return Terminal::BytesToString(bytes, Terminal::Encoding::Hex);
}

// Opens a listening TCP socket on one loopback address; -1 when it cannot be bound.
int Listen(int family, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (bound != 0 || ::listen(fd, kBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string PeerAddress(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof(text));
    } else {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof(text));
    }
    return text;
}

void Signal(int eventFd) {
    const std::uint64_t one = 1;
    if (::write(eventFd, &one, sizeof(one)) < 0) {
        // The counter is already at its maximum: the reader wakes anyway.
    }
}

Deadline After(int seconds) { return std::chrono::steady_clock::now() + std::chrono::seconds(seconds); }

// The JSON error object of a Terminal code, with its row's HTTP status unless `status` is given.
Answer ErrorAnswer(int code, int status = 0) {
    const HttpError error = MapErrorToHttp(code);
    const QJsonObject object{
        {"error", QJsonObject{{"code", error.row}, {"message", QString::fromStdString(error.message)}}}};
    Answer answer;
    answer.status = status != 0 ? status : error.httpStatus;
    answer.body = QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
    return answer;
}

// A request that is not one the service can take as sent (not well-formed, too large, too slow, without a
// length): the error object "Invalid request was sent to the service." with the HTTP status that says why.
// The connection ends after it.
Answer Refusal(int status) {
    Answer answer = ErrorAnswer(kOriginRefused, status);
    answer.close = true;
    return answer;
}

bool HasToken(const std::vector<std::string_view>& values, std::string_view token) {
    for (std::string_view value : values) {
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            std::string_view item = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
            if (item.size() == token.size() && ::strncasecmp(item.data(), token.data(), token.size()) == 0)
                return true;
        }
    }
    return false;
}

// The Content-Length of a request: none when absent, -1 when it is not one decimal number (a sign, several
// fields, or more digits than any body could have).
std::optional<std::int64_t> ContentLength(const RequestHead& head) {
    const auto values = head.Values("Content-Length");
    if (values.empty()) return std::nullopt;
    const std::string_view text = values.front();
    if (values.size() > 1 || text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    std::int64_t length = 0;
    for (char c : text) length = length * 10 + (c - '0');
    return length;
}

}  // namespace

// What the listening side and every connection share: the transport context with its TLS settings and the
// signing engine. Released by Stop once every connection thread has been joined.
struct SigningService::Shared {
    struct soap* listener = nullptr;
    std::shared_ptr<SigningEngine> engine;
    int sockets[2] = {-1, -1};

    ~Shared() {
        for (int fd : sockets)
            if (fd >= 0) ::close(fd);
        if (listener != nullptr) {
            soap_destroy(listener);
            soap_end(listener);
            soap_free(listener);
        }
        if (engine) {
            engine.reset();
            Log().Write(LogLevel::Informational, "Signing engine cleaned up.");
        }
    }
};

SigningService::SigningService(SignerSettings settings, ISignerPrompts& prompts, std::uint16_t port)
    : pool_(kPoolSize), settings_(std::move(settings)), prompts_(prompts), port_(port) {}

SigningService::~SigningService() {
    if (running_) Stop();
    OPENSSL_cleanse(settings_.keyPassword.data(), settings_.keyPassword.size());
}

void SigningService::Start() {
    if (running_) {
        Log().Write(LogLevel::Error, "Service already started.");
        return;
    }
    auto shared = std::make_shared<Shared>();

    shared->engine = SigningEngine::Load(settings_.pkcs11Module);
    if (!shared->engine) {
        throw Terminal::TerminalException(Terminal::TerminalError::InvalidConfiguration,
                                          Translate("Unable to initialize signing engine.").toStdString());
    }
    Log().Write(LogLevel::Informational, "Signing engine initialized.");

    // The transport context holds the TLS settings; the connections' HTTP is HttpExchange's.
    shared->listener = soap_new1(SOAP_C_UTFSTRING);
    struct soap* soap = shared->listener;
    if (soap == nullptr)
        ThrowStartFailure(
            "Unable to start signing service on port %1.\nUnable to create service context. Please "
            "contact your system administrator.",
            port_);
    soap_ssl_init();
    const int tls = soap_ssl_server_context(
        soap, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2, settings_.certificateChainFile.c_str(),
        settings_.keyPassword.empty() ? nullptr : settings_.keyPassword.c_str(), nullptr, nullptr, nullptr,
        nullptr, "eID Signer");
    // The key is loaded; the password is not needed any more.
    soap->password = nullptr;
    OPENSSL_cleanse(settings_.keyPassword.data(), settings_.keyPassword.size());
    settings_.keyPassword.clear();
    if (tls != SOAP_OK || soap->ctx == nullptr) {
        Log().Write(LogLevel::Error, "Unable to create service context. " + Cas::GetSoapErrorText(soap));
        ThrowStartFailure(
            "Unable to start signing service on port %1.\nUnable to create service context. Please "
            "contact your system administrator.",
            port_);
    }
    SSL_CTX_set_options(soap->ctx, SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                       SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TICKET);
    SSL_CTX_set_min_proto_version(soap->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(soap->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(soap->ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_verify_depth(soap->ctx, 9);
    // The context's password callback points into the transport context; nothing is decrypted any more.
    SSL_CTX_set_default_passwd_cb(soap->ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(soap->ctx, nullptr);

    // Loopback only: IPv4 and, where the machine has it, IPv6.
    shared->sockets[0] = Listen(AF_INET, port_);
    if (shared->sockets[0] < 0)
        ThrowStartFailure(
            "Unable to start signing service on port %1.\nPlease allow access to the port and ensure "
            "port is not used by another process.",
            port_);
    shared->sockets[1] = Listen(AF_INET6, port_);
    if (shared->sockets[1] < 0 && errno == EADDRINUSE)
        ThrowStartFailure(
            "Unable to start signing service on port %1.\nPlease allow access to the port and ensure "
            "port is not used by another process.",
            port_);
    Log().Write(LogLevel::Informational, "Signing web service initialized. Port: " + std::to_string(port_) +
                                             ", Socket: " + std::to_string(shared->sockets[0]));

    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0 || ended < 0) {
        if (stop >= 0) ::close(stop);
        if (ended >= 0) ::close(ended);
        ThrowStartFailure(
            "Unable to start signing service on port %1.\nUnable to create service context. Please "
            "contact your system administrator.",
            port_);
    }
    stopSignal_ = stop;
    connectionEnded_ = ended;
    shared_ = shared;
    running_ = true;
    acceptLoop_ = pool_.enqueue([this, shared]() { AcceptLoop(shared); });
    Log().Write(LogLevel::Informational, "Service started.");
}

void SigningService::Stop() {
    if (!running_) {
        Log().Write(LogLevel::Error, "Service already stopped.");
        return;
    }
    running_ = false;
    // Wakes the accept loop and every connection waiting on its socket; a connection inside the handler
    // answers first.
    Signal(stopSignal_);
    if (acceptLoop_.valid()) acceptLoop_.wait();
    JoinConnections(true);
    ::close(stopSignal_);
    ::close(connectionEnded_);
    stopSignal_ = connectionEnded_ = -1;
    shared_.reset();
    Log().Write(LogLevel::Informational, "Signing web service stopped.");
}

void SigningService::JoinConnections(bool all) {
    std::list<ConnectionThread> ended;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            const auto next = std::next(it);
            if (all || it->finished) ended.splice(ended.end(), connections_, it);
            it = next;
        }
    }
    for (ConnectionThread& connection : ended) connection.thread.join();
}

SigningService::ConnectionThread* SigningService::LongestIdle() { return ChooseToGiveWay(connections_); }

bool SigningService::MarkIdle(ConnectionThread& self, bool idle) {
    bool full = false;
    bool gaveWay = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        if (idle) {
            self.idleSince = std::chrono::steady_clock::now();
        } else {
            self.idleSince.reset();
            // What ended the wait is the first byte of the next request.
            self.readingSince = std::chrono::steady_clock::now();
        }
        full = connections_.size() >= kMaxConnections;
        gaveWay = self.gaveWay;
    }
    // At the limit, a caller may be waiting for this one to become idle.
    if (idle && full) Signal(connectionEnded_);
    return gaveWay;
}

bool SigningService::MarkReading(ConnectionThread& self, bool reading) {
    bool full = false;
    bool gaveWay = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        if (reading) {
            self.readingSince = std::chrono::steady_clock::now();
        } else {
            self.readingSince.reset();
        }
        full = connections_.size() >= kMaxConnections;
        gaveWay = self.gaveWay;
    }
    // At the limit, a caller may be waiting for a connection it can take the place of; one told to give way
    // that has read a request whole no longer makes room, so another is chosen for its caller.
    if ((reading && full) || (!reading && gaveWay)) Signal(connectionEnded_);
    return gaveWay;
}

void SigningService::MarkLeaving(ConnectionThread& self) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    self.Leave();
}

void SigningService::AcceptLoop(std::shared_ptr<Shared> shared) {
    while (running_) {
        bool listen = true;
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            // At the limit a new caller takes the place of the connection that has waited longest for its
            // next request, else of the one that has read its request longest; while none can give way (or
            // one is still giving way) further callers wait in the listen queue until a connection ends,
            // becomes idle or starts reading a request.
            if (connections_.size() >= kMaxConnections) listen = LongestIdle() != nullptr;
        }
        pollfd waits[4] = {{stopSignal_, POLLIN, 0},
                           {connectionEnded_, POLLIN, 0},
                           {listen ? shared->sockets[0] : -1, POLLIN, 0},
                           {listen ? shared->sockets[1] : -1, POLLIN, 0}};
        if (::poll(waits, 4, -1) < 0) continue;
        if (waits[0].revents != 0 || !running_) break;
        if (waits[1].revents != 0) {
            std::uint64_t count = 0;
            if (::read(connectionEnded_, &count, sizeof(count)) < 0) {
                // Already read by an earlier wake.
            }
            JoinConnections(false);
        }
        for (int i = 2; i < 4; ++i) {
            if ((waits[i].revents & POLLIN) == 0) continue;
            {
                std::lock_guard<std::mutex> lock(connectionsMutex_);
                if (connections_.size() >= kMaxConnections) {
                    // Ending its read side wakes the connection, which answers what it has read whole and
                    // then closes; the caller is accepted once it has ended.
                    if (ConnectionThread* yielding = LongestIdle()) {
                        yielding->gaveWay = true;
                        ::shutdown(yielding->socket, SHUT_RD);
                    }
                    break;
                }
            }
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof(peer);
            const int fd = ::accept4(waits[i].fd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // A failed accept (for example out of descriptors) must not end the service.
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                    Log().Write(LogLevel::Error,
                                std::string("Accepting a connection failed: ") + std::strerror(errno));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            // The first request's time runs from here, TLS handshake included.
            const Deadline deadline = After(kRequestSeconds);
            Log().Write(LogLevel::Informational,
                        "Socket: " + std::to_string(fd) + ", connection from IP: " + PeerAddress(peer));
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            ConnectionThread& connection = connections_.emplace_back();
            connection.socket = fd;
            connection.readingSince = std::chrono::steady_clock::now();
            try {
                connection.thread = std::thread([this, fd, self = &connection, shared, deadline]() {
                    HandleConnection(fd, self, shared, deadline);
                });
            } catch (const std::system_error& e) {
                Log().Write(LogLevel::Error, std::string("Starting a connection thread failed: ") + e.what());
                connections_.pop_back();
                ::close(fd);
            }
        }
    }
}

void SigningService::HandleConnection(int socket, ConnectionThread* self, std::shared_ptr<Shared> shared,
                                      Deadline deadline) {
    // Ends before the connection it is declared after: the connection is marked as leaving, whichever way
    // it ends, before its socket closes.
    struct Leaving {
        SigningService& service;
        ConnectionThread& self;
        ~Leaving() { service.MarkLeaving(self); }
    };
    {
        TlsConnection connection(shared->listener->ctx, socket, stopSignal_);
        const Leaving leaving{*this, *self};
        std::string error;
        if (connection.Handshake(deadline, error) != IoResult::Ok) {
            bool gaveWay = false;
            {
                std::lock_guard<std::mutex> lock(connectionsMutex_);
                gaveWay = self->gaveWay;
            }
            // A connection that gave way to a new caller did not fail.
            if (!error.empty() && !gaveWay) Log().Write(LogLevel::Warning, "TLS handshake failed: " + error);
        } else {
            try {
                Serve(connection, *self, deadline);
            } catch (const std::exception& e) {
                Log().Write(LogLevel::Error, std::string("Unhandled exception. ") + e.what());
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        self->finished = true;
    }
    Signal(connectionEnded_);
}

void SigningService::Serve(TlsConnection& connection, ConnectionThread& self, Deadline deadline) {
    std::string input;  // what has arrived and is not yet taken: a head, a body, a pipelined next request
    for (bool first = true;; first = false) {
        // Told to give way to a new caller: what has been read already is still answered, as the last
        // answer of this connection; nothing more is read (its read side has ended).
        bool givingWay = false;
        if (!first) {
            // A kept-alive connection waits for its next request; its deadline runs from the first byte.
            // While it waits, and while it reads a request, a new caller at the connection limit may take
            // its place.
            if (input.empty()) {
                MarkIdle(self, true);
                const IoResult waited = connection.Receive(input, kMaxHeadBytes, After(kIdleSeconds));
                givingWay = MarkIdle(self, false);
                if (givingWay && input.empty()) {
                    MarkLeaving(self);
                    connection.Close();
                    return;
                }
                if (waited != IoResult::Ok) return;
            } else {
                givingWay = MarkReading(self, true);
            }
            deadline = After(kRequestSeconds);
        }
        Answer answer;
        const auto send = [this, &connection, &self, &answer]() {
            if (connection.Send(FormatAnswer(answer), After(kRequestSeconds)) != IoResult::Ok) return false;
            if (!answer.close) return true;
            // While it waits for the caller to close, the connection makes room for the next.
            MarkLeaving(self);
            connection.Close();
            return false;
        };

        // The head: request line and header fields, up to the empty line.
        std::size_t headEnd = std::string::npos;
        while ((headEnd = input.find("\r\n\r\n")) == std::string::npos && input.size() < kMaxHeadBytes) {
            const IoResult received = connection.Receive(input, kMaxHeadBytes - input.size(), deadline);
            if (received == IoResult::TimedOut && !input.empty()) {
                answer = Refusal(408);
                send();
            }
            if (received != IoResult::Ok) return;
        }
        if (headEnd == std::string::npos || headEnd + 4 > kMaxHeadBytes) {
            answer = Refusal(431);
            send();
            return;
        }
        const std::optional<RequestHead> head = ParseRequestHead(std::string_view(input).substr(0, headEnd));
        input.erase(0, headEnd + 4);
        if (!head) {
            answer = Refusal(400);
            send();
            return;
        }

        // One Origin field naming an allowed origin; two Origin fields are refused like an unknown one.
        const auto origins = head->Values("Origin");
        const auto& allowed = settings_.allowedOrigins;
        const bool originAllowed = origins.size() == 1 && std::find(allowed.begin(), allowed.end(),
                                                                    origins.front()) != allowed.end();
        const std::string origin = originAllowed ? std::string(origins.front()) : std::string();
        const auto connectionTokens = head->Values("Connection");
        const bool keepAlive =
            head->http11 ? !HasToken(connectionTokens, "close") : HasToken(connectionTokens, "keep-alive");

        // The body's extent from the header fields alone; a body that cannot be framed ends the connection.
        std::optional<Answer> refused;
        const std::optional<std::int64_t> length = ContentLength(*head);
        const bool isPost = head->method == "POST";
        if (!head->Values("Transfer-Encoding").empty()) {
            refused = Refusal(411);
        } else if (length && *length < 0) {
            refused = Refusal(400);
        } else if (isPost && !originAllowed) {
            // Only pages of the allowed origins may ask for a signature: refused before the body is read.
            refused = ErrorAnswer(kOriginRefused);
            refused->close = true;
        } else if (isPost && !length) {
            refused = Refusal(411);
        } else if (length && static_cast<std::uint64_t>(*length) > kMaxBodyBytes) {
            refused = Refusal(413);
        }
        if (refused) {
            answer = *refused;
            answer.allowedOrigin = origin;
            send();
            return;
        }

        // The body: exactly the declared length, within the request's deadline.
        const std::size_t bodyLength = static_cast<std::size_t>(length.value_or(0));
        if (input.size() < bodyLength && HasToken(head->Values("Expect"), "100-continue") &&
            connection.Send("HTTP/1.1 100 Continue\r\n\r\n", deadline) != IoResult::Ok)
            return;
        while (input.size() < bodyLength) {
            const IoResult received = connection.Receive(input, bodyLength - input.size(), deadline);
            if (received == IoResult::TimedOut || received == IoResult::Closed) {
                // A body shorter than its Content-Length is refused, never handled cut short.
                answer = Refusal(received == IoResult::TimedOut ? 408 : 400);
                answer.allowedOrigin = origin;
                send();
            }
            if (received != IoResult::Ok) return;
        }
        const std::string body = input.substr(0, bodyLength);
        input.erase(0, bodyLength);
        // The request is complete: from here on this connection keeps its place until it is answered.
        givingWay = MarkReading(self, false) || givingWay;

        if (head->method == "OPTIONS" || head->method == "HEAD") {
            // The preflight and HEAD: an empty 200 with the CORS headers.
            answer.json = false;
            answer.withoutBody = head->method == "HEAD";
        } else if (!isPost) {
            answer = ErrorAnswer(kOriginRefused, 405);
            answer.allowHeader = true;
        } else {
            int result = 0;
            QJsonObject response;
            try {
                if (head->target != "/signHash") {
                    result = -33;
                } else {
                    const QJsonDocument document =
                        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<int>(body.size())));
                    result = SignHash(document.isObject() ? document.object() : QJsonObject(), response);
                }
            } catch (const std::exception& e) {
                Log().Write(LogLevel::Error, std::string("Unhandled exception. ") + e.what());
                result = -29;
            }
            if (result != 0) {
                answer = ErrorAnswer(result);
            } else {
                answer.body = QJsonDocument(response).toJson(QJsonDocument::Compact).toStdString();
            }
        }
        answer.allowedOrigin = origin;
        answer.close = !keepAlive || givingWay;
        if (!send()) return;
    }
}

int SigningService::SignHash(const QJsonObject& request, QJsonObject& response) {
    try {
        if (!request.contains("hash")) return -31;
        bool xmlMode = false;
        std::string verificationCode;
        std::string scope;
        if (request.contains("mimetype")) {
            const QString mimetype = request.value("mimetype").toString();
            if (mimetype == "xml") {
                if (!request.contains("verificationCode")) return -31;
                verificationCode = request.value("verificationCode").toString().toStdString();
                if (verificationCode.empty()) return -30;
                xmlMode = true;
                const QString scopeText = request.value("scope").toString();
                if (!scopeText.isEmpty()) scope = scopeText.toStdString();
            } else if (mimetype != "pdf") {
                // Nothing is shown to the user for a kind of document that cannot be signed.
                return -29;
            }
        }
        Terminal::ByteVector digest;
        try {
            digest = Terminal::StringToBytes(request.value("hash").toString().toStdString(),
                                             Terminal::Encoding::Hex);
        } catch (const Terminal::TerminalException&) {
            digest.clear();
        }
        if (digest.size() != 32 && digest.size() != 48 && digest.size() != 64) return -30;

        const std::shared_ptr<Shared> shared = shared_;
        CertificateStore store(shared ? shared->engine : nullptr, settings_.acceptedIssuers, prompts_);
        ChosenCertificate chosen;
        if (const int selected = store.SelectCertificate(
                Translate("Select signing certificate").toStdString(),
                Translate("Selected certificates will be used to sign file.").toStdString(), chosen);
            selected != 0)
            return selected;
        if (const int verified = store.VerifyCertificate(chosen); verified != 0) return verified;

        Terminal::ByteVector signature;
        Terminal::ByteVector certificate;
        if (!xmlMode) {
            if (const int signedResult = store.SignHash(chosen, digest, signature, certificate);
                signedResult != 0)
                return signedResult;
            response.insert("signedHash", QString::fromStdString(Hex(signature)));
            response.insert("signerCertificate", QString::fromStdString(Hex(certificate)));
            return 0;
        }
        Terminal::ByteVector signingTime;
        if (const int signedResult =
                store.SignXml(chosen, verificationCode, scope, digest, signature, certificate, signingTime);
            signedResult != 0)
            return signedResult;
        response.insert("signedHash", QString::fromStdString(Hex(signature)));
        response.insert("signerCertificate", QString::fromStdString(Hex(certificate)));
        response.insert("timeStamp", QString::fromStdString(Hex(signingTime)));
        return 0;
    } catch (const std::exception&) {
        return -29;
    }
}

}  // namespace Orv::Middleware::Signer
