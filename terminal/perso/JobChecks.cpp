// The scripts' checks of the job against the objects its values go into.
#include "terminal/perso/JobChecks.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "JobDocumentH.h"
#include "terminal/card/RsaKeyImport.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/ScriptData.h"
#include "terminal/perso/ScriptFrame.h"

namespace Orv::Middleware::Terminal {

namespace {

using ScriptData::RejectJob;

std::string Number(std::size_t value) { return std::to_string(value); }

// The key's modulus length in bytes; 0 when the bytes are no RSA private key.
std::size_t PrivateModulusBytes(const ByteVector& der) {
    // OpenSSL's d2i functions move the pointer they are given past what they have read, so they
    // get this copy.
    const unsigned char* at = der.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size())), EVP_PKEY_free);
    // The null test has to come first, since the key type can be asked only of a parsed key.
    // Returning 0 lets the caller treat unreadable bytes and non-RSA keys as one more wrong size.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return 0;
    return static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
}

// Checks in two steps: OpenSSL gives the modulus size, then a trial import shows whether the
// script's own import accepts the key. For a slot of 256 bytes the message asks for 256 * 8 = 2048
// bits; bytes that are no RSA key give 0, which differs from 256, and get that same message.
void CheckPrivateKey(const ByteVector& der, const JobKeySlot& slot) {
    const std::string what = "Job private key of type " + Number(slot.type);
    const std::string wanted = " must be an RSA key of " + Number(slot.modulusBytes * 8) + " bits.";
    if (PrivateModulusBytes(der) != slot.modulusBytes) RejectJob(what + wanted);
    // The import the script makes later, into an object of its own that wipes what it took.
    PrivateKey scratch(nullptr, "00", {}, slot.modulusBytes, 0, DefaultHeaderWord, DefaultHeaderWord);
    // The import's error does not say which job value caused it, so it is raised again as a job
    // error with the key's type in front.
    try {
        ImportRsaPrivateKey(der, {}, scratch, 0);
    } catch (const TerminalException& e) {
        RejectJob(what + ": " + e.GetMessage());
    }
}

// Works in the opposite order to CheckPrivateKey: the modulus is known only after the import into
// the scratch object, so the size is compared last.
void CheckPublicKey(const ByteVector& der, const JobKeySlot& slot) {
    const std::string what = "Job public key of type " + Number(slot.type);
    PublicKey scratch(nullptr, "00", {}, slot.modulusBytes, DefaultHeaderWord, DefaultHeaderWord);
    try {
        ImportRsaPublicKey(der, scratch);
    } catch (const TerminalException& e) {
        RejectJob(what + ": " + e.GetMessage());
    }
    if (!scratch.GetModulus() || scratch.GetModulus()->size() != slot.modulusBytes)
        RejectJob(what + " must be an RSA key of " + Number(slot.modulusBytes * 8) + " bits.");
}

}  // namespace

// A job without PINs passes, since the scripts then supply a holder PIN themselves. Only the type
// and the number of bytes are looked at, not which characters the value holds.
void CheckJobPins(const JobDocument::Job_Card_ContactChipData& chip, std::uint8_t minLength,
                  std::uint8_t maxLength) {
    if (chip.Pins == nullptr) return;
    for (const auto& pin : chip.Pins->Pin) {
        if (ReadTypeAttribute(pin.type) != 1)
            throw TerminalException(TerminalError::OperationNotAllowed, "PIN type not supported.");
        // A missing value counts as length 0, so it fails the minimum below and the scripts can
        // dereference InitialValue later. With limits 6 and 8, lengths 6, 7 and 8 pass, while 5
        // and 9 are refused.
        const auto length =
            pin.InitialValue != nullptr ? static_cast<std::size_t>(pin.InitialValue->__size) : 0;
        if (length < minLength || length > maxLength)
            RejectJob("Job PIN InitialValue must be " + Number(minLength) + " to " + Number(maxLength) +
                      " bytes long.");
    }
}

// The caller's slots decide which key types are known and how long each modulus has to be, and
// unknownType carries the error for the others. The keys are checked in document order and the
// first failure ends the check.
void CheckJobKeys(const JobDocument::Job_Card_ContactChipData& chip, std::initializer_list<JobKeySlot> slots,
                  const UnknownKeyType& unknownType, bool withPublicKey) {
    if (chip.AsymmetricKeys == nullptr) return;
    for (const auto& key : chip.AsymmetricKeys->AsymmetricKey) {
        const std::uint8_t type = ReadTypeAttribute(key.type);
        const JobKeySlot* slot = nullptr;
        for (const JobKeySlot& candidate : slots)
            if (candidate.type == type) slot = &candidate;
        // Has to come before the key checks, which dereference the slot.
        if (slot == nullptr) throw TerminalException(unknownType.code, unknownType.message);
        if (key.PrivateKey != nullptr) CheckPrivateKey(ScriptData::JobBytes(*key.PrivateKey), *slot);
        if (withPublicKey && key.PublicKey != nullptr)
            CheckPublicKey(ScriptData::JobBytes(*key.PublicKey), *slot);
    }
}

void CheckJobSymmetricKeys(const JobDocument::Job_Card_ContactChipData& chip) {
    if (chip.SymmetricKeys == nullptr || chip.SymmetricKeys->SymmetricKey.empty()) return;
    const auto& keySets = chip.SymmetricKeys->SymmetricKey;
    // Every entry's type is checked before any size, so an unsupported type in a later entry is
    // reported even when the first entry's keys have the wrong length.
    for (const auto& entry : keySets)
        if (entry.type != 3)
            throw TerminalException(TerminalError::OperationNotAllowed, "Symmetric key type not supported.");
    const auto& first = keySets.front();
    // Goes through pointers to the two values, so no key bytes are copied. When both have a wrong
    // length, EncKey is the one named.
    for (const auto& [name, value] : {std::pair{"EncKey", &first.EncKey}, std::pair{"MacKey", &first.MacKey}})
        if (value->__size != ScriptData::DeviceKeySize)
            RejectJob(std::string("Job symmetric key ") + name + " must be " +
                      Number(ScriptData::DeviceKeySize) + " bytes long.");
}

// Call it after the file's setters have run, as it measures the content they built and not the
// job's raw texts. Content exactly as long as the file passes: for a file of 260 bytes, 260 is
// accepted and 261 is refused.
void CheckFitsFile(const File& file, const std::string& name) {
    if (file.GetContent().size() > file.GetSize())
        RejectJob("Job data too long for " + name + ": the file holds " + Number(file.GetSize()) + " bytes.");
}

// The numbers repeat what the scripts build: PINs of 6 to 8 bytes as in their MakePin functions,
// and keys of 256 bytes as in their RsaKeySize. Change both sides together. Public keys are left
// out because the scripts import only the private ones.
void CheckTwoKeyCardJob(const JobDocument::Job_Card_ContactChipData& chip) {
    CheckJobLists(chip);
    CheckJobPins(chip, 6, 8);
    CheckJobKeys(chip, {{1, 256}, {2, 256}},
                 {TerminalError::OperationNotAllowed, "Private key type not supported."}, false);
    CheckJobSymmetricKeys(chip);
}

}  // namespace Orv::Middleware::Terminal
