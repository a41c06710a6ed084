// A bare HTTP server for wire tests: plain sockets on 127.0.0.1 and a free port, no SOAP code. Each accepted
// connection has its request recorded as received (header and body) and gets the next scripted answer
// written back verbatim; a connection without a scripted answer is held open, unanswered, until the server
// stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Orv::Middleware::Cas::Testing {

class PlainHttpServer {
public:
    PlainHttpServer();
    ~PlainHttpServer();
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    int Port() const noexcept { return port; }

    // Answers every connection that has no queued answer from its request (raw bytes; nullopt: no answer).
    // Set before the first connection; runs on the server's thread.
    std::function<std::optional<std::string>(const std::string& request)> responder;

    // Queues the raw bytes written back to the next connection.
    void Answer(std::string raw);
    // Queues an HTTP answer with the given status line and an XML body of its own counted length.
    void AnswerXml(const std::string& body, const std::string& status = "200 OK");

    // The request of the n-th connection (from 0), waiting up to `wait` for it; empty when none came.
    std::string Request(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10));
    std::size_t Connections();

private:
    void Run();
    void Serve(int connection);

    int listener = -1;
    int stopPipe[2] = {-1, -1};
    int port = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> requests;
    std::vector<int> held;
    std::thread thread;
};

// An HTTP answer with the given status line and an XML body of its own counted length.
std::string XmlAnswer(const std::string& body, const std::string& status = "200 OK");
// The body of an HTTP message (what follows the first empty line).
std::string HttpBody(const std::string& message);
// The header lines of an HTTP message, without the request or status line, each without its CR LF.
std::vector<std::string> HttpHeaderLines(const std::string& message);

}  // namespace Orv::Middleware::Cas::Testing
