// The vpcd wire protocol on the card's side.
#include "testing/cardsim/vpcd/VpcdLink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Orv::CardSim::Vpcd {
namespace {

// A stream socket may deliver fewer bytes than asked for, so this loops until the buffer is full.
// A close or an error gives false, even when part of the data has already arrived.
bool ReadAll(int fd, std::uint8_t* buffer, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::recv(fd, buffer, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<Bytes> HandleMessage(SimulatedCard& card, ByteSpan payload, ExchangeEvent& event) {
    event = ExchangeEvent::None;
    // The length alone tells the two kinds apart: one byte is a control message, and every other
    // length, zero included, goes to the card as a command.
    if (payload.size() == 1) {
        switch (payload[0]) {
            case PowerOff:
                card.PowerOff();
                return std::nullopt;
            case PowerOn:
                card.PowerOn();
                return std::nullopt;
            case Reset:
                card.Reset();
                return std::nullopt;
            case GetAtr:
                return card.Atr();
            default:
                return std::nullopt;  // an unknown control message: nothing to do, nothing to answer
        }
    }
    Exchange exchange = card.Transmit(payload);
    event = exchange.event;
    if (event != ExchangeEvent::None) return std::nullopt;
    return std::move(exchange.response);
}

bool ReadFrame(int fd, Bytes& payload) {
    std::uint8_t header[2];
    if (!ReadAll(fd, header, sizeof header)) return false;
    // Header 01 2C gives 300. Two bytes cap the size at 65535, so the peer cannot ask for a larger
    // buffer.
    payload.resize(static_cast<std::size_t>((header[0] << 8) | header[1]));
    return payload.empty() || ReadAll(fd, payload.data(), payload.size());
}

bool WriteFrame(int fd, ByteSpan payload) {
    // The length field has 16 bits; a longer payload is refused before anything is written.
    if (payload.size() > 0xFFFF) return false;
    // Header and payload are joined so that they go out together, not as two small writes. The
    // loop below handles a partial send: if 100 of 302 bytes were taken, it goes on with the other
    // 202.
    Bytes frame;
    frame.reserve(payload.size() + 2);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const std::uint8_t* data = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        // With MSG_NOSIGNAL a closed peer shows up as an error return and does not raise SIGPIPE.
        const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

int Connect(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // A name may resolve to several addresses, IPv4 and IPv6; they are tried in turn until one
    // accepts.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Back to -1, so that the loop tries the next address and a closed descriptor is never
            // returned.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        // Sends small responses at once, without waiting for earlier data to be acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        RearmQuickAck(fd);
    }
    return fd;
}

void RearmQuickAck(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);  // fails harmlessly on non-TCP sockets
}

}  // namespace Orv::CardSim::Vpcd
