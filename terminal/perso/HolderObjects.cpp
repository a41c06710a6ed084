// The holder's PINs and private keys shared by the national eID and the Tov/Pev configuration scripts.
#include "terminal/perso/HolderObjects.h"

#include <algorithm>

#include "JobDocumentH.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/RsaKeyImport.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/ScriptData.h"

namespace Orv::Middleware::Terminal {

namespace {

constexpr std::uint16_t Word = DefaultHeaderWord;  // 9C and 9D of every object: FF00
// Bytes of the modulus, so 2048 bits. CheckTwoKeyCardJob measures job keys against the same 256
// before any card command; a change here needs the same change there, or keys pass the check and
// then miss the size of their object.
constexpr std::uint16_t RsaKeySize = 256;

// The rule strings are hex text that Hex turns into bytes when the object is built, two digits to
// a byte. Each string belongs to one object, and PinChRules is not interchangeable with PinRules
// of the Nal script: the two differ in their fourth byte.
constexpr char PinChRules[] = "F3A7A7BCA6A6F3FFFFFFAEA7F3FFFFFFFFAD";
constexpr char PinSignRules[] = "F3A9A9BCA6A7F3FFFFB8AEAD";
constexpr char PukRules[] = "F3A9A7BCA6A7F3FFADB8AEAD";
constexpr char AuthenticationKeyRules[] = "FBA6A6BAA6A6A6FBBABABABABAA7FBAEAEFFAEAEAD";
constexpr char SigningKeyRules[] = "FBA6A6FFA6A6A6FBBBBBFFBABAA7FBAEAEFFAEAEAD";

// Builds the object in memory only; nothing reaches the card until the caller creates it there and
// then fills it. The length limits are part of the object, so they have to agree with the limits
// CheckJobPins is given for job values.
std::shared_ptr<Pin> MakePin(Card& card, const char* reference, const char* rules, std::uint8_t a5Byte03,
                             std::uint8_t maxLength, std::uint8_t minLength, const ByteVector& value) {
    auto pin = std::make_shared<Pin>(&card, reference, Hex(rules), 6, 6, Word, Word, 1, 2, a5Byte03);
    pin->SetMaxLength(maxLength);
    pin->SetMinLength(minLength);
    pin->SetValue(value);
    return pin;
}

// length does double duty: it is the number of characters generated and also the object's maximum
// length, so a generated value fills its PIN completely. With 8 and 6 the value has 8 characters,
// while a later one of 6 or 7 would still be within the object's limits.
void WriteGeneratedPin(const ScriptFrame& frame, const std::string& name, const char* reference,
                       const char* rules, std::uint8_t a5Byte03, std::uint8_t length, std::uint8_t minLength,
                       bool announced) {
    // Held until the function returns, so the value is still there for whichever of the two write
    // paths below runs.
    const SecretBytes value(GeneratedPinValue(length));
    const auto pin = MakePin(frame.GetCard(), reference, rules, a5Byte03, length, minLength, value.Get());
    if (announced) {
        frame.CreateAndPersonalize(name, pin, "object");
    } else {
        // Same two steps as the announced path, creation first because the update needs an object
        // to fill. The name is not used here, as no progress text is sent.
        frame.CreateQuietly(pin);
        frame.GetCard().UpdateObject<Pin>(pin);
    }
}

}  // namespace

namespace {

using ChipData = JobDocument::Job_Card_ContactChipData;

// Every identity text of the job with the setter of its field.
const std::pair<JobTextField, void (FileIdentity::*)(const std::string&)> IdentitySetters[] = {
    {&ChipData::FirstName, &FileIdentity::SetFirstName},
    {&ChipData::LastName, &FileIdentity::SetLastName},
    {&ChipData::BirthDate, &FileIdentity::SetBirthDate},
    {&ChipData::BirthPlace, &FileIdentity::SetBirthPlace},
    {&ChipData::Gender, &FileIdentity::SetGender},
    {&ChipData::Residence, &FileIdentity::SetResidence},
    {&ChipData::Oib, &FileIdentity::SetOib},
    {&ChipData::Employer, &FileIdentity::SetEmployer},
    {&ChipData::Department, &FileIdentity::SetDepartment},
    {&ChipData::Function, &FileIdentity::SetFunction},
    {&ChipData::ReferenceNumber, &FileIdentity::SetReferenceNumber},
    {&ChipData::Additional, &FileIdentity::SetAdditional},
    {&ChipData::Nationality, &FileIdentity::SetNationality},
};

// Shared body of both PrepareIdentityFile overloads, which differ only in the filter they pass. It
// walks the setter table, so a new identity text needs one new table row and no new code here. The
// content is not measured against the 260 bytes at this point; CheckFitsFile does that once the
// file is filled.
std::shared_ptr<FileIdentity> IdentityFile(const ScriptFrame& frame, const ChipData& chip,
                                           const std::function<bool(JobTextField)>& included) {
    frame.Progress("Prepare EF.Identity file.");
    auto identity = std::make_shared<FileIdentity>(&frame.GetCard(), "CD00CD01", 0,
                                                   Hex(ScriptData::HolderDataRules), 260);
    // The null test comes before the text is dereferenced, so a text the job lacks leaves its
    // field unset. A job with a FirstName but no Employer leads to a call of SetFirstName and none
    // of SetEmployer, and no error.
    for (const auto& [field, setter] : IdentitySetters)
        if (included(field) && chip.*field != nullptr) ((*identity).*setter)(*(chip.*field));
    return identity;
}

}  // namespace

// A field is matched by comparing pointers to members, not by name. A text added to the setter
// table therefore stays out of the files made through this overload until the calling script lists
// it.
std::shared_ptr<FileIdentity> PrepareIdentityFile(const ScriptFrame& frame, const ChipData& chip,
                                                  std::initializer_list<JobTextField> fields) {
    // Capturing the list by reference is sound because IdentityFile uses the filter only while it
    // runs and does not keep it.
    return IdentityFile(frame, chip, [&](JobTextField field) {
        return std::find(fields.begin(), fields.end(), field) != fields.end();
    });
}

// Takes whatever the setter table holds, so a new row there changes the identity file of each
// script that calls this overload, the Nal script among them.
std::shared_ptr<FileIdentity> PrepareIdentityFile(const ScriptFrame& frame, const ChipData& chip) {
    return IdentityFile(frame, chip, [](JobTextField) { return true; });
}

std::shared_ptr<FileCardInfo> PrepareCardInfoFile(const ScriptFrame& frame,
                                                  const JobDocument::Job_Card_ContactChipData& chip,
                                                  const std::string& progress) {
    frame.Progress(progress);
    auto cardInfo = std::make_shared<FileCardInfo>(&frame.GetCard(), "CD00CD03", 0,
                                                   Hex(ScriptData::HolderDataRules), 260);
    // Pairs the job's own pointers with their setters, in the order the setters are called. The
    // table is local because it holds values of this one job, unlike the identity table, which
    // holds pointers to members and serves every job.
    const std::pair<const std::string*, void (FileCardInfo::*)(const std::string&)> fields[] = {
        {chip.CardNumber, &FileCardInfo::SetCardNumber},
        {chip.IssueDate, &FileCardInfo::SetIssueDate},
        {chip.ExpirationDate, &FileCardInfo::SetExpirationDate},
        {chip.Issuer, &FileCardInfo::SetIssuer},
        {chip.IssuingState, &FileCardInfo::SetIssuingState},
    };
    for (const auto& [value, setter] : fields)
        if (value != nullptr) ((*cardInfo).*setter)(*value);
    return cardInfo;
}

// Works in memory: the results go through the slots' pointers into the calling script's members. A
// member that is still null afterwards tells the script that the job had no certificate of that
// type, so those members have to be null before the call.
void PrepareCertificateFiles(const ScriptFrame& frame, const JobDocument::Job_Card_ContactChipData& chip,
                             std::initializer_list<CertificateSlot> slots, const CertificateFileMaker& make) {
    if (chip.Certificates == nullptr) return;
    for (const auto& entry : chip.Certificates->Certificate) {
        const ByteVector certificate = ScriptData::JobBytes(entry.Certificate);
        const std::uint8_t type = ReadTypeAttribute(entry.type);
        const CertificateSlot* slot = nullptr;
        for (const CertificateSlot& candidate : slots)
            if (candidate.type == type) slot = &candidate;
        // The slot is dereferenced in the next statement, so this line depends on RejectJob
        // throwing and not returning.
        if (slot == nullptr) ScriptData::RejectJob("Certificate type not known.");
        frame.Progress(std::string("Prepare ") + slot->name + " file.");
        *slot->file = make(slot->path, certificate);
    }
}

// Runs while the card is being written, so the job must have passed CheckJobPins before. The order
// is fixed: holder PIN, signature PIN, PUK.
void WriteHolderPins(const ScriptFrame& frame, const JobDocument::Job_Card_ContactChipData& chip) {
    bool holderPinWritten = false;
    if (chip.Pins != nullptr) {
        for (const auto& entry : chip.Pins->Pin) {
            // Dereferenced without a null test: CheckJobPins counts a missing value as 0 bytes and
            // refuses it when the minimum is 6.
            const SecretBytes value(ScriptData::JobBytes(*entry.InitialValue));
            if (ReadTypeAttribute(entry.type) != 1)
                throw TerminalException(TerminalError::OperationNotAllowed, "PIN type not supported.");
            const auto pin = MakePin(frame.GetCard(), "02", PinChRules, 1, 8, 6, value.Get());
            frame.CreateAndPersonalize("SDO.PinCH", pin, "object");
            holderPinWritten = true;
        }
    }
    // Also reached when the job has a PIN list with no entries. The limits 8 and 6 equal those of
    // a job PIN above, so the object is the same whichever way its value came about.
    if (!holderPinWritten) WriteGeneratedPin(frame, "SDO.PinCH", "02", PinChRules, 1, 8, 6, false);
    WriteGeneratedPin(frame, "SDO.PinSign", "01", PinSignRules, 1, 8, 6, true);
    WriteGeneratedPin(frame, "SDO.PUK", "05", PukRules, 2, 10, 10, true);
}

// Creates only the objects the job has keys for: without a key list it writes nothing, and with a
// type 1 key alone the signing object is not created. The Nal script differs here, creating both
// objects in any case.
void WriteHolderPrivateKeys(const ScriptFrame& frame, const JobDocument::Job_Card_ContactChipData& chip) {
    if (chip.AsymmetricKeys == nullptr) return;
    Card& card = frame.GetCard();
    for (const auto& entry : chip.AsymmetricKeys->AsymmetricKey) {
        std::shared_ptr<PrivateKey> key;
        switch (ReadTypeAttribute(entry.type)) {
            case 1:
                key = std::make_shared<PrivateKey>(&card, "01", Hex(AuthenticationKeyRules), RsaKeySize, 0,
                                                   Word, Word);
                frame.Create("Create SDO.PrKCHAuth object.", key);
                break;
            case 2:
                key = std::make_shared<PrivateKey>(&card, "02", Hex(SigningKeyRules), RsaKeySize, 1, Word,
                                                   Word);
                frame.Create("Create SDO.PrKCHSign object.", key);
                break;
            default:
                throw TerminalException(TerminalError::OperationNotAllowed,
                                        "Private key type not supported.");
        }
        // The decoded key lives in a temporary that lasts until the end of this statement, long
        // enough for the import to take the components into the object. The object was created on
        // the card above, so the next statement only has to fill it.
        ImportRsaPrivateKey(SecretBytes(ScriptData::JobBytes(*entry.PrivateKey)).Get(), {}, *key, 0);
        frame.Personalize("Personalize SDO.PrK* object.", key);
    }
}

}  // namespace Orv::Middleware::Terminal
