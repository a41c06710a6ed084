// Commands that carry secrets (PIN values, key components): their data is wiped before the memory is given
// up. Secret buffers themselves are SecretBytes.
#pragma once

#include <openssl/crypto.h>

#include "terminal/ApduCommand.h"
#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

// A command whose data field is wiped when the command goes away.
class SensitiveApduCommand : public ApduCommand {
public:
    using ApduCommand::ApduCommand;
    SensitiveApduCommand(const SensitiveApduCommand&) = delete;
    SensitiveApduCommand& operator=(const SensitiveApduCommand&) = delete;
    ~SensitiveApduCommand() override {
        // The vector belongs to this non-const object; only the getter is const.
        const ByteVector& data = GetData();
        if (!data.empty()) OPENSSL_cleanse(const_cast<std::uint8_t*>(data.data()), data.size());
    }
};

}  // namespace Orv::Middleware::Terminal
