// The Nal corporate card's configuration script: EF.SN rewritten, DF.Data with all identity fields, card
// data and (when the job has one) picture, DF.Cert with two 3072-byte certificate files, the holder PIN, both
// private keys (always created), the device key sets and the security environments #1 to #10 and #13 to #15.
//
// Deployment values read from the device key file (DeviceKeys.h), section [NalCorporateCard]:
//   DevPersoEnc, DevPersoMac   the personalisation key set (reference 10)
//   DevUserEnc, DevUserMac     the key set of the class's type-4 channel (reference 0C)
//   DefaultPin                 the default holder PIN, six decimal digits as their bytes in hex; needed only
//                              for a job without a holder PIN
//   InitialPrivateKey          optional: an RSA-2048 key in CRT form, p, q, dP, dQ and qInv of 128 bytes
//   each,
//                              one after the other in hex; written into both private keys before the job's
#pragma once

#include "terminal/card/Card.h"

namespace Orv::Middleware::Terminal {

void ConfigureNalCorporateCard(Card& card, const JobDocument::Job_Card_ContactChipData& chipData);

}  // namespace Orv::Middleware::Terminal
