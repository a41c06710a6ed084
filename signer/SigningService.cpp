// The signing service: TLS and HTTP through gSOAP's runtime, JSON through Qt.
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
#include <thread>

#include "signer/CertificateStore.h"
#include "signer/ErrorMap.h"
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

constexpr int kTimeoutSeconds = 5;
constexpr int kBacklog = 100;
constexpr const char* kContentType = "application/json; charset=utf-8";

QString Translate(const char* text) { return QCoreApplication::translate("SigningService", text); }

[[noreturn]] void ThrowStartFailure(const char* text, std::uint16_t port) {
    throw Terminal::TerminalException(Terminal::TerminalError::InvalidConfiguration,
                                      Translate(text).arg(port, 0, 10).toStdString());
}

// The transport's own header writer, which AddCorsHeaders forwards to.
int (*g_transportPostHeader)(struct soap*, const char*, const char*) = nullptr;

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
        ::close(fd);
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

// The origin of the request the connection is serving, for the header hook.
thread_local std::string t_allowedOrigin;
thread_local bool t_originAllowed = false;

}  // namespace

// What the listening side and every connection share: the transport context with its TLS settings and the
// signing engine. It is released when the service has stopped and the last connection has ended.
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

// Writes the CORS headers once, at the end of every answer's header block; the transport adds none.
static int AddCorsHeaders(struct soap* soap, const char* key, const char* value) {
    if (key == nullptr && value == nullptr) {
        int error = SOAP_OK;
        if (t_originAllowed)
            error = g_transportPostHeader(soap, "Access-Control-Allow-Origin", t_allowedOrigin.c_str());
        if (error == SOAP_OK)
            error = g_transportPostHeader(soap, "Access-Control-Allow-Methods",
                                          "GET, POST, PUT, DELETE, CONNECT");
        if (error == SOAP_OK)
            error =
                g_transportPostHeader(soap, "Access-Control-Allow-Headers", "X-Requested-With, Content-Type");
        if (error == SOAP_OK) error = g_transportPostHeader(soap, "Access-Control-Allow-Credentials", "true");
        if (error != SOAP_OK) return error;
    }
    return g_transportPostHeader(soap, key, value);
}

// Keeps the transport from writing CORS headers of its own, and notes the request's origin for the hook.
static int ParseHeader(struct soap* soap, const char* key, const char* value);
static int (*g_transportParseHeader)(struct soap*, const char*, const char*) = nullptr;
static const std::vector<std::string>* g_allowedOrigins = nullptr;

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

    shared->listener = soap_new1(SOAP_C_UTFSTRING | SOAP_IO_KEEPALIVE);
    struct soap* soap = shared->listener;
    if (soap == nullptr)
        ThrowStartFailure(
            "Unable to start signing service on port %1.\nUnable to create service context. Please "
            "contact your system administrator.",
            port_);
    soap->recv_timeout = kTimeoutSeconds;
    soap->send_timeout = kTimeoutSeconds;
    soap->accept_timeout = kTimeoutSeconds;
    soap->bind_flags = SO_REUSEADDR;
    // No CORS answer of the transport's own: AddCorsHeaders writes them.
    soap->cors_allow = nullptr;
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

    g_transportPostHeader = soap->fposthdr;
    g_transportParseHeader = soap->fparsehdr;
    soap->fposthdr = AddCorsHeaders;
    soap->fparsehdr = ParseHeader;
    g_allowedOrigins = &settings_.allowedOrigins;

    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        ThrowStartFailure(
            "Unable to start signing service on port %1.\nUnable to create service context. Please "
            "contact your system administrator.",
            port_);
    stopSignal_ = wake;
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
    const std::uint64_t one = 1;
    if (::write(static_cast<int>(stopSignal_), &one, sizeof(one)) < 0) {
        // The accept loop still sees `running_` within its time-out.
    }
    connectionsChanged_.notify_all();
    if (acceptLoop_.valid()) acceptLoop_.wait();
    ::close(static_cast<int>(stopSignal_));
    stopSignal_ = -1;
    // Connections still serving keep the context and the engine until they end.
    shared_.reset();
    Log().Write(LogLevel::Informational, "Signing web service stopped.");
}

