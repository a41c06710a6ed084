// Applet status and version on the simulated card.
#include "testing/cardsim/AppletCommands.h"

#include "testing/cardsim/SimulatedCard.h"

namespace Orv::CardSim {
namespace {

constexpr std::uint8_t kHighestStatus = 5;

// 80 81 00 00 01 -> the status byte. An applet that is not installed answers 6700, as the real applet's
// absence looks to the host.
ResponseApdu GetAppletStatus(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    if (!command.data.empty()) return {{}, StatusWord::kWrongLength};
    const auto& status = card.Profile().appletStatus;
    if (!status) return {{}, StatusWord::kWrongLength};
    return {{*status}, StatusWord::kOk};
}

// 80 80 00 00 01 ss: ss up to 5.
ResponseApdu SetAppletStatus(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    if (command.data.size() != 1) return {{}, StatusWord::kWrongLength};
    if (command.data[0] > kHighestStatus) return {{}, StatusWord::kWrongData};
    card.Profile().appletStatus = command.data[0];
    return {{}, StatusWord::kOk};
}

// 80 26 00 00 00 -> the profile's version bytes as they are.
ResponseApdu GetAppletVersion(SimulatedCard& card, const CommandApdu& command) {
    if (command.p1 != 0x00 || command.p2 != 0x00) return {{}, StatusWord::kWrongP1P2};
    if (!command.data.empty()) return {{}, StatusWord::kWrongLength};
    return {card.Profile().appletVersion, StatusWord::kOk};
}

}  // namespace

void RegisterAppletCommands(SimulatedCard& card) {
    card.Register(CommandClass::Proprietary, 0x81, GetAppletStatus);
    card.Register(CommandClass::Proprietary, 0x80, SetAppletStatus);
    card.Register(CommandClass::Proprietary, 0x26, GetAppletVersion);
}

}  // namespace Orv::CardSim
