// The card's half of symmetric device authentication: MANAGE SECURITY ENVIRONMENT choosing the device key,
// GET CHALLENGE, and MUTUAL AUTHENTICATE, after which both sides share fresh secure-messaging keys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/sm/CardSecureMessaging.h"

namespace Orv::CardSim::Sm {

// One device key object of the card: a 16-byte encryption key and a 16-byte MAC key (two-key 3DES).
struct DeviceKeyPair {
    Bytes ke;
    Bytes km;
};

// Device key references the middleware uses.
namespace DeviceKeyReference {
inline constexpr std::uint8_t kDevAdmin = 0x0A;  // keys held by the card-management service
inline constexpr std::uint8_t kDevUser = 0x0C;   // keys built into the card class
inline constexpr std::uint8_t kDevPerso = 0x10;  // keys of personalization
}  // namespace DeviceKeyReference

class CardMutualAuthentication {
public:
    // keys: the device key pairs by reference (each 16 + 16 bytes, else std::invalid_argument);
    // serialNumberFile: the content of EF.SN, whose last 8 bytes are SN.ICC.
    CardMutualAuthentication(std::map<std::uint8_t, DeviceKeyPair> keys, ByteSpan serialNumberFile);
    ~CardMutualAuthentication();
    CardMutualAuthentication(const CardMutualAuthentication&) = delete;
    CardMutualAuthentication& operator=(const CardMutualAuthentication&) = delete;

    // True for the commands this class answers: MSE SET with P1 P2 C1 A4, GET CHALLENGE, MUTUAL AUTHENTICATE
    // (interindustry class only).
    static bool Handles(const CommandApdu& command);

    struct Outcome {
        ResponseApdu response;
        std::unique_ptr<CardSecureMessaging> session;  // set after a successful MUTUAL AUTHENTICATE
    };
    Outcome Handle(const CommandApdu& command);

    // Forgets the chosen key and the challenge, as a card reset does.
    void Reset();

    // Replaces the key pairs and EF.SN (a blank applet receives them while it is configured); a choice or
    // challenge under way stays. Pairs that are not 16 + 16 bytes are left out.
    void Update(const std::map<std::uint8_t, DeviceKeyPair>& keys, ByteSpan serialNumberFile);
    // The key chosen by the last MSE SET (after a successful MUTUAL AUTHENTICATE: the key it used).
    std::optional<std::uint8_t> SelectedKey() const { return selectedKey_; }

private:
    void SetSerialNumber(ByteSpan serialNumberFile);
    ResponseApdu ManageSecurityEnvironment(const CommandApdu& command);
    ResponseApdu GetChallenge(const CommandApdu& command);
    Outcome MutualAuthenticate(const CommandApdu& command);

    std::map<std::uint8_t, DeviceKeyPair> keys_;
    Bytes snIcc_;
    std::optional<std::uint8_t> selectedKey_;
    std::optional<Bytes> challenge_;
};

}  // namespace Orv::CardSim::Sm
