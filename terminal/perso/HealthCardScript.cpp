// The health card's configuration script. Files are prepared in memory first; the job is checked and the
// deployment values are read before the first card command.
#include "terminal/perso/HealthCardScript.h"

#include <memory>
#include <string>

#include "JobDocumentH.h"
#include "terminal/Encoding.h"
#include "terminal/SecretBytes.h"
#include "terminal/TerminalException.h"
#include "terminal/card/CardClasses.h"
#include "terminal/card/DeviceKeys.h"
#include "terminal/card/File.h"
#include "terminal/card/RsaKeyImport.h"
#include "terminal/card/SecurityDataObject.h"
#include "terminal/perso/HolderObjects.h"
#include "terminal/perso/JobChecks.h"
#include "terminal/perso/ScriptData.h"
#include "terminal/perso/ScriptFrame.h"

namespace Orv::Middleware::Terminal {

namespace {

using namespace ScriptData;
using ChipData = JobDocument::Job_Card_ContactChipData;

constexpr std::uint16_t Word = DefaultHeaderWord;
// Every certificate file gets this size, whether it holds a certificate or stays empty. Prepare
// refuses content that is larger.
constexpr std::uint16_t CertificateFileSize = 3072;

constexpr char PinRules[] = "F3A7A7FFA6A6F3FFFFFFAEA7F3FFFFFFFFAD";
constexpr char PrivateKeyRules[] = "FBA6A6BAA6A6A6FBBABAFFBABAA7FBAEAEFFAEAEAD";
constexpr char PublicKeyRules[] = "EBFFFFA6A6A6EBFFFFBABAA7EBFFFFAEAEAD";

constexpr char DirTemplate[] =
    "61194F0FA0000005016961736563632E617070500649415345434361384F0FE828BD080F6961736563632E617070501243494120"
    "666F72204941534543432061707073114F0FA0000005016961736563632E617070";
// TemplateFile takes the file size from the template itself, so this text can change length
// without another constant to adjust: its 96 hex digits give a 48-byte file.
constexpr char OdTemplate[] =
    "A006300404027002A106300404027004A306300404027003A406300404027005A706300404027006A806300404027001";
constexpr char AodTemplate[] =
    "302530090C0550494E434830003003040101A1133011030304C0500A0105020106020108800101";
constexpr char PrkdTemplate[] =
    "3056300E0C06434850724B31030207803000300C040101030205600201013000A10B3009300304010102020400300E0C06434850"
    "724B33030207803000300C040103030205600201033000A10B3009300304010302020800";
// Both certificate objects with the paths of the files the script writes (C000C001, C000C003).
constexpr char CdTemplate[] =
    "303E300B0C0743484365727431300030040402C001A10A300830060404C000C001300B0C0743484365727433300030040402C003"
    "A10A300830060404C000C003";

// WriteKeys dereferences the PIN values and both halves of each key pair without testing them, so
// the null tests here must stay ahead of it. They also come before the shared checks, so a missing
// value is reported with its own message.
void CheckJob(const ChipData& chip) {
    if (chip.Pins != nullptr) {
        for (const auto& pin : chip.Pins->Pin)
            if (pin.InitialValue == nullptr) RejectJob("Job PIN holds no initial value.");
    }
    if (chip.AsymmetricKeys != nullptr) {
        for (const auto& key : chip.AsymmetricKeys->AsymmetricKey) {
            const std::uint8_t type = ReadTypeAttribute(key.type);
            // Other types pass this loop even without a key pair; they are left to the type table
            // given to CheckJobKeys below.
            if ((type == 1 || type == 3) && (key.PrivateKey == nullptr || key.PublicKey == nullptr))
                RejectJob("Job asymmetric key holds no key pair.");
        }
    }
    // The same 5 and 10 are set as the PIN object's minimum and maximum length in WriteKeys;
    // change them together.
    CheckJobPins(chip, 5, 10);
    // The table pairs each key type with its size: type 1 with 128 and type 3 with 256. WriteKeys
    // creates the key objects with the same sizes, so a new size must be entered in both places.
    CheckJobKeys(chip, {{1, 128}, {3, 256}},
                 {TerminalError::InvalidArgument, "Asymmetric key type not supported."}, true);
    CheckJobSymmetricKeys(chip);
}

// Runs one health card job in two stages. Prepare builds the files and loads the deployment values
// into members; the write steps then send them, and WriteKeys builds the PIN and key objects
// itself, letting job values take the place of deployment defaults. The members are null or empty
// until Prepare has run. The card and job data are held by reference and must outlive the object.
class HealthScript {
public:
    HealthScript(Card& card, const ChipData& chip) : card_(card), frame_(card), chip_(chip) {}

