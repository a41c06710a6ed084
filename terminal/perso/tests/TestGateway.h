// A one-connection TCP peer on 127.0.0.1 and a free port, standing in for the signing gateway: it accepts one
// connection and hands it to the test's handler on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Orv::Middleware::Terminal::Testing {

class TestGateway {
public:
    using Handler = std::function<void(int connection)>;

    explicit TestGateway(Handler handler) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("test gateway cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, handler = std::move(handler)] {
            // Bounded, so a test that never connects still ends.
            pollfd entry{listener_, POLLIN, 0};
            if (::poll(&entry, 1, 10000) != 1) return;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            handler(connection);
            ::close(connection);
        });
    }
    ~TestGateway() {
        thread_.join();
        ::close(listener_);
    }
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    int Port() const { return port_; }

    // Reads exactly count bytes, or fewer when the peer closes or 10 s pass.
    static std::vector<std::uint8_t> ReadExactly(int connection, std::size_t count) {
        std::vector<std::uint8_t> data(count);
        std::size_t done = 0;
        while (done < count) {
            pollfd entry{connection, POLLIN, 0};
            if (::poll(&entry, 1, 10000) != 1) break;
            const ssize_t got = ::recv(connection, data.data() + done, count - done, 0);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        data.resize(done);
        return data;
    }
    static void Write(int connection, const std::vector<std::uint8_t>& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t sent = ::send(connection, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) return;
            done += static_cast<std::size_t>(sent);
        }
    }
    // Waits until the client closes its end (bounded).
    static void WaitForClose(int connection) {
        std::uint8_t buffer[4096];
        pollfd entry{connection, POLLIN, 0};
        while (::poll(&entry, 1, 10000) == 1 && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace Orv::Middleware::Terminal::Testing
