// The Nal corporate card's configuration script. Files are prepared in memory first; the job is checked and
// the key sets read before the first card command.
#include "terminal/perso/NalCardScript.h"

#include <algorithm>
#include <memory>
#include <optional>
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
constexpr std::uint16_t RsaKeySize = 256;
// Certificate files are created with this size whether or not a certificate goes in. A longer one
// is refused by CheckFitsFile in Prepare, before the card is touched.
constexpr std::uint16_t CertificateFileSize = 3072;
// Bytes added to the picture's length when its file is created. CheckJob takes them off the
// largest 16-bit size to get the picture limit.
constexpr std::size_t ContentHeaderSize = 4;
// Half of the 256-byte modulus, the length of each CRT value of a 2048-bit key. Five of them make
// the 640 bytes that Prepare demands of InitialPrivateKey.
constexpr std::size_t InitialKeyComponent = 128;

constexpr char NalCertificateRules[] = "7BADFFFFFFA6007BFFFFFFFFBAFF7BFFFFFFFFAEFF7BFFFFFFFFAFFF";
constexpr char PinRules[] = "F3A7A7FFA6A6F3FFFFFFAEA7F3FFFFFFFFAD";
// Used for both private keys, whereas the scripts that go through HolderObjects give each key
// rules of its own.
constexpr char PrivateKeyRules[] = "FBA6A6BAA6A6A6FBBABABABABAA7FBAEAEFFAEAEADFBFFFFFFFFAFFF";

// For errors in the deployment's key file; errors in the job go through RejectJob, so the two
// causes stay apart for the operator.
[[noreturn]] void BadSetting(const std::string& message) {
    throw TerminalException(TerminalError::InvalidConfiguration, message);
}

// Adds the picture limit to the shared checks. The largest picture is 65535 - 4 = 65531 bytes,
// because WriteFiles casts length plus 4 to 16 bits: 65532 would give 65536 and wrap to a file
// size of 0.
void CheckJob(const ChipData& chip) {
    CheckTwoKeyCardJob(chip);
    if (chip.Picture != nullptr &&
        static_cast<std::size_t>(chip.Picture->__size) > 0xFFFF - ContentHeaderSize)
        RejectJob("Picture too large for its card file.");
}

// Holds one run of the script. Prepare fills the members from the job and the device key file, and
// WriteFiles and WriteSecurityObjects then send them to the card, so neither may run before
// Prepare. An object serves one card and one job.
class NalScript {
public:
    // Keeps references to the card and the job, so both have to outlive the object.
    NalScript(Card& card, const ChipData& chip) : card_(card), frame_(card), chip_(chip) {}

    // Whatever Prepare throws ends the run before the card part starts. SetConfigured comes last
    // and is reached only when both write steps have returned without an error, so a run that
    // fails halfway does not mark the card as configured.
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
    // A null certificate gives a file with the same path, rules and size but no certificate set,
    // so the card's file layout does not depend on the job.
    std::shared_ptr<FileCertificate> CertificateFile(const char* path, const ByteVector* certificate) {
        auto file =
            std::make_shared<FileCertificate>(&card_, path, 0, Hex(NalCertificateRules), CertificateFileSize);
        if (certificate != nullptr) file->SetCertificate(*certificate);
        return file;
    }

    // The files are built before the checks because CheckFitsFile needs their finished content.
    // Secrets are loaded after the job checks, so a refused job ends before any key set is read.
    void Prepare() {
        frame_.Progress("Prepare EF.SN file.");
        serialNumber_ = std::make_shared<File>(&card_, "D003", WorkingEf, 0, Hex(PublicFileRules), 12);
        serialNumber_->SetContent(SerialNumberContent(chip_));

        identity_ = PrepareIdentityFile(frame_, chip_);

        cardInfo_ = PrepareCardInfoFile(frame_, chip_, "Prepare EF.CardInfo file.");

        PrepareCertificateFiles(
            frame_, chip_,
            {{1, "EF.CertCHAuth", "C000C001", &certAuth_}, {2, "EF.CertCHSign", "C000C002", &certSign_}},
            [this](const char* path, const ByteVector& certificate) {
                return CertificateFile(path, &certificate);
            });
        // Still null means that the job had no certificate for this slot. WriteFiles writes both
        // files without a test, so both must be filled here.
        if (!certAuth_) certAuth_ = CertificateFile("C000C001", nullptr);
        if (!certSign_) certSign_ = CertificateFile("C000C002", nullptr);

        CheckJob(chip_);
        CheckFitsFile(*identity_, "EF.Identity");
        CheckFitsFile(*cardInfo_, "EF.CardInfo");
        CheckFitsFile(*certAuth_, "EF.CertCHAuth");
        CheckFitsFile(*certSign_, "EF.CertCHSign");
        devPerso_ = LoadDeviceKeyPair(NalCorporateCard::ClassName, "DevPerso");
        devUser_ = LoadDevUserKeyPair(NalCorporateCard::ClassName);
        initialKey_ = LoadOptionalDeploymentSecret(NalCorporateCard::ClassName, "InitialPrivateKey");
        // Tested here because WriteInitialKey cuts the value at fixed offsets without checking its
        // length; a shorter value would be read past its end.
        if (initialKey_ && initialKey_->size() != 5 * InitialKeyComponent)
            BadSetting(
                "Device key InitialPrivateKey of [NalCorporateCard] must be 640 bytes (p, q, dP, dQ, qInv).");
        // The default PIN goes to the card only when the job has no holder PIN; its check still comes
        // before the first card command.
        if (chip_.Pins == nullptr || chip_.Pins->Pin.empty()) defaultPin_ = DefaultPin();
    }

