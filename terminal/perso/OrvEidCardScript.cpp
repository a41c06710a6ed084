// The national eID card's configuration script. The Prepare phase builds every file in memory and fetches
// EF.SOD; nothing reaches the card before it has ended, so a faulty job leaves the card untouched.
#include "terminal/perso/OrvEidCardScript.h"

#include <array>
#include <memory>
#include <string>

#include "JobDocumentH.h"
#include "terminal/Encoding.h"
#include "terminal/TerminalException.h"
#include "terminal/TlvBuilder.h"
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

using ChipData = JobDocument::Job_Card_ContactChipData;

// A certificate file without a certificate is created with just this size.
constexpr std::uint16_t ContentHeaderSize = 4;  // tag, 82, two length bytes

// PKCS#15 contents of the master file.
constexpr char DirTemplate[] = "61114F0FA0000005016961736563632E617070";
// Each eight-byte entry ends in the identifier of a directory file that Prepare builds: 7002,
// 7003, 7005, 7006 and 7001. A path changed there must be changed here too. The length bytes are
// part of the text, so an edit that adds or drops bytes must also correct the lengths around them.
constexpr char OdTemplate[] =
    "A006300404027002A306300404027003A406300404027005A706300404027006A806300404027001";
constexpr char AodTemplate[] =
    "3027300B0C0750494E5369676E30003003040101A1133011030304C0500A0105020106020108800101302530090C0550494E4348"
    "30003003040102A1133011030304C0500A0105020106020108800102302330070C0350554B30003003040105A1133011030304C2"
    "500A0105020106020108800105";
constexpr char PrkdTemplate[] =
    "302F30110C0943485369676E50724B030207803000300D04010103030620400201013000A10B3009300304010102020800302B30"
    "0E0C06434850724B31030207803000300C040102030205600201023000A10B3009300304010202020800";
// The three certificate objects with the paths of the files the script writes them to (C000C001,
// C000C002, C000C006), so that the directory names files that exist.
constexpr char CdTemplate[] =
    "3022300E0C0A4348436572745369676E300030040402C001A10A300830060404C000C001301F300B0C0743484365727431300030"
    "040402C002A10A300830060404C000C0023020300C0C084348436572744341300030040402C010A10A300830060404C000C006";

using namespace ScriptData;

// Being noreturn, it lets a caller use a pointer right after testing it for null.
[[noreturn]] void BadJob(const std::string& message) { RejectJob(message); }

// Everything the job must hold that the steps read without a test, and the job's values against the objects
// they go into, checked before the card is touched.
void CheckJob(const ChipData& chip) { CheckTwoKeyCardJob(chip); }

// One run for one card and one job. Prepare fills the file members and the key pairs, and the two
// write methods then send them in a fixed order without building further content, apart from the
// two folders, which WriteFiles makes on the spot. Run is the one entry, and the write methods
// rely on Prepare having ended normally, since they pass the pointers on untested.
class OrvEidScript {
public:
    OrvEidScript(Card& card, const ChipData& chip, const SodRequester& requestSod)
        : card_(card), frame_(card), chip_(chip), requestSod_(requestSod) {}

    // Prepare stays outside OnCard so that its failures keep their own detail and
    // ClassifyConfigureFailure reports the card as untouched. A failure inside OnCard is reported
    // as a partly configured card instead, so a new step that sends something to the card belongs
    // inside the lambda.
    void Run() {
        frame_.Begin();
        Prepare();
        frame_.OnCard([this] {
            WriteFiles();
            WriteSecurityObjects();
            // The status change comes last: a run that stops earlier leaves the card unconfigured,
            // and the script can be run on it again.
            frame_.SetConfigured();
        });
    }

private:
    // Builds the object in memory; the card learns of it when the frame's Create step gets it.
    // Path and rules are hex text, and the size is what the card file is created with, 0 for the
    // folders.
    std::shared_ptr<File> MakeFile(const char* path, std::uint8_t descriptor, const char* rules,
                                   std::uint16_t size) {
        return std::make_shared<File>(&card_, path, descriptor, 0, Hex(rules), size);
    }
    // The file is exactly as large as its template: the 38 hex digits of DirTemplate give 19 bytes
    // and a size of 19. The size has to be read before the bytes are moved into the file, because
    // the vector's content cannot be relied on afterwards.
    std::shared_ptr<File> MakeTemplateFile(const char* path, const char* rules, const char* content) {
        ByteVector bytes = Hex(content);
        auto file = MakeFile(path, WorkingEf, rules, static_cast<std::uint16_t>(bytes.size()));
        file->SetContent(std::move(bytes));
        return file;
    }
    // A null certificate gives a four-byte file with no certificate set, which PrepareCertificates
    // later recognises by an empty GetCertificate. A certificate of 1000 bytes gives a file of
    // 1004.
    std::shared_ptr<FileCertificate> MakeCertificateFile(const char* path, const ByteVector* certificate) {
        const std::uint16_t size =
            certificate != nullptr ? SizeWithHeader(certificate->size(), "Certificate") : ContentHeaderSize;
        auto file = std::make_shared<FileCertificate>(&card_, path, 0, Hex(CertificateRules), size);
        if (certificate != nullptr) file->SetCertificate(*certificate);
        return file;
    }

