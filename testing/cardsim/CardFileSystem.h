// The simulated card's file commands over the profile's file tree (CardProfile::masterFile): SELECT of the
// master file, by file identifier and by path, READ BINARY, UPDATE BINARY, CREATE FILE and DELETE FILE, with
// the status words of ISO/IEC 7816-4. The current file is session state: a reset selects the master file
// again. Handlers see plain commands, so all of this works alike with and without secure messaging.
#pragma once

namespace Orv::CardSim {

class SimulatedCard;

// Registers the file commands on the card; SimulatedCard does so for every profile that has a file tree.
void InstallFileSystem(SimulatedCard& card);

}  // namespace Orv::CardSim