    // Prepare stays outside OnCard so that a bad job or a missing deployment value ends the run
    // before any write step. The configured mark is set only after files, keys and environments
    // have all been written.
    void Run() {
        frame_.Begin();
        Prepare();
        frame_.OnCard([this] {
            WriteFiles();
            WriteKeys();
            WriteEnvironments();
            frame_.SetConfigured();
        });
    }

private:
    // Builds a working file whose size is exactly that of its decoded template, so the content
    // always fills it.
    std::shared_ptr<File> TemplateFile(const char* path, std::uint8_t sfi, const char* rules,
                                       const char* content) {
        ByteVector bytes = Hex(content);
        auto file = std::make_shared<File>(&card_, path, WorkingEf, sfi, Hex(rules),
                                           static_cast<std::uint16_t>(bytes.size()));
        // The move must come after the constructor call above, which still reads bytes.size().
        file->SetContent(std::move(bytes));
        return file;
    }
    // Returns the file without content; the caller adds the certificate when the job has one.
    std::shared_ptr<FileCertificate> CertificateFile(const char* path) {
        return std::make_shared<FileCertificate>(&card_, path, 0, Hex(CertificateRules), CertificateFileSize);
    }

    void Prepare() {
        frame_.Progress("Prepare EF.DIR file.");
        dir_ = TemplateFile("2F00", 0xF0, PublicFileRules, DirTemplate);
        frame_.Progress("Prepare EF.SN file.");
        // The size is fixed at 12 here, not taken from the content as TemplateFile does, so
        // SerialNumberContent has to fit it.
        serialNumber_ = std::make_shared<File>(&card_, "D003", WorkingEf, 0xE0, Hex(PublicFileRules), 12);
        serialNumber_->SetContent(SerialNumberContent(chip_));
        frame_.Progress("Prepare EF.CIAInfo file.");
        ciaInfo_ = TemplateFile("5032", 0x90, PublicFileRules, CiaInfoTemplate);
        frame_.Progress("Prepare EF.OD file.");
        od_ = TemplateFile("5031", 0x88, PublicFileRules, OdTemplate);
        frame_.Progress("Prepare EF.AOD file.");
        aod_ = TemplateFile("7001", 0, PublicFileRules, AodTemplate);
        frame_.Progress("Prepare EF.PrKD file.");
        prkd_ = TemplateFile("7002", 0, DescriptorRules, PrkdTemplate);
        frame_.Progress("Prepare EF.SKD file.");
        skd_ = TemplateFile("7003", 0, PublicFileRules, SkdTemplate);
        // No EF.PuKD is written: the card's public keys are not described.
        frame_.Progress("Prepare EF.PuKD file.");
        frame_.Progress("Prepare EF.CD file.");
        cd_ = TemplateFile("7005", 0, DescriptorRules, CdTemplate);
        frame_.Progress("Prepare and personalize EF.DCOD file.");
        dcod_ = TemplateFile("7006", 0, PublicFileRules, DcodTemplate);

        identity_ = PrepareIdentityFile(frame_, chip_);
        cardInfo_ = PrepareCardInfoFile(frame_, chip_, "Prepare EF.CardInfo file.");

        // Only numbers 1 and 3 are listed, matching the two key pairs that WriteKeys creates. The
        // callback makes the full-size file first and then sets the certificate in it.
        PrepareCertificateFiles(
            frame_, chip_, {{1, "EF.CertCH1", "C000C001", &cert1_}, {3, "EF.CertCH3", "C000C003", &cert3_}},
            [this](const char* path, const ByteVector& certificate) {
                auto file = CertificateFile(path);
                file->SetCertificate(certificate);
                return file;
            });
        // Without a certificate in the job the file is still created, empty but at full size, and
        // WriteFiles never meets a null pointer.
        if (!cert1_) cert1_ = CertificateFile("C000C001");
        if (!cert3_) cert3_ = CertificateFile("C000C003");
        // The test measures the file's content after SetCertificate, not the job's raw bytes.
        // Content of exactly 3072 bytes passes and 3073 is refused.
        for (const auto& file : {cert1_, cert3_})
            if (file->GetContent().size() > CertificateFileSize)
                RejectJob("Certificate too large for its card file.");

        // The job is checked before the deployment values are loaded, so a job with an error is
        // reported as such even where those values are absent too.
        CheckJob(chip_);
        CheckFitsFile(*identity_, "EF.Identity");
        CheckFitsFile(*cardInfo_, "EF.CardInfo");
        // The deployment values; without them nothing reaches the card.
        devPerso_ = LoadDeviceKeyPair(OrvEidHealthCard::ClassName, "DevPerso");
        devUser_ = LoadDevUserKeyPair(OrvEidHealthCard::ClassName);
        // The administrator keys and the default PIN are loaded even if the job brings its own, so
        // the deployment section must hold them for every job.
        devAdmin_ = LoadDeviceKeyPair(OrvEidHealthCard::ClassName, "DevAdmin");
        defaultPin_ = LoadDeploymentSecret(OrvEidHealthCard::ClassName, "DefaultPin");
    }

