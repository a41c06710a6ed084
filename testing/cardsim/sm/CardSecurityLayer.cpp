// Routing of command APDUs between device authentication, secure messaging and the card's dispatcher.
#include "testing/cardsim/sm/CardSecurityLayer.h"

namespace Orv::CardSim::Sm {
namespace {

constexpr std::uint8_t kInsGetResponse = 0xC0;
// Sixty-four bytes of cryptogram plus an eight-byte MAC. The size tells Process that the last byte
// of an answer belongs to M.ICC.
constexpr std::size_t kMutualAuthenticateAnswer = 72;

enum class ClassKind { Reader, Plain, Protected, UnsupportedSm };

// Sorts by class byte alone. For example 0C and 8C are Protected, 08 has only one of the two SM
// bits and is UnsupportedSm, 60 has b6 set and is UnsupportedSm, and C0 falls through to Plain.
ClassKind Classify(std::uint8_t cla) {
    // This test has to come first: FF matches neither mask below and would end up as Plain, which
    // ends the session.
    if (cla == 0xFF) return ClassKind::Reader;
    // First interindustry class (00-1F) and the proprietary classes coded like it (80-9F) carry SM in b4 b3.
    if ((cla & 0x60) == 0x00) {
        switch (cla & 0x0C) {
            case 0x00:
                return ClassKind::Plain;
            case 0x0C:
                return ClassKind::Protected;
            default:
                return ClassKind::UnsupportedSm;  // proprietary SM or SM without an authenticated header
        }
    }
    // Further interindustry classes (40-7F) flag SM in b6; this card offers none there.
    if ((cla & 0xC0) == 0x40 && (cla & 0x20) != 0) return ClassKind::UnsupportedSm;
    return ClassKind::Plain;
}

ResponseApdu StatusOnly(std::uint16_t sw) { return ResponseApdu{{}, sw}; }

}  // namespace

CardSecurityLayer::CardSecurityLayer(std::map<std::uint8_t, DeviceKeyPair> deviceKeys,
                                     ByteSpan serialNumberFile)
    : authentication_(std::move(deviceKeys), serialNumberFile) {}

// sessionKey_ may keep its old value here, because AuthenticatedKey looks at it only while
// session_ is set.
void CardSecurityLayer::Reset() {
    session_.reset();
    authentication_.Reset();
    corruptNextMac_ = false;
}

void CardSecurityLayer::StartSession(ByteSpan kEnc, ByteSpan kMac, ByteSpan ssc) {
    session_ = std::make_unique<CardSecureMessaging>(kEnc, kMac, ssc);
    sessionKey_.reset();
}

// Shared by the plain and the unwrapped path, so an authentication can also run inside an open
// session. A null session in the outcome means that no new channel was agreed.
CardMutualAuthentication::Outcome CardSecurityLayer::Dispatch(const CommandApdu& command,
                                                              const CommandHandler& handler) {
    if (CardMutualAuthentication::Handles(command)) return authentication_.Handle(command);
    return CardMutualAuthentication::Outcome{handler(command), nullptr};
}

Bytes CardSecurityLayer::Process(ByteSpan apdu, const CommandHandler& handler) {
    const auto command = ParseCommandApdu(apdu);
    return (command ? Process(*command, handler) : RefuseMalformed(apdu)).Encode();
}

ResponseApdu CardSecurityLayer::RefuseMalformed(ByteSpan apdu) {
    // Without a full four-byte header the class is not looked at, so an open session survives.
    if (apdu.size() < 4) return StatusOnly(StatusWord::kWrongLength);
    switch (Classify(apdu[0])) {
        case ClassKind::Reader:
            break;
        case ClassKind::UnsupportedSm:
            session_.reset();
            return StatusOnly(StatusWord::kSecureMessagingNotSupported);
        case ClassKind::Plain:
            if (apdu[1] != kInsGetResponse) session_.reset();
            break;
        case ClassKind::Protected:
            if (!session_) return StatusOnly(StatusWord::kSecureMessagingNotSupported);
            session_.reset();
            break;
    }
    return StatusOnly(StatusWord::kWrongLength);
}

ResponseApdu CardSecurityLayer::Process(const CommandApdu& command, const CommandHandler& handler) {
    switch (Classify(command.cla)) {
        case ClassKind::Reader:
            return handler(command);
        case ClassKind::UnsupportedSm:
            session_.reset();
            return StatusOnly(StatusWord::kSecureMessagingNotSupported);
        case ClassKind::Plain: {
            // The old session goes before the command runs, so it is gone even if the handler or
            // the authentication then refuses.
            if (command.ins != kInsGetResponse) session_.reset();
            auto outcome = Dispatch(command, handler);
            if (outcome.session) {
                // The flag stays armed through other plain answers, and is used up only when a new
                // session comes with an answer that ends in M.ICC.
                if (corruptNextMac_ && outcome.response.data.size() == kMutualAuthenticateAnswer) {
                    outcome.response.data.back() ^= 0x01;
                    corruptNextMac_ = false;
                }
                session_ = std::move(outcome.session);
                sessionKey_ = authentication_.SelectedKey();
            }
            return outcome.response;
        }
        case ClassKind::Protected:
            break;
    }

    if (!session_) return StatusOnly(StatusWord::kSecureMessagingNotSupported);
    UnwrapResult unwrapped = session_->UnwrapCommand(command);
    if (!unwrapped.command) {
        // The failure status leaves unwrapped, since the session that could have protected it has
        // just been dropped.
        session_.reset();
        return StatusOnly(unwrapped.failureSw);
    }
    auto outcome = Dispatch(*unwrapped.command, handler);
    // The answer goes out under the session the command came in; a new authentication takes over afterwards.
    ResponseApdu response =
        session_->WrapResponse(outcome.response.data, outcome.response.sw, unwrapped.command->ins);
    if (corruptNextMac_) {
        // The wrapped data ends with the MAC object, so its last byte is a MAC byte. WrapResponse
        // has already stepped the counter, so the flip touches only what is sent.
        response.data.back() ^= 0x01;
        corruptNextMac_ = false;
    }
    if (outcome.session) {
        session_ = std::move(outcome.session);
        sessionKey_ = authentication_.SelectedKey();
    }
    return response;
}

}  // namespace Orv::CardSim::Sm
