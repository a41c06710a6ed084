// The front the simulated card puts before its command dispatcher: it answers device authentication, keeps
// the secure-messaging session, opens protected commands for the dispatcher and protects its answers.
//
// Use: give every command to Process together with a handler that executes a plain command; Process returns
// the complete response. A response may exceed 256 data bytes (a wrapped 2048-bit signature); splitting it
// into 61xx pieces is the transport's job, and a plain GET RESPONSE (INS C0) passes through to the handler
// without ending the session. SimulatedCard runs this layer inside its transport (EnableSecureMessaging).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/sm/CardMutualAuthentication.h"
#include "testing/cardsim/sm/CardSecureMessaging.h"

namespace Orv::CardSim::Sm {

// Executes one plain command (CommandApdu::secureMessaging tells whether it arrived protected, for access
// rules) and returns the complete data and status.
using CommandHandler = std::function<ResponseApdu(const CommandApdu&)>;

class CardSecurityLayer {
public:
    CardSecurityLayer(std::map<std::uint8_t, DeviceKeyPair> deviceKeys, ByteSpan serialNumberFile);

    // Processes one command APDU as the card does and returns the response APDU (data || SW1 SW2).
    //  - CLA FF (reader pseudo-commands such as FF CA) goes to the handler and leaves the session alone.
    //  - A plain command ends the session (the host forgets a channel without telling the card), except
    //    GET RESPONSE, and then runs unprotected.
    //  - A protected command without a session gets 6882; one that fails the checks gets 6987 or 6988
    //    (a wrong MAC gives 6988), unprotected, and the session ends.
    //  - Every answer to a sound protected command is protected, error statuses included.
    //  - MSE SET C1 A4, GET CHALLENGE and MUTUAL AUTHENTICATE are answered here; a successful MUTUAL
    //    AUTHENTICATE starts a new session after its answer has gone out.
    ResponseApdu Process(const CommandApdu& command, const CommandHandler& handler);
    // The same for APDU bytes: the response APDU bytes. A command whose lengths disagree is refused as
    // RefuseMalformed says.
    Bytes Process(ByteSpan apdu, const CommandHandler& handler);
    // The answer to an APDU whose lengths disagree: 6700, and the session ends as for any other command of
    // that class (a protected one without a session gets 6882).
    ResponseApdu RefuseMalformed(ByteSpan apdu);

    bool HasSession() const { return session_ != nullptr; }
    // The device key whose MUTUAL AUTHENTICATE opened the session under way; nothing without a session or
    // for a session a test started.
    std::optional<std::uint8_t> AuthenticatedKey() const { return session_ ? sessionKey_ : std::nullopt; }
    // New device key pairs and EF.SN for the next authentications (see CardMutualAuthentication::Update).
    void UpdateDeviceKeys(const std::map<std::uint8_t, DeviceKeyPair>& keys, ByteSpan serialNumberFile) {
        authentication_.Update(keys, serialNumberFile);
    }
    const CardSecureMessaging* GetSession() const { return session_.get(); }
    void EndSession() { session_.reset(); }

    // A card reset: no session, no chosen key, no challenge.
    void Reset();

    // Test hook: starts a session with the given keys and counter, without an authentication.
    void StartSession(ByteSpan kEnc, ByteSpan kMac, ByteSpan ssc);

    // Fault: the next MAC the card sends (M.ICC of MUTUAL AUTHENTICATE or the 8E of a protected answer)
    // has one bit flipped. The card's own state stays correct.
    void CorruptNextMac() { corruptNextMac_ = true; }

private:
    CardMutualAuthentication::Outcome Dispatch(const CommandApdu& command, const CommandHandler& handler);

    CardMutualAuthentication authentication_;
    std::unique_ptr<CardSecureMessaging> session_;
    std::optional<std::uint8_t> sessionKey_;
    bool corruptNextMac_ = false;
};

}  // namespace Orv::CardSim::Sm
