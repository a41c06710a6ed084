// Short-form command and response APDUs (ISO/IEC 7816-4) and the interface of whatever transmits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

// Carries card commands and their answers as plain values between callers and whatever implements
// ICommandHandler. A command holds its header bytes, owned data and expected length, and has no
// setters, so its fields change only by assignment. Execute takes a command and returns a response
// whose status word the caller must inspect, because a card's refusal arrives as a normal answer,
// not an exception.
class ApduCommand {
public:
    ApduCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint8_t le)
        : cla_(cla), ins_(ins), p1_(p1), p2_(p2), le_(le) {}
    ApduCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, ByteVector data,
                std::uint8_t le)
        : cla_(cla), ins_(ins), p1_(p1), p2_(p2), data_(std::move(data)), le_(le) {}
    ApduCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                const std::uint8_t* data, std::size_t length, std::uint8_t le)
        : cla_(cla), ins_(ins), p1_(p1), p2_(p2), le_(le) {
        // A null pointer or zero length gives a command without data, and the pointer is never
        // used in arithmetic.
        if (data != nullptr && length > 0) data_.assign(data, data + length);
    }
    ApduCommand(const ApduCommand&) = default;
    ApduCommand& operator=(const ApduCommand&) = default;
    // Declaring the virtual destructor suppresses the implicit moves, so they are requested here;
    // otherwise moving a command would copy its data.
    ApduCommand(ApduCommand&&) = default;
    ApduCommand& operator=(ApduCommand&&) = default;
    virtual ~ApduCommand() = default;

    std::uint8_t GetCla() const { return cla_; }
    std::uint8_t GetIns() const { return ins_; }
    std::uint8_t GetP1() const { return p1_; }
    std::uint8_t GetP2() const { return p2_; }
    const ByteVector& GetData() const { return data_; }
    std::uint8_t GetLe() const { return le_; }

private:
    std::uint8_t cla_;
    std::uint8_t ins_;
    std::uint8_t p1_;
    std::uint8_t p2_;
    ByteVector data_;
    std::uint8_t le_;
};

class ApduResponse {
public:
    ApduResponse() = default;
    explicit ApduResponse(std::uint16_t statusWord) : statusWord_(statusWord) {}
    ApduResponse(std::uint16_t statusWord, ByteVector data)
        : statusWord_(statusWord), data_(std::move(data)) {}
    ApduResponse(const ApduResponse&) = default;
    ApduResponse& operator=(const ApduResponse&) = default;
    // The exchange leaves the source's data empty, while its status word stays as it was.
    ApduResponse(ApduResponse&& other) noexcept
        : statusWord_(other.statusWord_), data_(std::exchange(other.data_, {})) {}
    ApduResponse& operator=(ApduResponse&& other) noexcept {
        statusWord_ = other.statusWord_;
        // The old bytes pass through a temporary, so assigning a response to itself keeps its
        // data.
        data_ = std::exchange(other.data_, {});
        return *this;
    }

    std::uint16_t GetStatusWord() const { return statusWord_; }
    // The high byte is SW1 and the low byte SW2: 0x6A82 gives 0x6A and 0x82.
    std::uint8_t GetSw1() const { return static_cast<std::uint8_t>(statusWord_ >> 8); }
    std::uint8_t GetSw2() const { return static_cast<std::uint8_t>(statusWord_ & 0xFF); }
    const ByteVector& GetData() const { return data_; }

private:
    // A default response holds 0, which differs from the success word 0x9000, so it can't pass for
    // a successful answer.
    std::uint16_t statusWord_ = 0;
    ByteVector data_;
};

// Anything that can transmit an APDU and give exclusive use of the card.
class ICommandHandler {
public:
    virtual std::uint8_t GetMaxDataSize() = 0;
    virtual void BeginTransaction() = 0;
    virtual void EndTransaction() = 0;
    virtual bool IsCardPresent() = 0;
    virtual void Reconnect() = 0;
    // Returns whatever the card answered; raises TerminalException only when the exchange itself fails.
    virtual ApduResponse Execute(const ApduCommand& command) = 0;
    // Lets a handler be destroyed through a pointer to this interface.
    virtual ~ICommandHandler() = default;
};

}  // namespace Orv::Middleware::Terminal
