// The Tov and Pev corporate cards' configuration script. Files are prepared in memory first; the job is
// checked and the deployment values read before the first card command.
#include "terminal/perso/CorporateCardScript.h"

#include <memory>
#include <string>

#include "JobDocumentH.h"
#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/DeviceKeys.h"
#include "terminal/card/File.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/HolderObjects.h"
#include "terminal/perso/JobChecks.h"
#include "terminal/perso/ScriptData.h"
#include "terminal/perso/ScriptFrame.h"

namespace Orv::Middleware::Terminal {

namespace {

using namespace ScriptData;
using ChipData = JobDocument::Job_Card_ContactChipData;

// Size given to a certificate file for which the job has no certificate. The file is still created
// on the card, with this size and no content set.
constexpr std::uint16_t ContentHeaderSize = 4;

// These 38 hex digits make 19 bytes, the size Prepare gives the EF.DIR file; a longer or shorter
// template needs that number changed with it.
constexpr char DirTemplate[] = "61114F0FA0000005016961736563632E617070";

// The result of SizeWithHeader is dropped because only its refusal matters here. WriteFiles makes
// the same call for the portrait, but by then EF.SN has already been replaced.
void CheckJob(const ChipData& chip) {
    CheckTwoKeyCardJob(chip);
    if (chip.Picture != nullptr) SizeWithHeader(static_cast<std::size_t>(chip.Picture->__size), "Picture");
}

// Carries one job from its data to the card. Prepare fills the member pointers and key pairs, and
// the two write steps then use them without null tests, so Prepare must have finished before
// either runs. The object keeps references to the card and the job data, and both must outlive it.
class CorporateScript {
public:
    CorporateScript(Card& card, const ChipData& chip) : card_(card), frame_(card), chip_(chip) {}

    // An exception in Prepare leaves before OnCard is entered. SetConfigured comes last, so a
    // write step that throws never gets as far as marking the card configured.
    void Run() {
        frame_.Begin();
        Prepare();
        frame_.OnCard([this] {
            WriteFiles();
            WriteSecurityObjects();
            frame_.SetConfigured();
        });
    }

private:
    // A null certificate gives an empty file of ContentHeaderSize; otherwise the size follows the
    // certificate's own length, unlike the health script's fixed size.
    std::shared_ptr<FileCertificate> CertificateFile(const char* path, const ByteVector* certificate) {
        const std::uint16_t size =
            certificate != nullptr ? SizeWithHeader(certificate->size(), "Certificate") : ContentHeaderSize;
        auto file = std::make_shared<FileCertificate>(&card_, path, 0, Hex(CertificateRules), size);
        if (certificate != nullptr) file->SetCertificate(*certificate);
        return file;
    }

    void Prepare() {
        frame_.Progress("Prepare EF.SN file.");
        serialNumber_ = std::make_shared<File>(&card_, "D003", WorkingEf, 0, Hex(PublicFileRules), 12);
        serialNumber_->SetContent(SerialNumberContent(chip_));
        frame_.Progress("Prepare EF.DIR file.");
        dir_ = std::make_shared<File>(&card_, "2F00", WorkingEf, 0, Hex(PublicFileRules), 19);
        dir_->SetContent(Hex(DirTemplate));

        identity_ = PrepareIdentityFile(
            frame_, chip_,
            {&ChipData::FirstName, &ChipData::LastName, &ChipData::BirthDate, &ChipData::Gender,
             &ChipData::Oib, &ChipData::ReferenceNumber, &ChipData::Additional, &ChipData::Nationality});

        cardData_ = PrepareCardInfoFile(frame_, chip_, "Prepare EF.CardData file.");

        // Each entry ties a certificate number to a label, a card path and the member that
        // receives the file.
        PrepareCertificateFiles(
            frame_, chip_,
            {{1, "EF.CertCHAuth", "C000C001", &certAuth_}, {2, "EF.CertCHSign", "C000C002", &certSign_}},
            [this](const char* path, const ByteVector& certificate) {
                return CertificateFile(path, &certificate);
            });
        // A member still null had no certificate in the job. The empty file put in its place lets
        // WriteFiles create both files in every case.
        if (!certAuth_) certAuth_ = CertificateFile("C000C001", nullptr);
        if (!certSign_) certSign_ = CertificateFile("C000C002", nullptr);

        CheckJob(chip_);
        CheckFitsFile(*identity_, "EF.Identity");
        CheckFitsFile(*cardData_, "EF.CardData");
        // Both pairs are looked up under Tov's class name whatever the class of card_, so every
        // card running this script needs that section.
        devPerso_ = LoadDeviceKeyPair(TovCorporateCard::ClassName, "DevPerso");
        devUser_ = LoadDevUserKeyPair(TovCorporateCard::ClassName);
    }

    void WriteFiles() {
        // EF.SN is deleted and created anew with this script's size and rules. EF.DIR is only
        // personalized, never created here, so it has to exist on the card already.
        frame_.DeleteFileIfPresent("Delete existing EF.SN file.", "D003");
        frame_.CreateAndPersonalize("EF.SN", serialNumber_);
        frame_.Personalize("Personalize EF.DIR file.", dir_);
        // The folder goes first because the files that follow have paths inside it, such as
        // CD00CD02 for the portrait.
        frame_.Create("Create DF.Data folder.",
                      std::make_shared<File>(&card_, "CD00", DedicatedFile, 0, Hex(FolderRules), 0));
        frame_.CreateAndPersonalize("EF.Identity", identity_);
        if (chip_.Picture != nullptr) {
            frame_.Progress("Prepare EF.Portrait file.");
            const ByteVector picture = JobBytes(*chip_.Picture);
            auto portrait = std::make_shared<FilePicture>(&card_, "CD00CD02", 0, Hex(HolderDataRules),
                                                          SizeWithHeader(picture.size(), "Picture"));
            portrait->SetPicture(picture);
            frame_.CreateAndPersonalize("EF.Portrait", portrait);
        }
        frame_.CreateAndPersonalize("EF.CardData", cardData_);
        frame_.Create("Create DF.Cert folder.",
                      std::make_shared<File>(&card_, "C000", DedicatedFile, 0, Hex(FolderRules), 0));
        frame_.CreateAndPersonalize("EF.CertCHAuth", certAuth_);
        frame_.CreateAndPersonalize("EF.CertCHSign", certSign_);
    }

    void WriteSecurityObjects() {
        WriteHolderPins(frame_, chip_);
        WriteHolderPrivateKeys(frame_, chip_);

        frame_.WriteDeviceKeySets(devPerso_, devUser_);
        frame_.WriteJobAdministratorKeys(chip_, DeviceKeyRules);

        frame_.WriteEnvironments(AllEnvironments);
    }

    Card& card_;
    ScriptFrame frame_;
    const ChipData& chip_;
    DeviceKeyPair devPerso_, devUser_;
    std::shared_ptr<File> serialNumber_, dir_;
    std::shared_ptr<FileIdentity> identity_;
    std::shared_ptr<FileCardInfo> cardData_;
    std::shared_ptr<FileCertificate> certAuth_, certSign_;
};

}  // namespace

// The temporary script object lives until Run returns, so its references to card and chipData stay
// valid throughout.
void ConfigureTovCorporateCard(Card& card, const ChipData& chipData) {
    CorporateScript(card, chipData).Run();
}

}  // namespace Orv::Middleware::Terminal
