// The card's private-key operations: a signature (MANAGE SECURITY ENVIRONMENT for authentication, then
// INTERNAL AUTHENTICATE) and a decipherment (MANAGE SECURITY ENVIRONMENT for confidentiality, then PERFORM
// SECURITY OPERATION DECIPHER). No transaction, channel or PIN verification is opened here: the caller does
// all three.
#pragma once

#include <cstdint>

#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {

class Card;

// Returns the signature: the card's answer to INTERNAL AUTHENTICATE over the data, sent unchanged.
ByteVector InternalAuthenticate(Card& card, std::uint8_t keyReference, const ByteVector& data);

// Returns the plaintext: the card's answer to PSO DECIPHER of 81 || cryptogram (chained when longer than one
// command carries).
ByteVector PsoDecipher(Card& card, std::uint8_t keyReference, const ByteVector& data);

}  // namespace Orv::Middleware::Terminal