    void Prepare() {
        frame_.Progress("Prepare EF.SN file.");
        // The size 12 is the fixed length of SerialNumberContent's result: tag and length byte,
        // five constant bytes, four serial bytes and the closing FF. A change to that layout must
        // change this number.
        serialNumber_ = MakeFile("D003", WorkingEf, PublicFileRules, 12);
        serialNumber_->SetContent(SerialNumberContent(chip_));

        frame_.Progress("Prepare EF.DIR file.");
        dir_ = MakeTemplateFile("2F00", PublicFileRules, DirTemplate);
        frame_.Progress("Prepare EF.CIAInfo file.");
        ciaInfo_ = MakeTemplateFile("5032", PublicFileRules, CiaInfoTemplate);
        frame_.Progress("Prepare EF.OD file.");
        od_ = MakeTemplateFile("5031", PublicFileRules, OdTemplate);
        frame_.Progress("Prepare EF.AOD file.");
        aod_ = MakeTemplateFile("7001", PublicFileRules, AodTemplate);
        frame_.Progress("Prepare EF.PrKD file.");
        prkd_ = MakeTemplateFile("7002", DescriptorRules, PrkdTemplate);
        frame_.Progress("Prepare EF.SKD file.");
        skd_ = MakeTemplateFile("7003", PublicFileRules, SkdTemplate);
        frame_.Progress("Prepare EF.CD file.");
        cd_ = MakeTemplateFile("7005", DescriptorRules, CdTemplate);
        frame_.Progress("Prepare and personalize EF.DCOD file.");
        dcod_ = MakeTemplateFile("7006", PublicFileRules, DcodTemplate);

        identity_ = PrepareIdentityFile(frame_, chip_);

        frame_.Progress("Prepare EF.Picture file.");
        // CheckJob runs further down, so the pointer needs its own test before the next line
        // dereferences it.
        if (chip_.Picture == nullptr) BadJob("Job card holds no picture.");
        const ByteVector picture = JobBytes(*chip_.Picture);
        picture_ = std::make_shared<FilePicture>(&card_, "CD00CD02", 0, Hex(HolderDataRules),
                                                 SizeWithHeader(picture.size(), "Picture"));
        picture_->SetPicture(picture);

        cardInfo_ = PrepareCardInfoFile(frame_, chip_, "Prepare EF.CardInfo file.");

        // The certificate files must exist before the signing request below, which reads the
        // content of all three, placeholders included.
        PrepareCertificates();
        CheckJob(chip_);
        CheckFitsFile(*identity_, "EF.Identity");
        CheckFitsFile(*cardInfo_, "EF.CardInfo");
        // The key sets come from the deployment's key file; without them nothing is sent anywhere.
        devPerso_ = LoadDeviceKeyPair(OrvEidCard::ClassName, "DevPerso");
        devUser_ = LoadDevUserKeyPair(OrvEidCard::ClassName);

        frame_.Progress("Prepare EF.SDO file.");
        // This is the last fetch because it needs every other file of the holder finished. The
        // seven contents go in the order of the data groups, EF.SN first and EF.CertCHCA last, and
        // come from the same objects that WriteFiles later sends. Changing one of these files
        // after this point would leave EF.SOD describing content the card does not hold.
        const ByteVector sod =
            requestSod_({serialNumber_->GetContent(), identity_->GetContent(), picture_->GetContent(),
                         cardInfo_->GetContent(), certAuth_->GetContent(), certSign_->GetContent(),
                         certCa_->GetContent()});
        // The size field has 16 bits: without this test the cast below would turn 65536 bytes into
        // a size of 0. No header is added, since the answer is stored as it came.
        if (sod.size() > 0xFFFF)
            throw TerminalException(TerminalError::InvalidArgument,
                                    "EF.SOD from the signing gateway too large for its card file.");
        sod_ = MakeFile("CD00CD10", WorkingEf, HolderDataRules, static_cast<std::uint16_t>(sod.size()));
        sod_->SetContent(sod);
    }

