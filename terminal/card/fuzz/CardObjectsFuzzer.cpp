// Fuzz target for everything the host builds from what a card answers: file control parameters and file
// contents (identity, card information, picture, certificates, any file), the certificate set, and the
// security data objects (PINs, keys, security environments, Diffie-Hellman parameters). A card object whose
// answers come from the input is read through the card model's own operations; a TerminalException is a
// refusal, anything else (a crash, an out-of-bounds read, a hang, another exception) is a finding.
//
// Input layout: one byte choosing the object to read, then the card's answers in order, each SW1 SW2, a
// one-byte length and that many data bytes (cut short at the end of the input). Once the input runs out the
// card answers 6A82, so every read ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "terminal/TerminalException.h"
#include "terminal/card/AppletCommands.h"
#include "terminal/card/Card.h"
#include "terminal/card/FileCommands.h"
#include "terminal/card/FileOperations.h"
#include "terminal/card/SecurityDataObjectCommands.h"

using namespace Orv::Middleware::Terminal;

namespace {

class ScriptedCard : public ICommandHandler {
public:
    ScriptedCard(const std::uint8_t* input, std::size_t size) : input_(input), size_(size) {}

    std::uint8_t GetMaxDataSize() override { return 255; }
    void BeginTransaction() override {}
    void EndTransaction() override {}
    bool IsCardPresent() override { return true; }
    void Reconnect() override {}
    ApduResponse Execute(const ApduCommand&) override {
        if (size_ - position_ < 3) return ApduResponse(0x6A82);
        const auto sw = static_cast<std::uint16_t>(input_[position_] << 8 | input_[position_ + 1]);
        std::size_t length = input_[position_ + 2];
        position_ += 3;
        length = std::min(length, size_ - position_);
        ByteVector data(input_ + position_, input_ + position_ + length);
        position_ += length;
        return ApduResponse(sw, std::move(data));
    }

private:
    const std::uint8_t* input_;
    std::size_t size_;
    std::size_t position_ = 0;
};

void ReadObject(Card& card, std::uint8_t choice) {
    switch (choice % 13) {
        case 0:
            GetFileIdentity(card, std::string(FileIdentity::Path));
            break;
        case 1:
            GetFileCardInfo(card, std::string(FileCardInfo::Path));
            break;
        case 2:
            GetFilePicture(card, std::string(FilePicture::Path));
            break;
        case 3:
            GetFileCertificate(card, "CD00C001");
            break;
        case 4:
            GetFileObject(card, "CD00CD04");
            break;
        case 5:
            SelectAndReadFile(card, "CD00CD05", true);
            break;
        case 6:
            ReadCertificateSet([&card](const std::string& path) { return GetFileCertificate(card, path); });
            break;
        case 7:
            ReadPinSdo(card, "01");
            break;
        case 8:
            ReadPrivateKeySdo(card, "01");
            break;
        case 9:
            ReadPublicKeySdo(card, "01");
            break;
        case 10:
            ReadSecretKeySdo(card, "01");
            break;
        case 11:
            ReadSecurityEnvironmentSdo(card, "01");
            break;
        default:
            ReadDiffieHellmanSdo(card, "01");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return 0;
    auto connection = std::make_shared<ScriptedCard>(input + 1, size - 1);
    try {
        Card card("Reader", "3B", connection, false, "OrvEidCard");
        ReadObject(card, input[0]);
    } catch (const TerminalException&) {
        // A refusal with the library's own error is the expected way to meet a bad card.
    }
    return 0;
}
