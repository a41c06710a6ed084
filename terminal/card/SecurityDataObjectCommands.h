// Reading and writing the card's security data objects with GET DATA and PUT DATA: one reader, one creator
// (the header template) and one updater (the value template) per object class. The routines open no
// transaction and no secure channel; callers hold them. Card failures arrive as code -5 with the status word.
#pragma once

#include <memory>
#include <string>

#include "terminal/ByteVector.h"
#include "terminal/card/SecurityDataObject.h"

namespace Orv::Middleware::Terminal {

class Card;

// Class bytes of the SDO tag BF cc rr.
namespace SdoClass {
inline constexpr std::uint8_t Pin = 0x81;
inline constexpr std::uint8_t SecretKey = 0x8A;
inline constexpr std::uint8_t PrivateKey = 0x90;
inline constexpr std::uint8_t PublicKey = 0xA0;
inline constexpr std::uint8_t DiffieHellman = 0xA1;
inline constexpr std::uint8_t SecurityEnvironment = 0xFB;
}  // namespace SdoClass

// The GET DATA header list 4D { 70 { BF cc rr { request } } } as hexadecimal text; request is hex text such
// as "A080" or "A3029700". The identifier must be two hexadecimal digits (code -4 otherwise).
std::string SdoHeaderList(std::uint8_t classByte, const std::string& identifier, const std::string& request);

// GET DATA 00 CB 3F FF with the header list (hex text) as data; returns the answer's data.
ByteVector GetSdoData(Card& card, const std::string& headerList);

std::shared_ptr<Pin> ReadPinSdo(Card& card, const std::string& identifier);
std::shared_ptr<PrivateKey> ReadPrivateKeySdo(Card& card, const std::string& identifier);
std::shared_ptr<PublicKey> ReadPublicKeySdo(Card& card, const std::string& identifier);
std::shared_ptr<SecretKey> ReadSecretKeySdo(Card& card, const std::string& identifier);
std::shared_ptr<SecurityEnvironment> ReadSecurityEnvironmentSdo(Card& card, const std::string& identifier);
std::shared_ptr<DiffieHellman> ReadDiffieHellmanSdo(Card& card, const std::string& identifier);

// One PUT DATA of the header template.
void CreatePinSdo(Card& card, const std::shared_ptr<Pin>& pin);
void CreatePrivateKeySdo(Card& card, const std::shared_ptr<PrivateKey>& key);
void CreatePublicKeySdo(Card& card, const std::shared_ptr<PublicKey>& key);
void CreateSecretKeySdo(Card& card, const std::shared_ptr<SecretKey>& key);
void CreateSecurityEnvironmentSdo(Card& card, const std::shared_ptr<SecurityEnvironment>& environment);
void CreateDiffieHellmanSdo(Card& card, const std::shared_ptr<DiffieHellman>& parameters);

// At most one PUT DATA of the value template with the object's present optional fields; nothing is sent when
// none is present.
void UpdatePinSdo(Card& card, const std::shared_ptr<Pin>& pin);
void UpdatePrivateKeySdo(Card& card, const std::shared_ptr<PrivateKey>& key);
void UpdatePublicKeySdo(Card& card, const std::shared_ptr<PublicKey>& key);
void UpdateSecretKeySdo(Card& card, const std::shared_ptr<SecretKey>& key);
void UpdateSecurityEnvironmentSdo(Card& card, const std::shared_ptr<SecurityEnvironment>& environment);
void UpdateDiffieHellmanSdo(Card& card, const std::shared_ptr<DiffieHellman>& parameters);

}  // namespace Orv::Middleware::Terminal
