// The Tov corporate card's configuration script, which Pev cards run too: EF.SN rewritten, EF.DIR written,
// DF.Data with the holder's identity, card data and (when the job has one) portrait, DF.Cert with the
// authentication and signing certificates, three PINs, the holder's private keys, the device key sets and
// fifteen security environments; no PKCS#15 directory files and no EF.SOD.
//
// Deployment values read from the device key file (DeviceKeys.h), section [TovCorporateCard]:
//   DevPersoEnc, DevPersoMac   the personalisation key set (reference 10)
//   DevUserEnc, DevUserMac     the key set of the class's type-4 channel (reference 0C)
#pragma once

#include "terminal/card/Card.h"

namespace Orv::Middleware::Terminal {

void ConfigureTovCorporateCard(Card& card, const JobDocument::Job_Card_ContactChipData& chipData);

}  // namespace Orv::Middleware::Terminal
