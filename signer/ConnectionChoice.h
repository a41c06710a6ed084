// Which connection gives way to a new caller once the signing service serves as many connections as it may
// (SigningService.h), from what each connection is doing. The service holds its connections' lock around
// every use.
#pragma once

#include <chrono>
#include <iterator>
#include <optional>
#include <type_traits>

namespace Orv::Middleware::Signer {

struct ConnectionState {
    // Set while the connection waits for its next request (kept alive).
    std::optional<std::chrono::steady_clock::time_point> idleSince;
    // Set while the connection reads a request (from its acceptance for the first one, TLS handshake
    // included; from the first byte for later ones) until the request is complete.
    std::optional<std::chrono::steady_clock::time_point> readingSince;
    bool gaveWay = false;  // told to end, for a new caller
    // Ending: no longer idle, reading or answering. Set before its socket closes, so that the socket is never
    // shut down once its number may belong to another.
    bool leaving = false;

    void Leave() {
        leaving = true;
        idleSince.reset();
        readingSince.reset();
    }
    // Told to give way and not yet holding a request read whole, or ending: its place will be free without
    // another giving way.
    bool MakingRoom() const { return leaving || (gaveWay && (idleSince || readingSince)); }
};

// The connection that has waited longest for its next request; when none waits, the one that has read its
// request longest. Null while one is making room already, or when every connection is handling or answering
// a request (a request read whole keeps its connection, also on one told to give way).
template <typename Connections>
auto* ChooseToGiveWay(Connections& connections) {
    using Connection = std::remove_reference_t<decltype(*std::begin(connections))>;
    Connection* longest = nullptr;
    Connection* slowest = nullptr;
    for (Connection& connection : connections) {
        const ConnectionState& state = connection;
        if (state.MakingRoom()) return static_cast<Connection*>(nullptr);
        if (state.idleSince && (longest == nullptr || *state.idleSince < *longest->idleSince))
            longest = &connection;
        if (state.readingSince && (slowest == nullptr || *state.readingSince < *slowest->readingSince))
            slowest = &connection;
    }
    return longest != nullptr ? longest : slowest;
}

}  // namespace Orv::Middleware::Signer
