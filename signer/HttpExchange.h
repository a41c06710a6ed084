// The signing service's side of HTTP/1.1 over one TLS connection: a non-blocking socket whose every wait has
// a deadline and also watches the service's stop signal, the parsing of a request's head, and the text of an
// answer. What the service answers (origins, limits, the JSON) is SigningService's; this file only moves
// bytes.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orv::Middleware::Signer {

using Deadline = std::chrono::steady_clock::time_point;

enum class IoResult {
    Ok,
    Closed,    // the peer closed the connection (or it broke)
    TimedOut,  // the deadline passed
    Stopped,   // the service is stopping
};

class TlsConnection {
public:
    // Takes the accepted socket (non-blocking) and owns it. Writes never raise SIGPIPE: a lost peer only ends
    // this connection. `stopSignal` is an event descriptor that becomes readable when the service stops.
    TlsConnection(SSL_CTX* context, int socket, int stopSignal);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // The TLS handshake; on failure `error` holds OpenSSL's reason.
    IoResult Handshake(Deadline deadline, std::string& error);
    // Appends what arrives next (at least one byte, at most `limit`) to `input`.
    IoResult Receive(std::string& input, std::size_t limit, Deadline deadline);
    IoResult Send(std::string_view data, Deadline deadline);
    // Ends the connection after a last answer: TLS close, no more sending, and a short bounded drain of what
    // the peer still sends, so that its unread bytes do not reset the connection before it has read the
    // answer.
    void Close();

private:
    IoResult Wait(int sslResult, Deadline deadline);

    SSL* ssl_ = nullptr;
    int socket_;
    int stopSignal_;
};

struct RequestHead {
    std::string method;
    std::string target;
    bool http11 = true;  // HTTP/1.1 (keep-alive by default); false for HTTP/1.0
    std::vector<std::pair<std::string, std::string>> fields;

    // Every value of the field `name` (case-insensitive), in order.
    std::vector<std::string_view> Values(std::string_view name) const;
};

// Parses a request line and its header lines (`head` ends before the empty line); none when they are not
// well-formed HTTP/1.x.
std::optional<RequestHead> ParseRequestHead(std::string_view head);

struct Answer {
    int status = 200;
    std::string body;
    bool json = true;           // Content-Type application/json; charset=utf-8 when the body is JSON
    std::string allowedOrigin;  // Access-Control-Allow-Origin, when not empty
    bool close = false;         // Connection: close
    bool allowHeader = false;   // Allow: the methods served (405)
    bool withoutBody = false;   // the answer to HEAD: headers only
};

// Appends the CORS header fields that close every header block, in the order pages rely on:
// Access-Control-Allow-Origin (only when `allowedOrigin` is not empty: the request's Origin, once it was
// found among the allowed origins), then the allowed methods, headers and credentials.
void AddCorsHeaders(std::string& header, std::string_view allowedOrigin);

// The status line, the headers (the CORS headers once, at the end of every header block) and the body.
std::string FormatAnswer(const Answer& answer);

}  // namespace Orv::Middleware::Signer
