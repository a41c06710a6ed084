// The gateway's TCP client over POSIX sockets: name resolution with getaddrinfo, waits with poll in steps of
// at most 100 ms measured on the steady clock, and no SIGPIPE on a connection the peer has dropped.
#include "terminal/perso/SocketClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr int PollStepMs = 100;

[[noreturn]] void Fail(const std::string& message) {
    throw TerminalException(TerminalError::InvalidState, message);
}

struct AddressListDeleter {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

bool Expired(std::chrono::steady_clock::time_point start, int timeoutMs) {
    return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs);
}

// Connects without blocking longer than the time-out; returns 0 or the errno of the failure.
int ConnectWithin(int socket, const sockaddr* address, socklen_t length, int timeoutMs) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    int error = 0;
    if (::connect(socket, address, length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd entry{socket, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&entry, 1, std::max(timeoutMs, 0));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0) {
                error = errno;
            } else {
                socklen_t size = sizeof error;
                if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            }
        }
    }
    if (error == 0 && ::fcntl(socket, F_SETFL, flags) < 0) error = errno;
    return error;
}

}  // namespace

SocketClient::SocketClient(std::string host, int port) : _host(std::move(host)), _port(port) {}

SocketClient::~SocketClient() { Close(); }

void SocketClient::Close() noexcept {
    if (_socket < 0) return;
    ::shutdown(_socket, SHUT_RDWR);
    ::close(_socket);
    _socket = -1;
    _connected = false;
}

void SocketClient::Connect(int connectTimeoutMs) {
    Close();
    if (_port < 1 || _port > 65535)
        Fail("Cannot connect to the socket. Error code: " + std::to_string(EINVAL));

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A dotted address is taken as it stands; anything else goes through the resolver.
    hints.ai_flags = AI_NUMERICHOST;
    int result = ::getaddrinfo(_host.c_str(), nullptr, &hints, &found);
    if (result != 0) {
        hints.ai_flags = 0;
        result = ::getaddrinfo(_host.c_str(), nullptr, &hints, &found);
    }
    if (result != 0 || found == nullptr) Fail("Unknown host name.");
    const std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);

    _socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_socket < 0) Fail("Cannot create socket.");

    sockaddr_in address{};
    std::copy_n(reinterpret_cast<const unsigned char*>(addresses->ai_addr),
                std::min<std::size_t>(sizeof address, addresses->ai_addrlen),
                reinterpret_cast<unsigned char*>(&address));
    address.sin_port = htons(static_cast<std::uint16_t>(_port));
    const int error =
        ConnectWithin(_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address, connectTimeoutMs);
    // The socket stays open, unconnected, until Close: later sends and receives find it not connected.
    if (error != 0) Fail("Cannot connect to the socket. Error code: " + std::to_string(error));
    _connected = true;
}

bool SocketClient::IsConnected() const {
    if (_socket < 0 || !_connected) return false;
    char byte;
    const ssize_t result = ::recv(_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (result >= 0) return true;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool SocketClient::Wait(short events, int timeMs) const {
    if (_socket < 0) return false;
    pollfd entry{_socket, events, 0};
    const int ready = ::poll(&entry, 1, std::max(timeMs, 0));
    return ready == 1 && (entry.revents & (events | POLLERR | POLLHUP)) != 0;
}

bool SocketClient::WaitWritable(int timeMs) const { return Wait(POLLOUT, timeMs); }

bool SocketClient::WaitReadable(int timeMs) const { return Wait(POLLIN, timeMs); }

void SocketClient::Send(const ByteVector& data, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    // A reset is reported once: the check that saw the connection lost decides the message.
    bool lost = false;
    while (done < data.size()) {
        if (!IsConnected()) {
            lost = true;
            break;
        }
        if (Expired(start, timeoutMs)) break;
        if (!WaitWritable(PollStepMs)) continue;
        const ssize_t sent =
            ::send(_socket, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
            Close();
            Fail("Cannot send data to the socket. Error code: " + std::to_string(error));
        }
        done += static_cast<std::size_t>(sent);
    }
    if (done < data.size()) {
        const bool connected = !lost && IsConnected();
        Close();
        Fail(connected ? "Timeout when sending data to the socket."
                       : "Connection lost when sending data to the socket.");
    }
}

void SocketClient::Receive(ByteVector& data, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    // A reset is reported once: the check that saw the connection lost decides the message.
    bool lost = false;
    while (done < data.size()) {
        if (!IsConnected()) {
            lost = true;
            break;
        }
        if (Expired(start, timeoutMs)) break;
        if (!WaitReadable(PollStepMs)) continue;
        const ssize_t received = ::recv(_socket, data.data() + done, data.size() - done, MSG_DONTWAIT);
        if (received < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
            Close();
            Fail("Cannot receive data from the socket. Error code: " + std::to_string(error));
        }
        if (received == 0) {
            // The peer closed in order: nothing more can come, so waiting out the time-out would only delay
            // the failure.
            Close();
            Fail("Connection lost when receiving data from the socket.");
        }
        done += static_cast<std::size_t>(received);
    }
    if (done < data.size()) {
        const bool connected = !lost && IsConnected();
        Close();
        Fail(connected ? "Timeout when receiving data from the socket."
                       : "Connection lost when receiving data from the socket.");
    }
}

}  // namespace Orv::Middleware::Terminal
