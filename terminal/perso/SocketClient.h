// A small blocking TCP client that sends and receives buffers of known size, each call within its own
// time-out. Used for the one request and reply of the EF.SOD signing gateway. Every failure is a
// TerminalException with code -3; nothing waits longer than the time-out it was given.
#pragma once

#include <cstdint>
#include <string>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

class SocketClient {
public:
    SocketClient(std::string host, int port);
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Closes any open socket and connects a new one to the peer, waiting at most connectTimeoutMs.
    void Connect(int connectTimeoutMs = DefaultConnectTimeoutMs);
    // Shuts the connection down both ways and closes it; nothing happens when none is open.
    void Close() noexcept;

    // Sends the whole buffer; a failure closes the socket.
    void Send(const ByteVector& data, int timeoutMs);
    // Fills the whole buffer (its size is the number of bytes wanted); a failure closes the socket.
    void Receive(ByteVector& data, int timeoutMs);

    // Whether the connection is usable. A peer's orderly close still counts as connected here; Receive
    // reports it as a lost connection as soon as it reads the end of the stream.
    bool IsConnected() const;
    bool WaitWritable(int timeMs) const;
    bool WaitReadable(int timeMs) const;

    static constexpr int DefaultConnectTimeoutMs = 30000;

private:
    bool Wait(short events, int timeMs) const;

    std::string _host;
    int _port;
    int _socket = -1;
    // Set by a successful Connect: a socket whose connection failed is open but never usable.
    bool _connected = false;
};

}  // namespace Orv::Middleware::Terminal
