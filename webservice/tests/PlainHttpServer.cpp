// The bare HTTP server of the wire tests.
#include "webservice/tests/PlainHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace Orv::Middleware::Cas::Testing {

namespace {

// Reads one request: the header up to the empty line, then as many body bytes as Content-Length says.
std::string ReadRequest(int connection, int stopFd) {
    std::string data;
    std::size_t expected = std::string::npos;
    char buffer[4096];
    for (;;) {
        // Checked before each wait, so a request that is already complete returns at once instead
        // of waiting for bytes that never come.
        if (expected != std::string::npos && data.size() >= expected) return data;
        pollfd fds[2] = {{connection, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // The stop byte is only polled here and never read, so it stays in the pipe for Run to see
        // as well. After 10 seconds of silence, an error or a stop, the caller gets whatever has
        // arrived, which may be a partial request.
        if (::poll(fds, 2, 10000) <= 0 || (fds[1].revents & POLLIN) != 0) return data;
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(got));
        // The search covers all data received so far, because the empty line may be split across
        // two reads.
        const std::size_t end = data.find("\r\n\r\n");
        if (expected == std::string::npos && end != std::string::npos) {
            // Without a Content-Length line the request ends at the empty line. For "POST /
            // HTTP/1.1", "Content-Length: 5" and the empty line, end is 34, so expected becomes 34
            // + 4 + 5 = 43.
            std::size_t length = 0;
            for (const std::string& line : HttpHeaderLines(data.substr(0, end + 4)))
                if (line.size() > 15 && ::strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                    length = std::strtoul(line.c_str() + 15, nullptr, 10);
            expected = end + 4 + length;
        }
    }
}

}  // namespace

PlainHttpServer::PlainHttpServer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still zero, so bind lets the system choose a free one, and
    // getsockname then overwrites the address with the port chosen.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("plain HTTP server set-up failed");
    port = ntohs(address.sin_port);
    // Started last, because Run uses the listener and the stop pipe from its first step.
    thread = std::thread([this] { Run(); });
}

PlainHttpServer::~PlainHttpServer() {
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], "x", 1);
    // The server thread changes the held list without the lock, so it must have ended before the
    // list is walked and the descriptors are closed.
    thread.join();
    for (int connection : held) ::close(connection);
    ::close(listener);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

void PlainHttpServer::Answer(std::string raw) {
    std::lock_guard guard(lock);
    answers.emplace_back(std::move(raw));
}

std::string XmlAnswer(const std::string& body, const std::string& status) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void PlainHttpServer::AnswerXml(const std::string& body, const std::string& status) {
    Answer(XmlAnswer(body, status));
}

std::string PlainHttpServer::Request(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock guard(lock);
    // Waiting releases the lock, so Serve can record requests meanwhile. The n-th request needs n
    // + 1 entries, so Request(0) waits for a list of one.
    changed.wait_for(guard, wait, [&] { return requests.size() > n; });
    return requests.size() > n ? requests[n] : std::string();
}

std::size_t PlainHttpServer::Connections() {
    std::lock_guard guard(lock);
    // Counts requests already read and recorded; a connection whose request is still being read is
    // not included.
    return requests.size();
}

// Connections are served one after another on this thread, so requests are recorded in the order
// of acceptance.
void PlainHttpServer::Run() {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) Serve(connection);
    }
}

void PlainHttpServer::Serve(int connection) {
    std::string request = ReadRequest(connection, stopPipe[0]);
    std::optional<std::string> answer;
    {
        std::lock_guard guard(lock);
        if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
        } else if (responder) {
            // Runs with the lock held, so a responder must not call Answer, Request or
            // Connections, which take the same lock.
            answer = responder(request);
        }
        // Recorded before anything is sent, so a client that has its answer can rely on its
        // request being in the list.
        requests.push_back(std::move(request));
    }
    changed.notify_all();
    if (!answer) {
        held.push_back(connection);  // accepted and never answered
        return;
    }
    std::size_t sent = 0;
    while (sent < answer->size()) {
        // A client that has gone away gives an error here instead of a SIGPIPE that would end the
        // test program. A send may take only part of the data, hence the loop.
        const ssize_t n = ::send(connection, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
}

std::string HttpBody(const std::string& message) {
    const std::size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

std::vector<std::string> HttpHeaderLines(const std::string& message) {
    std::vector<std::string> lines;
    const std::size_t end = message.find("\r\n\r\n");
    std::size_t start = message.find("\r\n");
    // The first line is skipped by starting at its CR LF. In "A\r\nB: 1\r\n\r\n" start is 1 and
    // end is 7; the loop stores "B: 1" from position 3, moves start to 7 and stops.
    while (start != std::string::npos && start < end) {
        start += 2;
        const std::size_t next = message.find("\r\n", start);
        if (next == std::string::npos || next > end) break;
        lines.push_back(message.substr(start, next - start));
        start = next;
    }
    return lines;
}

}  // namespace Orv::Middleware::Cas::Testing
