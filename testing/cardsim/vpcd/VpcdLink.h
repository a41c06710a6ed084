// The card's end of the vsmartcard virtual reader (vpcd): framing, control messages and the TCP connection.
// Frames are a 2-byte big-endian length and a payload. A 1-byte payload is a control message (0 power off,
// 1 power on, 2 reset, 4 "send the ATR"); any other payload is a command APDU answered with the response
// APDU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim::Vpcd {

enum Control : std::uint8_t { PowerOff = 0, PowerOn = 1, Reset = 2, GetAtr = 4 };

// Acts on one payload. Returns the payload to send back, if any; event tells whether the card reset or left
// while it handled a command (then there is nothing to send).
std::optional<Bytes> HandleMessage(SimulatedCard& card, ByteSpan payload, ExchangeEvent& event);

// Reads one whole frame; false when the peer closed the connection or it failed.
bool ReadFrame(int fd, Bytes& payload);
// Writes one frame in a single send.
bool WriteFrame(int fd, ByteSpan payload);

// Connects to the driver's port. Returns the socket, or -1 when nobody listens yet.
int Connect(const std::string& host, std::uint16_t port);

// Without this before every read, delayed acknowledgements and Nagle on the driver's side cost ~40 ms an
// APDU.
void RearmQuickAck(int fd);

}  // namespace Orv::CardSim::Vpcd
