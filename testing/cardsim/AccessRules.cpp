// The configured applet's access-rule checks.
#include "testing/cardsim/AccessRules.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "testing/cardsim/SecurityCommands.h"
#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

// Decides whether an object's rule bytes let one command perform one operation at this moment.
// Grants walks the mode and condition bytes, Holds judges a single condition byte, and
// ReadEnvironment finds the device keys and PINs which that condition accepts. The evidence is the
// command's secure-messaging flag, the key authenticated in the card's security layer and the
// verified PINs in the session's SecurityStatus. All of it is read anew for each condition, so a
// change of state counts from the next check on.
constexpr std::uint8_t kAlways = 0x00;
constexpr std::uint8_t kNever = 0xFF;
constexpr std::uint8_t kAllConditions = 0x80;
constexpr std::uint8_t kSecureMessaging = 0x40;
constexpr std::uint8_t kExternalAuthentication = 0x20;
constexpr std::uint8_t kUserAuthentication = 0x10;
constexpr std::uint8_t kDeviceAuthenticationMechanism = 0x8C;
constexpr std::uint8_t kPinMechanism = 0x00;

// What the authentication templates of a security environment accept.
struct Environment {
    std::vector<std::uint8_t> deviceKeys;
    std::vector<std::uint8_t> pins;
};

// Gives nothing when the object or its 7B value is missing or does not parse. A template whose 80
// or 83 is absent or not exactly one byte is skipped, and the remaining ones still count.
std::optional<Environment> ReadEnvironment(SimulatedCard& card, std::uint8_t number) {
    const SecurityObject* se =
        card.Profile().securityObjects.Find(SdoClassByte::kSecurityEnvironment, number);
    if (se == nullptr) return std::nullopt;
    const auto crt = se->values.find(Bytes{0x7B});
    if (crt == se->values.end()) return std::nullopt;
    const auto templates = ParseTlv(crt->second);
    if (!templates) return std::nullopt;
    Environment environment;
    for (const TlvElement& at : *templates) {
        if (at.tag != Bytes{0xA4}) continue;
        const auto mechanism = FindElement(at.value, Bytes{0x80});
        const auto reference = FindElement(at.value, Bytes{0x83});
        if (!mechanism || !reference || mechanism->size() != 1 || reference->size() != 1) continue;
        if ((*mechanism)[0] == kDeviceAuthenticationMechanism)
            environment.deviceKeys.push_back((*reference)[0]);
        if ((*mechanism)[0] == kPinMechanism) environment.pins.push_back((*reference)[0]);
    }
    return environment;
}

bool Contains(const std::vector<std::uint8_t>& list, std::uint8_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Collects one result per method bit, then joins them. For example, 52 holds with secure messaging
// or a verified PIN of environment 2, while D2 (the same with b8 set) needs both.
bool Holds(SimulatedCard& card, const CommandApdu& command, std::uint8_t condition) {
    if (condition == kAlways) return true;
    if (condition == kNever) return false;
    const std::uint8_t methods =
        condition & (kSecureMessaging | kExternalAuthentication | kUserAuthentication);
    // Without this exit a condition such as 81 would be met, because all_of over an empty list is
    // true.
    if (methods == 0) return false;
    const auto environment = ReadEnvironment(card, condition & 0x0F);

    std::vector<bool> results;
    if ((condition & kSecureMessaging) != 0) results.push_back(command.secureMessaging);
    if ((condition & kExternalAuthentication) != 0) {
        const Sm::CardSecurityLayer* security = card.Security();
        const auto key = security != nullptr ? security->AuthenticatedKey() : std::nullopt;
        // The command itself must be protected: a key authenticated earlier does not help a plain
        // command.
        results.push_back(command.secureMessaging && key && environment &&
                          Contains(environment->deviceKeys, *key));
    }
    if ((condition & kUserAuthentication) != 0) {
        bool verified = false;
        if (environment) {
            // One verified PIN of the environment is enough, even with b8 set, which joins the
            // kinds of condition and not the PINs.
            for (std::uint8_t pin : environment->pins)
                verified = verified || card.Session<SecurityStatus>().verifiedPins.count(pin) != 0;
        }
        results.push_back(verified);
    }
    if ((condition & kAllConditions) != 0)
        return std::all_of(results.begin(), results.end(), [](bool b) { return b; });
    return std::any_of(results.begin(), results.end(), [](bool b) { return b; });
}

}  // namespace

bool EnforcesAccessRules(SimulatedCard& card) {
    const CardProfile& profile = card.Profile();
    return profile.configurable && profile.appletStatus && *profile.appletStatus >= 2;
}

// For the rules 03 00 FF, mode 03 has bits 02 and 01; 02 takes condition 00 and is granted, 01
// takes FF and is refused.
bool Grants(SimulatedCard& card, const CommandApdu& command, const Bytes& rules, std::uint8_t operation) {
    if (!EnforcesAccessRules(card) || rules.empty()) return true;
    std::size_t at = 0;
    while (at < rules.size()) {
        const std::uint8_t mode = rules[at++];
        // The walk starts at b7, so b8 of a mode byte is ignored and takes no condition byte.
        for (std::uint8_t bit = 0x40; bit != 0; bit >>= 1) {
            if ((mode & bit) == 0) continue;
            if (at >= rules.size()) return false;  // a rule cut short grants nothing
            // Consumed for every set bit, also those of other operations, or the following bytes
            // would be read out of step.
            const std::uint8_t condition = rules[at++];
            if (bit == operation && Holds(card, command, condition)) return true;
        }
    }
    return false;
}

}  // namespace Orv::CardSim
