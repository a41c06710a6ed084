// What the configuration scripts write of the holder the same way on several card families: the identity and
// card-information files (every family, each with its own identity fields), and the PINs and private keys
// of the national eID card and the Tov and Pev corporate cards (the same references, access rules, lengths
// and progress texts on both).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "JobDocumentH.h"
#include "terminal/card/File.h"
#include "terminal/perso/ScriptFrame.h"

namespace Orv::Middleware::Terminal {

// An optional text of the job's chip data.
using JobTextField = std::string* JobDocument::Job_Card_ContactChipData::*;

// EF.Identity (CD00CD01, 260 bytes, holder-data rules) after "Prepare EF.Identity file.", holding those of
// the named job texts that the job has.
std::shared_ptr<FileIdentity> PrepareIdentityFile(const ScriptFrame& frame,
                                                  const JobDocument::Job_Card_ContactChipData& chip,
                                                  std::initializer_list<JobTextField> fields);

// EF.Identity as above with every identity text the job has.
std::shared_ptr<FileIdentity> PrepareIdentityFile(const ScriptFrame& frame,
                                                  const JobDocument::Job_Card_ContactChipData& chip);

// The card-information file (CD00CD03, 260 bytes, holder-data rules) after its progress text, holding the
// job's card number, issue and expiry dates, issuer and issuing state where the job has them.
std::shared_ptr<FileCardInfo> PrepareCardInfoFile(const ScriptFrame& frame,
                                                  const JobDocument::Job_Card_ContactChipData& chip,
                                                  const std::string& progress);

// Where a job certificate of one type goes: the file's program name ("EF.CertCHAuth"), its path, and the
// script's member that receives it.
struct CertificateSlot {
    std::uint8_t type;
    const char* name;
    const char* path;
    std::shared_ptr<FileCertificate>* file;
};
// Builds a family's certificate file at the path, holding the certificate.
using CertificateFileMaker =
    std::function<std::shared_ptr<FileCertificate>(const char* path, const ByteVector& certificate)>;

// Each job certificate, in document order, after "Prepare <name> file." into the slot of its type (the last
// of a type wins); a type without a slot stops the script (-4 "Certificate type not known."). Slots the job
// leaves empty are the script's to fill.
void PrepareCertificateFiles(const ScriptFrame& frame, const JobDocument::Job_Card_ContactChipData& chip,
                             std::initializer_list<CertificateSlot> slots, const CertificateFileMaker& make);

// SDO.PinCH (02) from each job PIN of type 1, or a generated one written without progress texts when the job
// has none; then a generated SDO.PinSign (01, 8 characters) and SDO.PUK (05, 10 characters). Another PIN
// type stops the script (-7 "PIN type not supported."). Values are wiped once written.
void WriteHolderPins(const ScriptFrame& frame, const JobDocument::Job_Card_ContactChipData& chip);

// Each job asymmetric key of type 1 as SDO.PrKCHAuth (01) and of type 2 as SDO.PrKCHSign (02), created and
// then filled from its private key; another type stops the script (-7 "Private key type not supported.").
void WriteHolderPrivateKeys(const ScriptFrame& frame, const JobDocument::Job_Card_ContactChipData& chip);

}  // namespace Orv::Middleware::Terminal
