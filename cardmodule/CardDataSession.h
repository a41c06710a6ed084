// The per-call card session: the provider's own PC/SC handles wrapped without ever being disconnected, the
// card-class object of the inserted card, its serial number, and the questions the entry points ask the card.
// Also the key rules that decide a certificate's key algorithm and the PIN guarding its key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cardmodule/CardModule.h"
#include "terminal/ByteVector.h"

namespace Orv::Middleware::Terminal {
class Card;
class Certificate;
class FileCertificate;
}  // namespace Orv::Middleware::Terminal

namespace Orv::Middleware::Mindel {

// Key-usage bits of the key rules.
inline constexpr std::uint32_t kUsageDigitalSignature = 1;
inline constexpr std::uint32_t kUsageKeyEncipherment = 2;
inline constexpr std::uint32_t kUsageNonRepudiation = 4;

std::uint32_t GetKeyUsageBits(const Terminal::Certificate& certificate);
ALG_ID GetKeyAlgId(const Terminal::Certificate& certificate);

// One to four bytes, most significant first; -4 otherwise.
std::uint32_t BytesToInt(const Terminal::ByteVector& bytes);

// The MD5 and SHA-1 digests of the input joined (36 bytes), signed with the SHA-1 DigestInfo prefix.
class SSLSHA1MD5 {
public:
    static constexpr const char* Name = "SSLSHA1MD5";
    static constexpr std::int32_t Length = 36;
    void AppendData(const Terminal::ByteVector& data);
    Terminal::ByteVector GetDigest() const;
    Terminal::ByteVector GetDigestInfo() const;

private:
    Terminal::ByteVector input_;
};

class CardDataSession {
public:
    CardDataSession(CARD_DATA* cardData, const std::string& id);
    ~CardDataSession();
    CardDataSession(const CardDataSession&) = delete;
    CardDataSession& operator=(const CardDataSession&) = delete;

    const std::string& GetId() const { return _id; }

    // Whether the applet status read from the card is activated or locked; false for a card of no supported
    // class. A status that cannot be read is no answer: its failure passes on.
    bool IsAppletUsable();
    // Whether the applet status read is other than activated; false when it cannot be read.
    bool IsCardBlocked();
    // Whether the card is still in the reader; false also when the reader cannot tell.
    bool IsCardPresent();
    std::string GetSerialNumber();
    Terminal::ByteVector GetCardId();
    Terminal::ByteVector ReadCertificate();
    std::vector<std::shared_ptr<Terminal::FileCertificate>> GetCertificates();
    // The certificate files that are key containers, in container order: those that hold a certificate. The
    // container map, the container file names and the keys used for a container all follow this list.
    std::vector<std::shared_ptr<Terminal::FileCertificate>> GetContainerCertificates();
    std::string ListContainerFiles();
    void GetPinList(PIN_SET* pinSet);
    int GetKeySizeBits();
    BYTE GetCertificatesVersion();

    // "01" or "02": the card PIN guarding a key with these key-usage bits. "02" when the key's usage needs no
    // probe or the card answers that it holds no PIN 01; any other failure of the probe is thrown.
    std::string GetKeyPinReference(std::uint32_t keyUsageBits);

    // The container name of record `index` of the module's own container map.
    std::string GetContainerGuid(std::size_t index);
    BYTE GetContainerPinId(std::size_t index);
    // Makes the session work on container `index`: the key and certificate of the container's certificate
    // file, as the container map's record names them. An index beyond the containers fails (-4).
    void SelectContainer(std::size_t index);

    Terminal::ByteVector Sign(const Terminal::ByteVector& data);
    Terminal::ByteVector Decrypt(const Terminal::ByteVector& data);

    // What the card answered to a PIN. A failure that is not about the PIN (card removed, secure channel
    // refused) leaves as the exception.
    enum class PinAnswer { Accepted, Wrong, Blocked };
    PinAnswer VerifyPin(const std::string& value, DWORD* attemptsRemaining, const std::string& reference);
    PinAnswer ChangePin(const std::string& currentValue, const std::string& newValue,
                        DWORD* attemptsRemaining, const std::string& reference);

private:
    std::string _id;
    CARD_DATA* _cardData;
    std::shared_ptr<Terminal::Card> _card;
};

}  // namespace Orv::Middleware::Mindel
