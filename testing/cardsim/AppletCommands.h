// The applet's proprietary commands on the simulated card: GET and SET APPLET STATUS (80 81 / 80 80) and
// GET APPLET VERSION (80 26), answered from the profile's appletStatus and appletVersion.
#pragma once

namespace Orv::CardSim {

class SimulatedCard;

void RegisterAppletCommands(SimulatedCard& card);

}  // namespace Orv::CardSim
