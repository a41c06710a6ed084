// RSA test keys made once per build tree and kept as test data, so that the many test processes of one run
// (CTest runs each test case in a process of its own) do not each spend time generating the same keys. The
// shell helper test-key.sh reads and writes the same folder.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace Orv::Testing {

// The folder of the build's test keys: ORV_TEST_KEY_DIR when set, else <build>/test-keys. Empty when the
// program was built without one and the variable is unset.
std::string TestKeyFolder();

// The RSA key of the given size named by the label ("[A-Za-z0-9-]+"): read from the folder when a run made it
// already, else generated and stored there as <label>-rsa<bits>.pem (readable by its owner only). Concurrent
// processes wait for the one that makes a key (a lock file per key), and a key appears under its name only
// when complete (written to a temporary name, then renamed); a file that does not hold a key is made again.
// Without a usable folder the key is generated for this process only. These are test keys: never production
// material.
std::shared_ptr<EVP_PKEY> CachedRsaKey(const std::string& label, unsigned bits = 2048);

// The PEM file of CachedRsaKey(label, bits), for tools that read keys from files. Throws when there is no
// usable folder.
std::string CachedRsaKeyFile(const std::string& label, unsigned bits = 2048);

}  // namespace Orv::Testing