void SigningService::AcceptLoop(std::shared_ptr<Shared> shared) {
    while (running_) {
        {
            std::unique_lock<std::mutex> lock(connectionsMutex_);
            if (!connectionsChanged_.wait_for(lock, std::chrono::seconds(kTimeoutSeconds), [this]() {
                    return !running_ || connections_ < kMaxConnections;
                }))
                continue;
            if (!running_) break;
        }
        pollfd waits[3] = {{static_cast<int>(stopSignal_), POLLIN, 0},
                           {shared->sockets[0], POLLIN, 0},
                           {shared->sockets[1], POLLIN, 0}};
        const int ready = ::poll(waits, 3, kTimeoutSeconds * 1000);
        if (ready <= 0 || !running_) continue;
        for (int i = 1; i < 3 && running_; ++i) {
            if ((waits[i].revents & POLLIN) == 0) continue;
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof(peer);
            const int fd =
                ::accept4(waits[i].fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
            if (fd < 0) {
                // A failed accept (for example out of descriptors) must not end the service.
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                    Log().Write(LogLevel::Error,
                                std::string("Accepting a connection failed: ") + std::strerror(errno));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            Log().Write(LogLevel::Informational,
                        "Socket: " + std::to_string(fd) + ", connection from IP: " + PeerAddress(peer));
            struct soap* connection = soap_copy(shared->listener);
            if (connection == nullptr) {
                ::close(fd);
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            connection->socket = fd;
            connection->keep_alive = -1;
            {
                std::lock_guard<std::mutex> lock(connectionsMutex_);
                ++connections_;
            }
            std::thread([this, connection, shared]() { HandleConnection(connection, shared); }).detach();
        }
    }
}

void SigningService::HandleConnection(struct soap* connection, std::shared_ptr<Shared> shared) {
    if (soap_ssl_accept(connection) != SOAP_OK) {
        Log().Write(LogLevel::Warning, Cas::GetSoapErrorText(connection));
    } else {
        Serve(connection, *shared);
    }
    soap_destroy(connection);
    soap_end(connection);
    soap_free(connection);
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        --connections_;
    }
    connectionsChanged_.notify_all();
}

void SigningService::Serve(struct soap* soap, const Shared&) {
    int remaining = soap->max_keep_alive;
    do {
        if (soap->max_keep_alive > 0 && --remaining <= 0) soap->keep_alive = 0;
        t_allowedOrigin.clear();
        t_originAllowed = false;

        if (soap_begin_recv(soap) != SOAP_OK) {
            // The client closed the connection, or a wait ran out: nothing to answer.
            if (soap->error == SOAP_EOF) break;
            // The transport answers on its own: an HTTP error, or the empty 200 of OPTIONS and HEAD.
            Log().Write(LogLevel::Debug, Cas::GetSoapErrorText(soap));
            if (soap->error != SOAP_STOP) {
                soap_send_fault(soap);
                soap->keep_alive = 0;
            }
            soap_destroy(soap);
            soap_end(soap);
            continue;
        }
        std::size_t length = 0;
        const char* body = soap_http_get_body(soap, &length);
        soap_end_recv(soap);

        QJsonObject response;
        int result = 0;
        try {
            if (!t_originAllowed) {
                // Only pages of the allowed origins may ask for a signature.
                result = kOriginRefused;
            } else if (std::strcmp(soap->path, "/signHash") != 0) {
                result = -33;
            } else {
                const QJsonDocument document = QJsonDocument::fromJson(
                    QByteArray(body != nullptr ? body : "", static_cast<int>(length)));
                result = SignHash(document.isObject() ? document.object() : QJsonObject(), response);
            }
        } catch (const std::exception& e) {
            Log().Write(LogLevel::Error, std::string("Unhandled exception. ") + e.what());
            result = -29;
        }

        int status = 200;
        if (result != 0) {
            const HttpError error = MapErrorToHttp(result);
            response =
                QJsonObject{{"error", QJsonObject{{"code", error.row},
                                                  {"message", QString::fromStdString(error.message)}}}};
            status = error.httpStatus;
        }
        const QByteArray answer = QJsonDocument(response).toJson(QJsonDocument::Compact);
        soap->cors_origin = nullptr;
        soap->http_content = kContentType;
        soap_clr_omode(soap, SOAP_IO);
        soap_set_omode(soap, SOAP_IO_STORE);
        if (soap_response(soap, status == 200 ? SOAP_FILE : SOAP_FILE + status) != SOAP_OK ||
            soap_send_raw(soap, answer.constData(), static_cast<std::size_t>(answer.size())) != SOAP_OK ||
            soap_end_send(soap) != SOAP_OK)
            Log().Write(LogLevel::Error, Cas::GetSoapErrorText(soap));
        soap_destroy(soap);
        soap_end(soap);
    } while (soap->keep_alive != 0 && running_);
}

static int ParseHeader(struct soap* soap, const char* key, const char* value) {
    const int result = g_transportParseHeader(soap, key, value);
    soap->cors_origin = nullptr;
    soap->cors_method = nullptr;
    soap->cors_header = nullptr;
    if (key != nullptr && value != nullptr && ::strcasecmp(key, "Origin") == 0) {
        const auto& allowed = *g_allowedOrigins;
        t_originAllowed = std::find(allowed.begin(), allowed.end(), value) != allowed.end();
        t_allowedOrigin = t_originAllowed ? value : "";
    }
    return result;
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
