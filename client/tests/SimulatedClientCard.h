// A simulated eID card in a reader of the scripted PC/SC, reached the way the Client reaches a card: a real
// PC/SC connection and the card-class object the ATR registry builds for it. The device key file with the
// simulator's test keys is in place while it lives, so type-4 channels open for real.
//
// Helpers model what the tests need of the card: PINs with tries and the A5/03 attribute, the VERIFY
// commands each PIN received, and an applet that reports "Locked" once its blockable PINs are blocked.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/PcscApi.h"
#include "platform/testing/FakePcsc.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/Card.h"
#include "terminal/winscard/Card.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/FakePcscCard.h"
#include "testing/cardsim/SecurityObjects.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/support/TestKeyFile.h"

namespace Orv::Middleware::Client::Testing {

namespace Sim = Orv::CardSim;

inline constexpr const char* SimulatedReader = "Simulated Reader 0";
inline constexpr const char* DefaultPuk = "87654321";

class SimulatedClientCard {
public:
    explicit SimulatedClientCard(Sim::CardProfile profile = Sim::Profiles::OrvEidCard())
        : simulated(std::move(profile)) {
        simulated.Profile().securityObjects.AddPin(0x05, {DefaultPuk});
        pcsc.AddReader(SimulatedReader);
        Sim::InsertSimulatedCard(pcsc, SimulatedReader, simulated);
        if (Platform::Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) !=
            SCARD_S_SUCCESS)
            throw std::runtime_error("no PC/SC context");
        auto connection = std::make_shared<Terminal::WinSCard::Card>(context, SimulatedReader);
        card = Terminal::AtrRegistry::Instance().CreateCard(SimulatedReader, connection->GetAtr(), connection,
                                                            true);
        // Counts the VERIFY commands by PIN reference and, when asked, makes every wrong presentation cost a
        // try (the simulator refuses a value of the wrong length without spending one) and locks the applet
        // once every blockable PIN is blocked.
        simulated.AddLayer(
            [this](Sim::SimulatedCard& c, const Sim::CommandApdu& command, const Sim::NextStage& next) {
                if (auto refused = answerIns.find(command.ins); refused != answerIns.end())
                    return Sim::ResponseApdu{{}, refused->second};
                Sim::ResponseApdu response = next(command);
                if (command.ins != 0x20) return response;
                ++verifies[command.p2];
                auto& objects = c.Profile().securityObjects;
                if (spendTriesOnAnyWrongValue && !command.data.empty() && response.sw == 0x6700) {
                    const std::uint8_t tries = objects.RemainingTries(command.p2).value_or(0);
                    if (tries == 0) {
                        response = {{}, 0x6983};
                    } else {
                        objects.SetRemainingTries(command.p2, static_cast<std::uint8_t>(tries - 1));
                        response = {{}, static_cast<std::uint16_t>(0x63C0 | (tries - 1))};
                    }
                }
                if (lockWhenBlocked && !blockable.empty()) {
                    bool allBlocked = true;
                    for (std::uint8_t reference : blockable)
                        allBlocked = allBlocked && objects.RemainingTries(reference).value_or(0) == 0;
                    if (allBlocked) c.Profile().appletStatus = 5;
                }
                return response;
            });
        simulated.ClearTrace();
    }
    ~SimulatedClientCard() {
        card.reset();
        Platform::Pcsc().ReleaseContext(context);
    }
    SimulatedClientCard(const SimulatedClientCard&) = delete;
    SimulatedClientCard& operator=(const SimulatedClientCard&) = delete;

    // Sets a PIN's A5/03 attribute byte (2: the lock blocks it) and remembers it for the self-locking
    // applet.
    void SetPinAttribute(std::uint8_t reference, std::uint8_t attribute) {
        Sim::SecurityObject* pin = simulated.Profile().securityObjects.Find(0x81, reference);
        if (pin == nullptr) throw std::logic_error("no such PIN");
        const auto a5 = Sim::FindElement(pin->header, {0xA5}).value_or(Sim::Bytes{});
        pin->header = Sim::SetElement(pin->header, {0xA5}, Sim::SetElement(a5, {0x03}, {attribute}));
        if (attribute == 2) {
            blockable.push_back(reference);
        }
    }

    std::string PinValue(std::uint8_t reference) const {
        return simulated.Profile().securityObjects.PinValue(reference).value_or("");
    }
    int Tries(std::uint8_t reference) const {
        return simulated.Profile().securityObjects.RemainingTries(reference).value_or(-1);
    }
    void SetTries(std::uint8_t reference, std::uint8_t tries) {
        simulated.Profile().securityObjects.SetRemainingTries(reference, tries);
    }
    int Status() const { return simulated.Profile().appletStatus.value_or(-1); }
    void SetStatus(std::uint8_t status) { simulated.Profile().appletStatus = status; }

    Terminal::Testing::TestKeyFile keys;
    Platform::Testing::FakePcsc pcsc;
    Sim::SimulatedCard simulated;
    SCARDCONTEXT context = 0;
    std::shared_ptr<Terminal::Card> card;
    std::map<int, int> verifies;
    // Commands answered with a status word only, by INS, behind the secure messaging (so that the answer
    // comes back protected like the card's own).
    std::map<std::uint8_t, std::uint16_t> answerIns;
    std::vector<std::uint8_t> blockable;
    bool spendTriesOnAnyWrongValue = true;
    bool lockWhenBlocked = true;
};

}  // namespace Orv::Middleware::Client::Testing
