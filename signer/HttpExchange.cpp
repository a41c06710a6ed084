// HTTP/1.1 over TLS for the signing service: deadline-bound socket waits and a strict request-head parser.
#include "signer/HttpExchange.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace Orv::Middleware::Signer {

namespace {

// A socket BIO whose writes use MSG_NOSIGNAL: OpenSSL's own socket BIO writes with write(), which raises
// SIGPIPE in the whole process when the peer has gone.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// A full send buffer or an interrupted call sets the retry flag, from which SSL_get_error reports
// WANT_WRITE and Wait polls. Without the flag the same result would count as a broken connection.
int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(SocketOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

// The end of the peer's stream comes back as 0 with no retry flag, so Wait reports Closed instead
// of polling again.
int BioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t received = ::recv(SocketOf(bio), data, static_cast<std::size_t>(length), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(received);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as a failure, so flush must answer 1
// although nothing is buffered here.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO not marked as initialised. The socket itself is
// stored later, by the TlsConnection constructor.
int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* NoSignalSocketMethod() {
    // Built once, on first use, and shared by all connections; the language makes this
    // initialisation thread-safe. No destroy callback is set, so freeing a BIO leaves its socket
    // open for ~TlsConnection to close.
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
        BIO_meth_set_write(made, BioWrite);
        BIO_meth_set_read(made, BioRead);
        BIO_meth_set_ctrl(made, BioControl);
        BIO_meth_set_create(made, BioCreate);
        return made;
    }();
    return method;
}

// A deadline already past gives 0, which makes poll look once and return; a negative number would
// make it wait without end. The upper bound of one hour keeps the value within an int.
int RemainingMilliseconds(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60 * 60 * 1000));
}

// Close stops draining at whichever limit it meets first. The byte limit is tested before each
// read, so the last read may go past it by less than one chunk.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

// Strips only spaces and tabs, so a stray CR or LF stays in the value for ParseRequestHead to
// refuse. The result is a view into the caller's text.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// A status without a case is written with the text of 500, so a new status needs its own case
// here.
const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Internal Server Error";
    }
}

}  // namespace

TlsConnection::TlsConnection(SSL_CTX* context, int socket, int stopSignal)
    : socket_(socket), stopSignal_(stopSignal) {
    ssl_ = SSL_new(context);
    BIO* bio = BIO_new(NoSignalSocketMethod());
    if (ssl_ == nullptr || bio == nullptr) {
        BIO_free(bio);
        return;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_)));
    // One BIO serves both directions, and the SSL object takes it over: SSL_free releases it.
    SSL_set_bio(ssl_, bio, bio);
    // With partial writes SSL_write may return after sending part of the data, and Send takes that
    // part off the front.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_);
}

TlsConnection::~TlsConnection() {
    // Freed before the socket closes, since its BIO still carries the descriptor. Null is
    // accepted, so a failed construction still closes the socket.
    SSL_free(ssl_);
    ::close(socket_);
}

// Turns an unfinished SSL call into a wait for what it needs. Call it directly after that call,
// with its result, because SSL_get_error also reads the thread's error queue; that is why callers
// clear the queue first. Ok means "try the same call again", not that data has arrived.
IoResult TlsConnection::Wait(int sslResult, Deadline deadline) {
    short events = 0;
    switch (SSL_get_error(ssl_, sslResult)) {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            break;
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            break;
        default:
            ERR_clear_error();
            return IoResult::Closed;
    }
    // The remaining time is worked out anew on each pass, so interrupting signals do not extend
    // the deadline.
    for (;;) {
        pollfd waits[2] = {{socket_, events, 0}, {stopSignal_, POLLIN, 0}};
        const int ready = ::poll(waits, 2, RemainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return IoResult::Closed;
        // Tested before the timeout and the socket, so a stopping service wins even when data is
        // ready.
        if (waits[1].revents != 0) return IoResult::Stopped;
        if (ready == 0) return IoResult::TimedOut;
        return IoResult::Ok;
    }
}

IoResult TlsConnection::Handshake(Deadline deadline, std::string& error) {
    if (ssl_ == nullptr) return IoResult::Closed;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) return IoResult::Ok;
        const int kind = SSL_get_error(ssl_, result);
        if (kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL) {
            char text[256] = "the peer closed the connection";
            // Peeks and leaves the error queued, because Wait asks SSL_get_error about the same
            // result again. An empty queue keeps the default text.
            if (const unsigned long code = ERR_peek_error(); code != 0)
                ERR_error_string_n(code, text, sizeof(text));
            error = text;
        }
        if (const IoResult waited = Wait(result, deadline); waited != IoResult::Ok) return waited;
    }
}