    // The order follows the paths: folder CD00 has to exist before CD00CD01, CD00CD02 and CD00CD03
    // are created in it, and C000 before its two certificate files. EF.SN is deleted first because
    // it is created again under the same identifier D003.
    void WriteFiles() {
        frame_.DeleteFileIfPresent("Delete existing EF.SN file.", "D003");
        frame_.CreateAndPersonalize("EF.SN", serialNumber_);
        frame_.Create("Create DF.Data folder.",
                      std::make_shared<File>(&card_, "CD00", DedicatedFile, 0, Hex(FolderRules), 0));
        frame_.CreateAndPersonalize("EF.Identity", identity_);
        frame_.CreateAndPersonalize("EF.CardInfo", cardInfo_);
        frame_.Create("Create DF.Cert folder.",
                      std::make_shared<File>(&card_, "C000", DedicatedFile, 0, Hex(FolderRules), 0));
        frame_.CreateAndPersonalize("EF.CertCHAuth", certAuth_);
        frame_.CreateAndPersonalize("EF.CertCHSign", certSign_);
        if (chip_.Picture != nullptr) {
            frame_.Progress("Prepare EF.Picture file.");
            const ByteVector picture = JobBytes(*chip_.Picture);
            // The file is made to measure, unlike the others with their fixed sizes: a picture of
            // 10000 bytes gets a file of 10004. The cast loses nothing because CheckJob has
            // already refused anything above 65531 bytes.
            auto file =
                std::make_shared<FilePicture>(&card_, "CD00CD02", 0, Hex(HolderDataRules),
                                              static_cast<std::uint16_t>(picture.size() + ContentHeaderSize));
            file->SetPicture(picture);
            frame_.CreateAndPersonalize("EF.Picture", file);
        }
    }

    // Serves job PINs and the default PIN alike. The limits 6 and 8 match those in
    // CheckTwoKeyCardJob, and the six digits of the default PIN just meet the minimum.
    std::shared_ptr<Pin> MakePin(const ByteVector& value) {
        auto pin = std::make_shared<Pin>(&card_, "02", Hex(PinRules), 6, 6, Word, Word, 1, 2, 2);
        pin->SetMaxLength(8);
        pin->SetMinLength(6);
        pin->SetValue(value);
        return pin;
    }

