// The health card's configuration script: turns a blank applet (status 1) into a configured health card
// (status 2): EF.DIR and EF.SN rewritten, the PKCS#15 files, DF.Data with the holder's identity and card
// data, DF.Cert with two certificate files, the holder PIN, two RSA key pairs (1024 and 2048 bits), the
// device key sets and the security environments #1 to #10 and #13 to #15. No gateway request.
//
// Deployment values read from the device key file (DeviceKeys.h), section [OrvEidHealthCard]:
//   DevPersoEnc, DevPersoMac   the personalisation key set (reference 10)
//   DevUserEnc, DevUserMac     the key set of the class's type-4 channel (reference 0C)
//   DevAdminEnc, DevAdminMac   the default administrator key set (reference 0A), used when the job has none
//   DefaultPin                 the default initial holder PIN, its bytes in hex ("3132333435" for 12345)
#pragma once

#include "terminal/card/Card.h"

namespace Orv::Middleware::Terminal {

void ConfigureHealthCard(Card& card, const JobDocument::Job_Card_ContactChipData& chipData);

}  // namespace Orv::Middleware::Terminal