// Returns after the first successful read, so a caller needing more calls again. A limit of 100
// reads at most 100 bytes and a large one at most 16384; a limit of 0 returns Ok with nothing
// appended.
IoResult TlsConnection::Receive(std::string& input, std::size_t limit, Deadline deadline) {
    char chunk[16 * 1024];
    const int wanted = static_cast<int>(std::min(limit, sizeof(chunk)));
    if (wanted <= 0) return IoResult::Ok;
    for (;;) {
        ERR_clear_error();
        // Reads before waiting: OpenSSL may already hold decrypted bytes, which poll on the socket
        // would not show.
        const int result = SSL_read(ssl_, chunk, wanted);
        if (result > 0) {
            input.append(chunk, static_cast<std::size_t>(result));
            return IoResult::Ok;
        }
        if (const IoResult waited = Wait(result, deadline); waited != IoResult::Ok) return waited;
    }
}

// One deadline covers the whole of `data`, and on any result but Ok a part may already have been
// sent. After a wait the loop repeats the write with the same bytes, as OpenSSL requires.
IoResult TlsConnection::Send(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        ERR_clear_error();
        const int result =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (result > 0) {
            data.remove_prefix(static_cast<std::size_t>(result));
            continue;
        }
        if (const IoResult waited = Wait(result, deadline); waited != IoResult::Ok) return waited;
    }
    return IoResult::Ok;
}

void TlsConnection::Close() {
    ERR_clear_error();
    // OpenSSL rejects a shutdown during an unfinished handshake. The single call sends the close
    // notice without waiting for the peer's.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
    ::shutdown(socket_, SHUT_WR);
    // Fixed once for the whole drain, so a peer that keeps sending small pieces cannot prolong it.
    const Deadline until = std::chrono::steady_clock::now() + kLingerTime;
    std::size_t drained = 0;
    char chunk[4096];
    while (drained < kLingerBytes) {
        pollfd waits[2] = {{socket_, POLLIN, 0}, {stopSignal_, POLLIN, 0}};
        if (::poll(waits, 2, RemainingMilliseconds(until)) <= 0 || waits[1].revents != 0) break;
        // Reads the raw socket, past OpenSSL: the bytes are only counted and dropped.
        const ssize_t received = ::recv(socket_, chunk, sizeof(chunk), 0);
        if (received <= 0) break;
        drained += static_cast<std::size_t>(received);
    }
}

// The views point into `fields` and hold as long as the head is neither changed nor destroyed. A
// repeated field yields one entry per occurrence, so the caller can notice duplicates.
std::vector<std::string_view> RequestHead::Values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [field, value] : fields)
        if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0)
            values.emplace_back(value);
    return values;
}

std::optional<RequestHead> ParseRequestHead(std::string_view head) {
    RequestHead request;
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);

    // method SP request-target SP HTTP-version
    const std::size_t first = line.find(' ');
    // Splitting at the first two spaces leaves further ones in the version, which then matches
    // neither accepted text. Two spaces after the method give an empty target, refused below.
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    // The target holds no white space and no control character (a lone CR or LF among them).
    if (!IsToken(request.method) || request.target.empty() || request.target.front() != '/' ||
        std::any_of(request.target.begin(), request.target.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return std::nullopt;
    if (version == "HTTP/1.1") {
        request.http11 = true;
    } else if (version == "HTTP/1.0") {
        request.http11 = false;
    } else {
        return std::nullopt;
    }

    while (!head.empty()) {
        end = head.find("\r\n");
        line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        // field-name ":" OWS field-value OWS; no folded lines, no white space before the colon.
        const std::size_t colon = line.find(':');
        // A folded line starts with white space, so its name part is no token; "Host : x" fails in
        // the same way. An empty line has no colon and is refused too.
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return std::nullopt;
        const std::string_view value = Trim(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
            return std::nullopt;
        request.fields.emplace_back(line.substr(0, colon), value);
    }
    return request;
}

void AddCorsHeaders(std::string& header, std::string_view allowedOrigin) {
    if (!allowedOrigin.empty()) {
        header += "Access-Control-Allow-Origin: ";
        header += allowedOrigin;
        header += "\r\n";
    }
    header +=
        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, CONNECT\r\n"
        "Access-Control-Allow-Headers: X-Requested-With, Content-Type\r\n"
        "Access-Control-Allow-Credentials: true\r\n";
}

std::string FormatAnswer(const Answer& answer) {
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
    if (answer.json) text += "Content-Type: application/json; charset=utf-8\r\n";
    text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    text += answer.close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    if (answer.allowHeader) text += "Allow: POST, OPTIONS, HEAD\r\n";
    AddCorsHeaders(text, answer.allowedOrigin);
    text += "\r\n";
    // Content-Length above still counts the body left out here, so a HEAD answer announces the
    // length of the full one.
    if (!answer.withoutBody) text += answer.body;
    return text;
}

}  // namespace Orv::Middleware::Signer
