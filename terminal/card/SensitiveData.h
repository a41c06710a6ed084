// Buffers and commands that carry secrets (PIN values, key components): their bytes are wiped before the
// memory is given up.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "terminal/ApduCommand.h"
#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

inline void WipeBytes(ByteVector& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

inline void WipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// A byte buffer that wipes itself when it goes out of scope.
class WipedBytes {
public:
    WipedBytes() = default;
    explicit WipedBytes(ByteVector bytes) : bytes_(std::move(bytes)) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { WipeBytes(bytes_); }

    ByteVector& Get() { return bytes_; }
    const ByteVector& Get() const { return bytes_; }

private:
    ByteVector bytes_;
};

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
