// The names of the PKCS#11 return values, for the module's log lines.
#pragma once

#include <map>
#include <string>

#include "pkcs11/Pkcs11.h"

namespace Orv::Middleware::Pkcs11 {

// Exactly the return values of the 2.20 standard, spelled as in its header.
const std::map<CK_RV, std::string>& CkrNames();

// The name of a return value; empty for a value that is not in the table.
std::string CkrName(CK_RV rv);

}  // namespace Orv::Middleware::Pkcs11
