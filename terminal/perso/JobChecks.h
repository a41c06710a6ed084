// The job's values checked against the card objects they go into, before a script's first card command: a
// job that the card would refuse, or that would leave a card the holder cannot use, stops the script with an
// error that names the value, and the card stays as it was.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "terminal/TerminalException.h"
#include "terminal/card/File.h"

namespace JobDocument {
class Job_Card_ContactChipData;
}

namespace Orv::Middleware::Terminal {

// Every job PIN is of type 1 (else -7 "PIN type not supported.") with an initial value of minLength to
// maxLength bytes, the lengths of the PIN object (-4).
void CheckJobPins(const JobDocument::Job_Card_ContactChipData& chip, std::uint8_t minLength,
                  std::uint8_t maxLength);

// A private-key object a job key of that type fills, by its modulus length in bytes.
struct JobKeySlot {
    std::uint8_t type;
    std::uint16_t modulusBytes;
};
// How a script refuses a job key of a type it has no object for.
struct UnknownKeyType {
    TerminalError code;
    const char* message;
};
// Every job asymmetric key has a type with a slot (else the script's own refusal) and a private key that
// imports as an RSA key of the slot's size; with withPublicKey its public key too (-4 each).
void CheckJobKeys(const JobDocument::Job_Card_ContactChipData& chip, std::initializer_list<JobKeySlot> slots,
                  const UnknownKeyType& unknownType, bool withPublicKey);

// Every job symmetric key is of type 3 (else -7 "Symmetric key type not supported."); the first one's
// EncKey and MacKey, which the administrator key set receives, are 16 bytes each (-4).
void CheckJobSymmetricKeys(const JobDocument::Job_Card_ContactChipData& chip);

// What the national eID, corporate and Nal cards ask alike of a job: its lists, PINs of 6 to 8 bytes, keys of
// types 1 and 2 for 2048-bit objects (else -7 "Private key type not supported.") and the administrator key
// set.
void CheckTwoKeyCardJob(const JobDocument::Job_Card_ContactChipData& chip);

// The file's prepared content fits the size it is created with (-4, naming the file).
void CheckFitsFile(const File& file, const std::string& name);

}  // namespace Orv::Middleware::Terminal