    // Each row gives the type number, the name for messages, the path and the member to fill. A
    // member still null after the call had no certificate in the job and gets a placeholder, so
    // that WriteFiles and the signing request find three objects in every case.
    void PrepareCertificates() {
        PrepareCertificateFiles(frame_, chip_,
                                {{1, "EF.CertCHAuth", "C000C001", &certAuth_},
                                 {2, "EF.CertCHSign", "C000C002", &certSign_},
                                 {6, "EF.CertCHCA", "C000C006", &certCa_}},
                                [this](const char* path, const ByteVector& certificate) {
                                    return MakeCertificateFile(path, &certificate);
                                });
        // This placeholder has to be set before the CA test below, which dereferences certAuth_.
        if (!certAuth_) certAuth_ = MakeCertificateFile("C000C001", nullptr);
        if (!certSign_) certSign_ = MakeCertificateFile("C000C002", nullptr);
        if (!certCa_) {
            // A job without an authentication certificate may also lack the CA certificate and
            // gets an empty CA file. With an authentication certificate present, the missing CA
            // ends the run while the card is still untouched.
            if (!certAuth_->GetCertificate().empty())
                throw TerminalException(TerminalError::InvalidConfiguration, "CA certificate missing");
            certCa_ = MakeCertificateFile("C000C006", nullptr);
        }
    }

    // The order follows the paths: folder CD00 is created before the files whose paths begin with
    // it, and so is C000. On a repeated run, Create replaces files that the earlier run left
    // behind.
    void WriteFiles() {
        // EF.SN is removed first so that it is created with this run's size and rules. A stopped
        // run may have deleted it already, hence the tolerant variant.
        frame_.DeleteFileIfPresent("Delete existing EF.SN file.", "D003");
        frame_.Create("Create EF.SN file.", serialNumber_);
        frame_.Personalize("Personalize EF.SN file.", serialNumber_);
        // EF.DIR is updated without a Create step, so the script counts on file 2F00 being on the
        // card already.
        frame_.Personalize("Personalize EF.DIR file.", dir_);
        frame_.CreateAndPersonalize("EF.CIAInfo", ciaInfo_);
        frame_.CreateAndPersonalize("EF.OD", od_);
        frame_.CreateAndPersonalize("EF.AOD", aod_);
        frame_.CreateAndPersonalize("EF.PrKD", prkd_);
        frame_.CreateAndPersonalize("EF.SKD", skd_);
        frame_.CreateAndPersonalize("EF.CD", cd_);
        frame_.Create("Create and personalize EF.DCOD file.", dcod_);
        frame_.Personalize("Personalize EF.DCOD file.", dcod_);

        frame_.Create("Create DF.Data folder.", MakeFile("CD00", DedicatedFile, FolderRules, 0));
        frame_.CreateAndPersonalize("EF.Identity", identity_);
        frame_.CreateAndPersonalize("EF.Picture", picture_);
        frame_.CreateAndPersonalize("EF.CardInfo", cardInfo_);
        frame_.CreateAndPersonalize("EF.SOD", sod_);

        frame_.Create("Create DF.Cert folder.", MakeFile("C000", DedicatedFile, FolderRules, 0));
        frame_.CreateAndPersonalize("EF.CertCHAuth", certAuth_);
        frame_.CreateAndPersonalize("EF.CertCHSign", certSign_);
        frame_.CreateAndPersonalize("EF.CertCHCA", certCa_);
    }

    // The environments come after the key sets because their templates name those keys by
    // reference: 10, 0C and 0A. The administrator step reads the job's key list without a test and
    // depends on the checks made in Prepare.
    void WriteSecurityObjects() {
        WriteHolderPins(frame_, chip_);
        WriteHolderPrivateKeys(frame_, chip_);

        frame_.WriteDeviceKeySets(devPerso_, devUser_);
        frame_.WriteJobAdministratorKeys(chip_, DeviceKeyRules);

        frame_.WriteEnvironments(AllEnvironments);
    }

    // The card, the chip data and the requester belong to the caller and are held by reference, so
    // they must outlive this object.
    Card& card_;
    ScriptFrame frame_;
    const ChipData& chip_;
    const SodRequester& requestSod_;
    // Both pairs are loaded in Prepare, so a missing key stops the run before the first card
    // command, not halfway through the security objects.
    DeviceKeyPair devPerso_;
    DeviceKeyPair devUser_;
    // Null until Prepare assigns them.
    std::shared_ptr<File> serialNumber_, dir_, ciaInfo_, od_, aod_, prkd_, skd_, cd_, dcod_, sod_;
    std::shared_ptr<FileIdentity> identity_;
    std::shared_ptr<FilePicture> picture_;
    std::shared_ptr<FileCardInfo> cardInfo_;
    std::shared_ptr<FileCertificate> certAuth_, certSign_, certCa_;
};

}  // namespace

// The script is a temporary that lives for this one call, so its references to the arguments stay
// valid throughout. A normal return means the status change went through; after a
// TerminalException, ClassifyConfigureFailure tells what state the card is in.
void ConfigureOrvEidCard(Card& card, const ChipData& chipData, const SodRequester& requestSod) {
    OrvEidScript(card, chipData, requestSod).Run();
}

}  // namespace Orv::Middleware::Terminal
