// The national eID card's configuration script: turns a blank applet (status 1) into a configured card
// (status 2) from one job card's chip data: EF.SN, the PKCS#15 files of the master file, the holder's data
// folder CD00 with the document security object from the signing gateway, the certificate folder C000, three
// PINs, the holder's private keys, the device key sets and fifteen security environments.
//
// Deployment values read from the device key file (DeviceKeys.h), section [OrvEidCard]:
//   DevPersoEnc, DevPersoMac   the personalisation key set (reference 10)
//   DevUserEnc, DevUserMac     the key set of the class's type-4 channel (reference 0C)
#pragma once

#include <functional>

#include "terminal/ByteVector.h"
#include "terminal/card/Card.h"
#include "terminal/perso/SodRequest.h"

namespace Orv::Middleware::Terminal {

// Fetches EF.SOD for data groups 1 to 7 (RequestSod with the module settings file in production).
using SodRequester = std::function<ByteVector(const SodDataGroups& dataGroups)>;

void ConfigureOrvEidCard(Card& card, const JobDocument::Job_Card_ContactChipData& chipData,
                         const SodRequester& requestSod);

}  // namespace Orv::Middleware::Terminal
