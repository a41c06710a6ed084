// The card's security data objects (PINs, keys, security environments, Diffie-Hellman parameters) as card
// objects. Optional fields are absent until set; the update commands write exactly the present ones, so an
// absent field and a present empty one differ on the card. Fields that hold secrets are wiped when replaced
// or destroyed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/ByteVector.h"
#include "terminal/card/CardObject.h"

namespace Orv::Middleware::Terminal {

// Header words 9C and 9D of objects read from the card (the readers do not take them from the card).
inline constexpr std::uint16_t DefaultHeaderWord = 0xFF00;

// Named by its one-byte reference as two hexadecimal digits ("01").
class SecurityDataObject : public ComplexCardObject {
public:
    SecurityDataObject(Card* card, std::string identifier, ByteVector accessRules, std::uint8_t maxTries,
                       std::uint8_t remainingTries, std::uint16_t word9C, std::uint16_t word9D);
    ~SecurityDataObject() override;

    const ByteVector& GetAccessRules() const { return accessRules_; }
    std::uint8_t GetMaxTries() const { return maxTries_; }
    std::uint8_t GetRemainingTries() const { return remainingTries_; }
    std::uint16_t GetWord9D() const { return word9D_; }
    std::uint16_t GetWord9C() const { return word9C_; }

protected:
    // Kept in step with the card's answers by the PIN operations.
    void SetRemainingTries(std::uint8_t remainingTries) { remainingTries_ = remainingTries; }

private:
    ByteVector accessRules_;
    std::uint8_t maxTries_;
    std::uint8_t remainingTries_;
    std::uint16_t word9D_;
    std::uint16_t word9C_;
};

class Pin : public SecurityDataObject {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::Pin";

    Pin(Card* card, std::string identifier, ByteVector accessRules, std::uint8_t maxTries,
        std::uint8_t remainingTries, std::uint16_t word9C, std::uint16_t word9D, std::uint8_t a5Byte01,
        std::uint8_t a5Byte02, std::uint8_t a5Byte03);
    ~Pin() override;

    std::uint8_t GetA5Byte01() const { return a5Byte01_; }
    std::uint8_t GetA5Byte02() const { return a5Byte02_; }
    std::uint8_t GetA5Byte03() const { return a5Byte03_; }
    const std::optional<std::uint8_t>& GetMaxLength() const { return maxLength_; }
    const std::optional<std::uint8_t>& GetMinLength() const { return minLength_; }
    // A value to be written to the card; never read from it.
    const std::optional<ByteVector>& GetValue() const { return value_; }

    void SetMaxLength(std::uint8_t maxLength) { maxLength_ = maxLength; }
    void SetMinLength(std::uint8_t minLength) { minLength_ = minLength; }
    void SetValue(const ByteVector& value);

    // Present a PIN value to the card, replace it, or set a new one and reset the retry counter. Each keeps
    // RemainingTries in step with the card's answer. An empty value for Verify and Unblock stands for
    // MaxLength + 1 blanks. A wrong value fails with -6, the tries left as two hexadecimal digits in the
    // detail.
    void Verify(const std::string& value);
    void Change(const std::string& oldValue, const std::string& newValue);
    void Unblock(const std::string& newValue);

private:
    std::string BlankValue() const;

    std::uint8_t a5Byte01_;
    std::uint8_t a5Byte02_;
    std::uint8_t a5Byte03_;
    std::optional<std::uint8_t> maxLength_;
    std::optional<std::uint8_t> minLength_;
    std::optional<ByteVector> value_;
};

// Keys have no tries: both counts are 0.
class KeyBase : public SecurityDataObject {
public:
    KeyBase(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t keySize,
            std::uint16_t word9C, std::uint16_t word9D);
    ~KeyBase() override;

    // Key length in bytes (128 for a 1024-bit, 256 for a 2048-bit RSA key).
    std::uint16_t GetKeySize() const { return keySize_; }
    const std::optional<std::uint8_t>& GetValueTemplateByte() const { return valueTemplateByte_; }
    void SetValueTemplateByte(std::uint8_t value) { valueTemplateByte_ = value; }

private:
    std::uint16_t keySize_;
    std::optional<std::uint8_t> valueTemplateByte_;
};

// An RSA private key in CRT form, components big-endian. The private exponent itself is never held.
class PrivateKey : public KeyBase {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::PrivateKey";

    PrivateKey(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t keySize,
               std::uint8_t byte9E, std::uint16_t word9C, std::uint16_t word9D);
    ~PrivateKey() override;

