// The card's half of one secure-messaging session: checks and opens protected commands and protects the
// answers, with 3DES-CBC encryption (zero IV), a retail MAC over the send sequence counter, and the SSC
// advanced once for each command and once for each answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/sm/CardCrypto.h"

namespace Orv::CardSim::Sm {

using SendSequenceCounter = std::array<std::uint8_t, 8>;

// Adds one to the counter as a big-endian number; all FF wraps to all 00.
void IncrementSendSequenceCounter(SendSequenceCounter& ssc);

struct UnwrapResult {
    std::optional<CommandApdu> command;  // the plain command when the protected one was sound
    std::uint16_t failureSw = 0;  // otherwise the status the card answers unprotected; the session ends
};

class CardSecureMessaging {
public:
    // kEnc and kMac are 16-byte two-key 3DES keys, ssc 8 bytes; other lengths throw std::invalid_argument.
    CardSecureMessaging(ByteSpan kEnc, ByteSpan kMac, ByteSpan ssc);
    ~CardSecureMessaging();
    CardSecureMessaging(const CardSecureMessaging&) = delete;
    CardSecureMessaging& operator=(const CardSecureMessaging&) = delete;

    // Opens a protected command APDU (CLA with both SM bits set). The data field must be
    // [87 (even INS) or 85 (odd INS)] [97 01 Le] 8E 08 MAC, the MAC taken after the SSC was increased over
    // SSC || CLA INS P1 P2 80 00 00 00 || the data objects before 8E. The plain command keeps the chaining
    // and channel bits of CLA, takes its data from 87/85 and its Le from 97 (no Le when 97 is absent).
    UnwrapResult UnwrapCommand(const CommandApdu& outer);
    // The same for command bytes; an APDU whose lengths disagree fails with 6700.
    UnwrapResult UnwrapCommand(ByteSpan apdu);

    // Protects an answer: increases the SSC and returns the response with the data
    // [87 L 01 cryptogram, or 85 L cryptogram when the command's INS was odd] 99 02 SW 8E 08 MAC and SW
    // itself as its own status. Data are never dropped; an error status is protected too.
    ResponseApdu WrapResponse(ByteSpan data, std::uint16_t sw, std::uint8_t commandIns);

    const SendSequenceCounter& GetSendSequenceCounter() const { return ssc_; }

private:
    Bytes kEnc_;
    Bytes kMac_;
    SendSequenceCounter ssc_{};
};

}  // namespace Orv::CardSim::Sm
