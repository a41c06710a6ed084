// A simulated smart card: command APDU bytes in, response APDU bytes out. Commands pass the card's own stages
// (response splitting with GET RESPONSE, secure messaging when enabled, command chaining), then the layers a
// test adds, and reach the handler registered for their class and INS. The card keeps a trace of every
// exchange and can be told to fail on purpose.
//
//     SimulatedCard card(Profiles::OrvEidCard());
//     card.Register(CommandClass::Interindustry, 0xB0, ReadBinary);
//     card.ResetAt(3);  // the third command from now resets the card instead of being answered
//     Exchange e = card.Transmit(bytes);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <vector>

#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/sm/CardSecurityLayer.h"

namespace Orv::CardSim {

class SimulatedCard;

// The class byte's family; handlers are registered per family and INS.
enum class CommandClass {
    Interindustry,  // CLA 0x00-0x7F (secure-messaging and chaining bits included)
    Proprietary,    // CLA 0x80-0xFE
    Reader,         // CLA 0xFF: the reader's pseudo-APDUs, such as GET UID
};
CommandClass ClassOf(std::uint8_t cla);

using CommandHandler = std::function<ResponseApdu(SimulatedCard& card, const CommandApdu& command)>;
using NextStage = std::function<ResponseApdu(const CommandApdu& command)>;
// A stage between the wire and the handlers; it may change the command, the response, or answer itself.
using CommandLayer =
    std::function<ResponseApdu(SimulatedCard& card, const CommandApdu& command, const NextStage& next)>;

enum class ExchangeEvent {
    None,     // the card answered
    Reset,    // the card was reset while the command was under way; there is no answer
    Removed,  // the card left the reader; there is no answer
};

struct Exchange {
    Bytes response{};  // empty unless event is None
    ExchangeEvent event = ExchangeEvent::None;
};

struct TraceEntry {
    Bytes command{};
    Bytes response{};
    ExchangeEvent event = ExchangeEvent::None;
    // For a protected command the card accepted: the plain command it carried (CLA without the SM bits).
    std::optional<CommandApdu> unwrapped{};
};

class SimulatedCard {
public:
    explicit SimulatedCard(CardProfile profile);
    SimulatedCard(const SimulatedCard&) = delete;
    SimulatedCard& operator=(const SimulatedCard&) = delete;

    const CardProfile& Profile() const { return profile_; }
    CardProfile& Profile() { return profile_; }
    Bytes Atr() const;

    // One exchange. A card that is not in the reader answers nothing (event Removed) and records nothing.
    Exchange Transmit(ByteSpan command);

    // Replaces the handler of a class and INS.
    void Register(CommandClass commandClass, std::uint8_t ins, CommandHandler handler);
    // Adds a layer inside the ones added before (and inside the card's own stages): the first layer added
    // sees the command first.
    void AddLayer(CommandLayer layer);

    // Secure messaging and device authentication with these device key pairs by reference, replacing any set
    // before; a session under way ends. Profiles with secureMessaging set have it from the start. Commands
    // then pass response splitting, then secure messaging, then chaining: a long protected answer is split
    // after it was wrapped, and each chained chunk is opened and answered (9000, wrapped) on its own.
    void EnableSecureMessaging(std::map<std::uint8_t, Sm::DeviceKeyPair> deviceKeys);
    // The secure-messaging layer, for its test hooks (StartSession, CorruptNextMac, HasSession); null without
    // secure messaging.
    Sm::CardSecurityLayer* Security();
    // Turns the card into another one with this profile (a chip whose applet was installed): the handlers of
    // the new profile replace all others, the session and secure messaging start afresh; layers and reset
    // hooks stay.
    void Become(CardProfile profile);
    // Runs on every reset, power-on and insertion, after the session state was cleared.
    void AddResetHook(std::function<void(SimulatedCard&)> hook);

    // State that lives from one reset to the next (security status, current file, secure-messaging session):
    // one object per type, created by default construction on first use and dropped by every reset. Do not
    // keep the reference across a command that may reset the card.
    template <typename T>
    T& Session() {
        std::lock_guard guard(lock_);
        std::shared_ptr<void>& slot = session_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

    void PowerOff();
    void PowerOn();  // a cold reset
    void Reset();    // a warm reset
    bool IsPowered() const;

    bool IsPresent() const;
    void Remove();
    void Insert();  // comes back powered, as after a reset

    std::vector<TraceEntry> Trace() const;
    void ClearTrace();

    // Faults. n counts the commands from now on: 1 is the next command. Each fires once.
    void ResetAt(std::size_t n);
    void RemoveAt(std::size_t n);
    void AnswerAt(std::size_t n, std::uint16_t statusWord);
    // The same, counting only the commands protected by secure messaging (a class byte of the first
    // interindustry range, or a proprietary one, with both secure-messaging bits): a program that sends none,
    // such as one that only reads the serial number, never meets them.
    void RemoveAtProtected(std::size_t n);
    void AnswerAtProtected(std::size_t n, std::uint16_t statusWord);
    // Every command with this INS is answered with the status word until the faults are cleared.
    void AnswerIns(std::uint8_t ins, std::uint16_t statusWord);
    void ClearFaults();

private:
    struct Fault {
        enum class Kind { Reset, Remove, Answer } kind;
        std::uint16_t statusWord = 0;
    };

    void Setup();
    ResponseApdu Process(ByteSpan command);
    ResponseApdu Secure(const CommandApdu& command);
    ResponseApdu RunLayer(std::size_t index, const CommandApdu& command);
    ResponseApdu Dispatch(const CommandApdu& command);
    void ClearSession();
    void EndSessions();
    void FollowConfiguration();

    mutable std::recursive_mutex lock_;
    CardProfile profile_;
    std::map<std::pair<CommandClass, std::uint8_t>, CommandHandler> handlers_;
    std::vector<CommandLayer> layers_;
    std::unique_ptr<Sm::CardSecurityLayer> security_;
    std::optional<CommandApdu> unwrapped_;  // what the command under way carried, when it came protected
    std::vector<std::function<void(SimulatedCard&)>> resetHooks_;
    std::map<std::type_index, std::shared_ptr<void>> session_;
    std::vector<TraceEntry> trace_;
    std::size_t commandCount_ = 0;
    std::map<std::size_t, Fault> faultsAt_;  // keyed by the command number they hit
    std::size_t protectedCount_ = 0;
    std::map<std::size_t, Fault> faultsAtProtected_;  // keyed by the protected command number they hit
    std::map<std::uint8_t, std::uint16_t> faultsByIns_;
    bool present_ = true;
    bool powered_ = true;
};

}  // namespace Orv::CardSim