    // The deployment's default holder PIN: six decimal digits.
    SecretBytes DefaultPin() {
        SecretBytes pin = LoadDeploymentSecret(NalCorporateCard::ClassName, "DefaultPin");
        const ByteVector& digits = pin.Get();
        // Compares character codes, not digit values: the setting 313233343536 decodes to the six
        // bytes of "123456" and passes, while 010203040506 also gives six bytes but is refused.
        if (digits.size() != 6 ||
            !std::all_of(digits.begin(), digits.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; }))
            BadSetting("Device key DefaultPin of [NalCorporateCard] must be six decimal digits.");
        return pin;
    }

    // Does nothing without the optional setting, which leaves the key object created but not
    // filled. Otherwise it writes straight to the card without a progress text, so the object has
    // to exist there already.
    void WriteInitialKey(const std::shared_ptr<PrivateKey>& key) {
        if (!initialKey_) return;
        const ByteVector& crt = initialKey_->Get();
        // Cuts out component number index, counted from 0: part(2) covers bytes 256 to 383, which
        // is dP.
        const auto part = [&](std::size_t index) {
            return ByteVector(crt.begin() + static_cast<std::ptrdiff_t>(index * InitialKeyComponent),
                              crt.begin() + static_cast<std::ptrdiff_t>((index + 1) * InitialKeyComponent));
        };
        // Named copies, so that the components stay alive until the update below has sent them and
        // go away with the function.
        const SecretBytes components[5] = {SecretBytes(part(0)), SecretBytes(part(1)), SecretBytes(part(2)),
                                           SecretBytes(part(3)), SecretBytes(part(4))};
        key->SetP(components[0].Get());
        key->SetQ(components[1].Get());
        key->SetDp(components[2].Get());
        key->SetDq(components[3].Get());
        key->SetQInv(components[4].Get());
        card_.UpdateObject<PrivateKey>(key);
    }

    // Writes in a fixed order: holder PIN, private keys, device key sets, the job's administrator
    // keys and the security environments last.
    void WriteSecurityObjects() {
        bool holderPinWritten = false;
        if (chip_.Pins != nullptr) {
            for (const auto& entry : chip_.Pins->Pin) {
                const SecretBytes value(JobBytes(*entry.InitialValue));
                if (ReadTypeAttribute(entry.type) != 1)
                    throw TerminalException(TerminalError::OperationNotAllowed, "PIN type not supported.");
                const auto pin = MakePin(value.Get());
                frame_.CreateAndPersonalize("SDO.PinCH", pin, "object");
                holderPinWritten = true;
            }
        }
        if (!holderPinWritten) {
            // defaultPin_ is set here because Prepare loads it under the same condition: no PIN
            // list or an empty one. Any entry in the list either sets holderPinWritten or throws,
            // so the two tests cannot disagree. Change them together.
            const auto pin = MakePin(defaultPin_->Get());
            frame_.CreateQuietly(pin);
            card_.UpdateObject<Pin>(pin);
        }

        // Both key objects are created whatever the job holds, and the shared pointers stay at
        // hand so that the loop below can fill the same objects.
        auto authentication =
            std::make_shared<PrivateKey>(&card_, "01", Hex(PrivateKeyRules), RsaKeySize, 0, Word, Word);
        frame_.Create("Create SDO.PrKCHAuth object.", authentication);
        WriteInitialKey(authentication);
        auto signing =
            std::make_shared<PrivateKey>(&card_, "02", Hex(PrivateKeyRules), RsaKeySize, 0, Word, Word);
        frame_.Create("Create SDO.PrKCHSign object.", signing);
        WriteInitialKey(signing);
        if (chip_.AsymmetricKeys != nullptr) {
            for (const auto& entry : chip_.AsymmetricKeys->AsymmetricKey) {
                const std::uint8_t type = ReadTypeAttribute(entry.type);
                if (type != 1 && type != 2)
                    throw TerminalException(TerminalError::OperationNotAllowed,
                                            "Private key type not supported.");
                const auto& key = type == 1 ? authentication : signing;
                // The job's key goes into the object that already exists on the card, so only a
                // Personalize follows and no second Create. It comes after WriteInitialKey so that
                // the job's key is the one that stays.
                ImportRsaPrivateKey(SecretBytes(JobBytes(*entry.PrivateKey)).Get(), {}, *key, 0);
                frame_.Personalize(
                    type == 1 ? "Personalize SDO.PrKCHAuth object." : "Personalize SDO.PrKCHSign object.",
                    key);
            }
        }

        frame_.WriteDeviceKeySets(devPerso_, devUser_);
        // Prepare loads no default administrator pair for this card, so the job is the only source
        // handed over here.
        frame_.WriteJobAdministratorKeys(chip_, DeviceKeyRules);

        frame_.WriteEnvironments(EnvironmentsWithoutPins11And12);
    }

    Card& card_;
    ScriptFrame frame_;
    const ChipData& chip_;
    // Filled in Prepare and used near the end of the run, so a missing setting shows before the
    // card is changed.
    DeviceKeyPair devPerso_, devUser_;
    std::optional<SecretBytes> initialKey_;
    // Empty when the job brings a holder PIN; read it only on the path without one.
    std::optional<SecretBytes> defaultPin_;
    std::shared_ptr<File> serialNumber_;
    std::shared_ptr<FileIdentity> identity_;
    std::shared_ptr<FileCardInfo> cardInfo_;
    // Null until Prepare has run; the null state is also how Prepare sees which certificate the
    // job did not bring.
    std::shared_ptr<FileCertificate> certAuth_, certSign_;
};

}  // namespace

// The script is a temporary that ends with this statement, also when Run throws, so its references
// to card and job and the secrets it loaded do not outlive the call.
void ConfigureNalCorporateCard(Card& card, const ChipData& chipData) { NalScript(card, chipData).Run(); }

}  // namespace Orv::Middleware::Terminal