    void WriteFiles() {
        // Both EF.SN and EF.DIR are removed if present and created again, so that they get the
        // sizes and rules set in Prepare. The corporate script does this for EF.SN only.
        frame_.DeleteFileIfPresent("Delete existing EF.SN file.", "D003");
        frame_.CreateAndPersonalize("EF.SN", serialNumber_);
        frame_.DeleteFileIfPresent("Delete existing EF.DIR file.", "2F00");
        frame_.CreateAndPersonalize("EF.DIR", dir_);
        frame_.CreateAndPersonalize("EF.CIAInfo", ciaInfo_);
        frame_.CreateAndPersonalize("EF.OD", od_);
        frame_.CreateAndPersonalize("EF.AOD", aod_);
        frame_.CreateAndPersonalize("EF.PrKD", prkd_);
        frame_.CreateAndPersonalize("EF.SKD", skd_);
        frame_.CreateAndPersonalize("EF.CD", cd_);
        frame_.Create("Create and personalize EF.DCOD file.", dcod_);
        frame_.Personalize("Personalize EF.DCOD file.", dcod_);
        // DF.Data and, further down, DF.Cert must be created before the files whose paths lie
        // inside them.
        frame_.Create("Create DF.Data folder.",
                      std::make_shared<File>(&card_, "CD00", DedicatedFile, 0, Hex(FolderRules), 0));
        frame_.CreateAndPersonalize("EF.Identity", identity_);
        frame_.CreateAndPersonalize("EF.CardInfo", cardInfo_);
        frame_.Create("Create DF.Cert folder.",
                      std::make_shared<File>(&card_, "C000", DedicatedFile, 0, Hex(FolderRules), 0));
        frame_.CreateAndPersonalize("EF.CertCH1", cert1_);
        frame_.CreateAndPersonalize("EF.CertCH3", cert3_);
    }

