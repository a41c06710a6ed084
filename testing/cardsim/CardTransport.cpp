// Response splitting and command chaining of the simulated card.
#include "testing/cardsim/CardTransport.h"

#include <algorithm>

namespace Orv::CardSim {
namespace {

// Two stages wrap the call that runs a command. SplitLongResponses keeps the tail of a long answer
// and serves it piece by piece to later GET RESPONSE commands, while JoinChainedCommands gathers
// chunks and calls next once with the joined data. Each stage holds its progress in a session
// object of its own, and an inactive or empty object means nothing is under way.
constexpr std::uint8_t kInsGetResponse = 0xC0;
constexpr std::uint8_t kChainingBit = 0x10;

// What is left of a long answer.
struct PendingResponse {
    Bytes rest;
    std::uint16_t sw = StatusWord::kOk;
};

struct ChainUnderWay {
    bool active = false;
    std::uint8_t cla = 0;  // without the chaining bit
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    Bytes data;
    bool protectedThroughout = true;
};

std::uint16_t MoreData(std::size_t remaining) {
    // The length is capped at 256 before the low byte is taken: 300 bytes left give xx 00, 88 left
    // give xx 58.
    return static_cast<std::uint16_t>(StatusWord::kMoreData |
                                      (std::min(remaining, kMaxResponsePiece) & 0xFF));
}

// Takes up to `limit` bytes of what is pending: 61xx while more remain, the answer's status with the last
// piece.
ResponseApdu NextPiece(PendingResponse& pending, std::size_t limit) {
    const std::size_t take = std::min(limit, pending.rest.size());
    ResponseApdu piece{Bytes(pending.rest.begin(), pending.rest.begin() + static_cast<std::ptrdiff_t>(take)),
                       StatusWord::kOk};
    pending.rest.erase(pending.rest.begin(), pending.rest.begin() + static_cast<std::ptrdiff_t>(take));
    // The status is read before the reset below, which would put 9000 in its place. An answer of
    // 600 bytes leaves as 256, 256 and 88.
    piece.sw = pending.rest.empty() ? pending.sw : MoreData(pending.rest.size());
    if (pending.rest.empty()) pending = PendingResponse{};
    return piece;
}

bool Continues(const ChainUnderWay& chain, const CommandApdu& command) {
    return chain.active && chain.cla == (command.cla & ~kChainingBit) && chain.ins == command.ins &&
           chain.p1 == command.p1 && chain.p2 == command.p2;
}

}  // namespace

ResponseApdu SplitLongResponses(SimulatedCard& card, const CommandApdu& command, const NextStage& next) {
    if (command.cla == 0x00 && command.ins == kInsGetResponse) {
        PendingResponse& pending = card.Session<PendingResponse>();
        // A refusal here leaves the pending bytes in place, so a corrected GET RESPONSE can still
        // fetch them.
        if (command.p1 != 0x00 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
        if (pending.rest.empty()) return {{}, StatusWord::kConditionsNotSatisfied};
        return NextPiece(pending, command.le ? command.ExpectedLength() : kMaxResponsePiece);
    }
    card.Session<PendingResponse>() = PendingResponse{};
    ResponseApdu response = next(command);
    if (response.data.size() <= kMaxResponsePiece) return response;
    // Fetched after next() returned: the session object of before may be gone if the command reset the card.
    PendingResponse& pending = card.Session<PendingResponse>();
    pending = PendingResponse{std::move(response.data), response.sw};
    return NextPiece(pending, kMaxResponsePiece);
}

ResponseApdu JoinChainedCommands(SimulatedCard& card, const CommandApdu& command, const NextStage& next) {
    if (ClassOf(command.cla) == CommandClass::Reader) return next(command);
    ChainUnderWay& chain = card.Session<ChainUnderWay>();
    if (chain.active && !Continues(chain, command)) chain = ChainUnderWay{};

    if ((command.cla & kChainingBit) != 0) {
        if (!chain.active) {
            chain.active = true;
            chain.cla = static_cast<std::uint8_t>(command.cla & ~kChainingBit);
            chain.ins = command.ins;
            chain.p1 = command.p1;
            chain.p2 = command.p2;
        }
        // The subtraction cannot wrap, because a chunk is appended only after passing this check.
        // With 4000 bytes kept, at most 96 more fit.
        if (command.data.size() > kMaxChainedData - chain.data.size()) {
            chain = ChainUnderWay{};
            return {{}, StatusWord::kWrongLength};
        }
        chain.data.insert(chain.data.end(), command.data.begin(), command.data.end());
        chain.protectedThroughout = chain.protectedThroughout && command.secureMessaging;
        return {{}, StatusWord::kOk};
    }
    if (!chain.active) return next(command);

    CommandApdu whole = command;
    whole.data = std::move(chain.data);
    whole.data.insert(whole.data.end(), command.data.begin(), command.data.end());
    whole.secureMessaging = chain.protectedThroughout && command.secureMessaging;
    // Cleared before next() runs, since a command that resets the card may take the session object
    // behind this reference with it.
    chain = ChainUnderWay{};
    // The closing command's data did not pass the check made for chunks, so the joined length is
    // tested here.
    if (whole.data.size() > kMaxChainedData) return {{}, StatusWord::kWrongLength};
    return next(whole);
}

}  // namespace Orv::CardSim