    std::uint8_t GetByte9E() const { return byte9E_; }
    const std::optional<ByteVector>& GetP() const { return p_; }
    const std::optional<ByteVector>& GetQ() const { return q_; }
    // q^-1 mod p
    const std::optional<ByteVector>& GetQInv() const { return qInv_; }
    // d mod (p-1)
    const std::optional<ByteVector>& GetDp() const { return dp_; }
    // d mod (q-1)
    const std::optional<ByteVector>& GetDq() const { return dq_; }

    void SetP(const ByteVector& value);
    void SetQ(const ByteVector& value);
    void SetQInv(const ByteVector& value);
    void SetDp(const ByteVector& value);
    void SetDq(const ByteVector& value);

    // The card signs (INTERNAL AUTHENTICATE) or deciphers (PERFORM SECURITY OPERATION) with this key. The
    // caller has opened the transaction and the secure channel and verified the key's PIN. Any failure is
    // reported as -1 without its cause.
    ByteVector SignWithKey(const ByteVector& data);
    ByteVector DecipherWithKey(const ByteVector& data);

private:
    std::uint8_t byte9E_;
    std::optional<ByteVector> p_;
    std::optional<ByteVector> q_;
    std::optional<ByteVector> qInv_;
    std::optional<ByteVector> dp_;
    std::optional<ByteVector> dq_;
};

class PublicKey : public KeyBase {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::PublicKey";

    PublicKey(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t keySize,
              std::uint16_t word9C, std::uint16_t word9D);
    ~PublicKey() override;

    const std::optional<ByteVector>& GetModulus() const { return modulus_; }
    const std::optional<ByteVector>& GetExponent() const { return exponent_; }
    const std::optional<ByteVector>& GetValue5F4C() const { return value5F4C_; }
    const std::optional<ByteVector>& GetValue5F20() const { return value5F20_; }

    void SetModulus(const ByteVector& value) { modulus_ = value; }
    void SetExponent(const ByteVector& value) { exponent_ = value; }
    void SetValue5F4C(const ByteVector& value) { value5F4C_ = value; }
    void SetValue5F20(const ByteVector& value) { value5F20_ = value; }

private:
    std::optional<ByteVector> modulus_;
    std::optional<ByteVector> exponent_;
    std::optional<ByteVector> value5F4C_;
    std::optional<ByteVector> value5F20_;
};

class SecretKey : public KeyBase {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::SecretKey";

    SecretKey(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t keySize,
              std::uint16_t word9C, std::uint16_t word9D);
    ~SecretKey() override;

    const std::optional<ByteVector>& GetValue90() const { return value90_; }
    const std::optional<ByteVector>& GetValue91() const { return value91_; }

    void SetValue90(const ByteVector& value);
    void SetValue91(const ByteVector& value);

private:
    std::optional<ByteVector> value90_;
    std::optional<ByteVector> value91_;
};

class SecurityEnvironment : public SecurityDataObject {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::SecurityEnvironment";

    SecurityEnvironment(Card* card, std::string identifier, ByteVector accessRules, ByteVector crtData);
    ~SecurityEnvironment() override;

    const ByteVector& GetCrtData() const { return crtData_; }
    const std::optional<ByteVector>& GetValue7B() const { return value7B_; }
    void SetValue7B(const ByteVector& value) { value7B_ = value; }

private:
    ByteVector crtData_;
    std::optional<ByteVector> value7B_;
};

class DiffieHellman : public SecurityDataObject {
public:
    static constexpr std::string_view TypeName = "class Orv::Middleware::Terminal::DiffieHellman";

    DiffieHellman(Card* card, std::string identifier, ByteVector accessRules, std::uint16_t size);
    ~DiffieHellman() override;

    std::uint16_t GetSize() const { return size_; }
    const std::optional<ByteVector>& GetValue98() const { return value98_; }
    const std::optional<ByteVector>& GetValue99() const { return value99_; }
    const std::optional<ByteVector>& GetValue97() const { return value97_; }

    void SetValue98(const ByteVector& value) { value98_ = value; }
    void SetValue99(const ByteVector& value) { value99_ = value; }
    void SetValue97(const ByteVector& value) { value97_ = value; }

private:
    std::uint16_t size_;
    std::optional<ByteVector> value98_;
    std::optional<ByteVector> value99_;
    std::optional<ByteVector> value97_;
};

}  // namespace Orv::Middleware::Terminal
