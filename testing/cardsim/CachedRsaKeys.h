// RSA-2048 test keys made once and kept as test data, so that the many test processes of one run (CTest runs
// each test case in a process of its own) do not each spend time generating the same keys.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace Orv::CardSim {

// The key named by the label ("[A-Za-z0-9-]+"): read from the key folder when a run made it already, else
// generated and stored there (readable by its owner only; a rename makes concurrent writers safe). The folder
// is ORV_CARDSIM_KEY_DIR when set, else the build's own folder of simulator keys. Without a usable folder the
// key is generated for this process only. These are test keys: never production material.
std::shared_ptr<EVP_PKEY> CachedRsaKey(const std::string& label);

}  // namespace Orv::CardSim