    // Creates the PIN, the two key pairs and the device key sets. The PIN and the administrator
    // key set start from deployment values, which job values replace before the object is created;
    // the key pairs have no default.
    void WriteKeys() {
        auto pin = std::make_shared<Pin>(&card_, "02", Hex(PinRules), 10, 10, Word, Word, 1, 2, 2);
        pin->SetMaxLength(10);
        pin->SetMinLength(5);
        // The default PIN stands when the job has no PIN entry. It is set first so that a job
        // value, set in the loop below, takes its place.
        pin->SetValue(defaultPin_.Get());
        if (chip_.Pins != nullptr) {
            // All entries go to the same PIN object, so with two entries the later value is the
            // one written. Only type 1 is accepted.
            for (const auto& entry : chip_.Pins->Pin) {
                const SecretBytes value(JobBytes(*entry.InitialValue));
                if (ReadTypeAttribute(entry.type) != 1)
                    throw TerminalException(TerminalError::OperationNotAllowed, "PIN type not supported.");
                frame_.Progress("Set value from XML.");
                pin->SetValue(value.Get());
            }
        }
        // Creation waits until the loop is done, so the object is created once, with its final
        // value already chosen.
        frame_.Create("Create SDO.PinCH object.", pin);
        frame_.Personalize("Personalize SDO.PinCH object.", pin);

        // All four key objects are created even if the job has no asymmetric keys. Those without a
        // job entry stay on the card with no value written by this script.
        auto private1 = std::make_shared<PrivateKey>(&card_, "01", Hex(PrivateKeyRules), 128, 0, Word, Word);
        frame_.Create("Create SDO.PrKCH1 object.", private1);
        auto public1 = std::make_shared<PublicKey>(&card_, "01", Hex(PublicKeyRules), 128, Word, Word);
        frame_.Create("Create SDO.PuKCH1 object.", public1);
        auto private3 = std::make_shared<PrivateKey>(&card_, "03", Hex(PrivateKeyRules), 256, 0, Word, Word);
        frame_.Create("Create SDO.PrKCH3 object.", private3);
        auto public3 = std::make_shared<PublicKey>(&card_, "03", Hex(PublicKeyRules), 256, Word, Word);
        frame_.Create("Create SDO.PuKCH3 object.", public3);

        if (chip_.AsymmetricKeys != nullptr) {
            for (const auto& entry : chip_.AsymmetricKeys->AsymmetricKey) {
                const std::uint8_t type = ReadTypeAttribute(entry.type);
                // The choices below test only for type 1 and treat everything else as type 3, so
                // other types must be stopped here.
                if (type != 1 && type != 3)
                    throw TerminalException(TerminalError::InvalidArgument,
                                            "Asymmetric key type not supported.");
                // One type picks the name and both objects together. Type 3 gives "CH3", private3
                // and public3, the 256-byte pair, so the halves of two pairs cannot be mixed.
                const std::string pair = type == 1 ? "CH1" : "CH3";
                const auto& privateKey = type == 1 ? private1 : private3;
                const auto& publicKey = type == 1 ? public1 : public3;
                frame_.Progress("Extract SDO.PrK" + pair + " object from XML.");
                // The temporary holding the private key lasts until the import call returns, so
                // Get stays valid during the import and no named copy remains in the loop.
                ImportRsaPrivateKey(SecretBytes(JobBytes(*entry.PrivateKey)).Get(), {}, *privateKey, 0);
                frame_.Personalize("Personalize SDO.PrK" + pair + " object.", privateKey);
                frame_.Progress("Extract SDO.PuK" + pair + " object from XML.");
                ImportRsaPublicKey(JobBytes(*entry.PublicKey), *publicKey);
                frame_.Personalize("Personalize SDO.PuK" + pair + " object.", publicKey);
            }
        }

        frame_.WriteDeviceKeySets(devPerso_, devUser_);
        auto admin =
            std::make_shared<SecretKey>(&card_, "0A", Hex(DeviceKeyRules), DeviceKeySize, Word, Word);
        // In this object the encryption key goes to SetValue91 and the MAC key to SetValue90; the
        // job's values below must keep the same assignment. The deployment keys remain if the job
        // has no symmetric keys.
        admin->SetValue91(devAdmin_.encryptionKey.Get());
        admin->SetValue90(devAdmin_.macKey.Get());
        if (chip_.SymmetricKeys != nullptr) {
            const auto& keySets = chip_.SymmetricKeys->SymmetricKey;
            for (const auto& entry : keySets) {
                if (entry.type != 3)
                    throw TerminalException(TerminalError::OperationNotAllowed,
                                            "Symmetric key type not supported.");
                frame_.Progress("Retrieve SDO.DevAdmin object from XML.");
                const SecretBytes encryptionKey(JobBytes(keySets.front().EncKey));
                const SecretBytes macKey(JobBytes(keySets.front().MacKey));
                admin->SetValue91(encryptionKey.Get());
                admin->SetValue90(macKey.Get());
            }
        }
        // Writing comes after the loop, so the deployment keys are never sent when the job
        // replaces them.
        frame_.CreateAndPersonalize("SDO.DevAdmin", admin, "object");
    }

    // This card gets a set of environments of its own, where the corporate script passes
    // AllEnvironments. The only PIN object this script creates has reference 02.
    void WriteEnvironments() { frame_.WriteEnvironments(EnvironmentsWithoutPins11And12); }

    Card& card_;
    ScriptFrame frame_;
    const ChipData& chip_;
    // Loaded in Prepare and kept as members because WriteKeys needs them later, inside OnCard,
    // when a failed load would leave a partly written card.
    DeviceKeyPair devPerso_, devUser_, devAdmin_;
    SecretBytes defaultPin_;
    std::shared_ptr<File> dir_, serialNumber_, ciaInfo_, od_, aod_, prkd_, skd_, cd_, dcod_;
    std::shared_ptr<FileIdentity> identity_;
    std::shared_ptr<FileCardInfo> cardInfo_;
    // PrepareCertificateFiles fills these through their addresses; a null pointer afterwards is
    // how Prepare recognizes a certificate the job lacks.
    std::shared_ptr<FileCertificate> cert1_, cert3_;
};

}  // namespace

// The script object is used for this one call only, so no prepared file or key value carries over
// from one card to the next.
void ConfigureHealthCard(Card& card, const ChipData& chipData) { HealthScript(card, chipData).Run(); }

}  // namespace Orv::Middleware::Terminal
