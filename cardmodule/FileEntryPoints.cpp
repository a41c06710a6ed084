// The read-only virtual file system the provider expects: "cardid", "cardcf", "cardapps" in the root and the
// container map and certificate files in "mscp", all computed from the card on every call.
#include <cstring>
#include <string>

#include "cardmodule/CallFrame.h"
#include "cardmodule/CardDataSession.h"
#include "cardmodule/EntryPoints.h"
#include "terminal/Certificate.h"
#include "terminal/Encoding.h"
#include "terminal/card/File.h"

namespace Orv::Middleware::Mindel {

namespace {

using Terminal::ByteVector;

// Hands a copy of `content` to the provider in memory from its allocator.
void HandOut(const CARD_DATA& cardData, const BYTE* content, std::size_t size, BYTE** data, DWORD* length) {
    // The copy is needed because the callers pass local vectors or a static array, while the
    // provider keeps the block after the call and frees it itself.
    BYTE* buffer = ProviderAlloc(cardData, size);
    std::memcpy(buffer, content, size);
    *data = buffer;
    *length = static_cast<DWORD>(size);
}

// A buffer from the provider's allocator that is given back to the provider unless released to the caller.
class ProviderBuffer {
public:
    // Only a reference is kept, so the CARD_DATA must outlive this object.
    explicit ProviderBuffer(const CARD_DATA& cardData) : cardData_(cardData) {}
    ~ProviderBuffer() {
        // Runs with a block still held when building stops early, for example when the third
        // certificate cannot be parsed after two records were written.
        if (data_ != nullptr && cardData_.pfnCspFree != nullptr) cardData_.pfnCspFree(data_);
    }
    // A copy would hold the same pointer and free the block a second time.
    ProviderBuffer(const ProviderBuffer&) = delete;
    ProviderBuffer& operator=(const ProviderBuffer&) = delete;

    // The size is the new total, not an increment. The block may move, so a pointer from an
    // earlier call must not be used after this one.
    BYTE* Grow(std::size_t size) {
        if (data_ == nullptr) {
            data_ = ProviderAlloc(cardData_, size);
        } else {
            if (cardData_.pfnCspReAlloc == nullptr) throw std::bad_alloc();
            void* grown = cardData_.pfnCspReAlloc(data_, size);
            // data_ still holds the old block here, so the destructor can give it back while the
            // exception travels up.
            if (grown == nullptr) throw std::bad_alloc();
            data_ = static_cast<BYTE*>(grown);
        }
        return data_;
    }
    // Clearing data_ passes ownership on, because the destructor then finds nothing to free. The
    // result is null if Grow was never called.
    BYTE* Release() {
        BYTE* data = data_;
        data_ = nullptr;
        return data;
    }

private:
    const CARD_DATA& cardData_;
    BYTE* data_ = nullptr;
};

// Builds mscp/cmapfile: one record per container certificate, in container order.
void BuildContainerMap(CARD_DATA& cardData, CardDataSession& session, BYTE** data, DWORD* length) {
    // Read once before the loop, since every record's name starts with the same card id.
    const std::string cardId = Terminal::BytesToString(session.GetCardId(), Terminal::Encoding::Hex);
    ProviderBuffer buffer(cardData);
    std::size_t records = 0;
    for (const auto& file : session.GetContainerCertificates()) {
        // Everything that is read from the certificate is fetched before the block grows, so a
        // failure here leaves the finished records as they were.
        const Terminal::Certificate certificate(file->GetCertificate());
        const std::uint32_t bits = GetKeyUsageBits(certificate);
        const ALG_ID algId = GetKeyAlgId(certificate);
        const auto keyBits = static_cast<WORD>(certificate.GetKeyBits());
        // Room for one record more than is finished: with two done, the block grows to three
        // records and the new one is written at offset 2 * sizeof(CONTAINER_MAP_RECORD).
        BYTE* map = buffer.Grow((records + 1) * sizeof(CONTAINER_MAP_RECORD));

        // Zeroed first, so that the name characters and fields not set below do not carry stack
        // contents to the provider.
        CONTAINER_MAP_RECORD record{};
        const std::string& path = file->GetIdentifier();
        // The middle part is the last two characters of the file's path, so a path ending in
        // "C00A" contributes "0A". A shorter path is used whole, which keeps substr from starting
        // before the string.
        const std::string name = cardId + "/" + (path.size() >= 2 ? path.substr(path.size() - 2) : path) +
                                 "/" + session.GetKeyPinReference(bits);
        // A name that is too long is cut at the limit instead of failing. The cast through
        // unsigned char keeps a byte such as 0xE4 at 0x00E4 when it is widened, where a signed
        // char would become 0xFFE4.
        for (std::size_t i = 0; i < name.size() && i < kMaxContainerNameLength; ++i)
            record.wszGuid[i] = static_cast<unsigned char>(name[i]);
        // Only the first record is marked as default, so the order of the certificates decides
        // which container that is.
        record.bFlags = records == 0 ? kContainerMapValid | kContainerMapDefault : kContainerMapValid;
        // At most one of the two sizes is set: a 2048-bit signature key gives 2048 here and 0 in
        // the next field, and a key exchange key the reverse.
        record.wSigKeySizeBits = algId == kCalgRsaSign ? keyBits : 0;
        record.wKeyExchangeKeySizeBits = algId == kCalgRsaKeyx ? keyBits : 0;
        std::memcpy(map + records * sizeof(CONTAINER_MAP_RECORD), &record, sizeof(record));
        ++records;
    }
    *length = static_cast<DWORD>(records * sizeof(CONTAINER_MAP_RECORD));
    *data = buffer.Release();
}

enum class MscpFile { ContainerMap, Certificate, Roots, Unknown };

// Certificate files are matched by prefix alone, and the number after it is parsed later by
// CardReadFile. "ksc01" and "kxc01" therefore fall into the same class and lead to the same
// container.
MscpFile Classify(const std::string& name) {
    if (name == "cmapfile") return MscpFile::ContainerMap;
    if (name.rfind("ksc", 0) == 0 || name.rfind("kxc", 0) == 0) return MscpFile::Certificate;
    if (name == "msroots") return MscpFile::Roots;
    return MscpFile::Unknown;
}

}  // namespace

DWORD CardReadFile(PCARD_DATA pCardData, char* pszDirectoryName, char* pszFileName, DWORD dwFlags,
                   BYTE** ppbData, DWORD* pcbData) {
    static const char* const kName = "CardReadFile";
    return RunFrame(kName, [&]() -> DWORD {
        // Flags are checked before the pointers, and both before the outputs are cleared, so a
        // call rejected here leaves the caller's variables untouched.
        if (!ValidateFlags(dwFlags, FlagCheckKind::ReadFile)) return kInvalidParameter;
        if (pCardData == nullptr || ppbData == nullptr || pcbData == nullptr) return kInvalidParameter;
        if (pszFileName == nullptr) return ReportError(kName, CardApiErrorKind::FileNotFound, 0);
        const std::string directory = pszDirectoryName != nullptr ? pszDirectoryName : "";
        const std::string file = pszFileName;
        Log().Write(Terminal::Debug, "Directory name: " + (pszDirectoryName != nullptr ? directory : "ROOT") +
                                         ", FileName: " + file);
        *pcbData = 0;
        *ppbData = nullptr;

        // The three root files are matched by file name before the directory is looked at, and
        // they do not depend on IsAppletUsable.
        if (file == "cardid") {
            CardDataSession session(pCardData, "01");
            const ByteVector cardId = session.GetCardId();
            HandOut(*pCardData, cardId.data(), cardId.size(), ppbData, pcbData);
            Log().Write(Terminal::Debug, "msroot\\cardid: " + Dump(cardId));
        } else if (file == "cardcf") {
            CardDataSession session(pCardData, "01");
            // Parentheses matter here: they give six bytes that all hold the version, so version 3
            // becomes 03 03 03 03 03 03. Any change of the certificate version thus changes the
            // whole content.
            const ByteVector content(6, session.GetCertificatesVersion());
            HandOut(*pCardData, content.data(), content.size(), ppbData, pcbData);
            Log().Write(Terminal::Debug, "msroot\\cardcf: " + Dump(content));
        } else if (file == "cardapps") {
            // The terminating null is written out because the array is handed over by its sizeof,
            // which is 5. No session is opened, so this file is answered without asking the card.
            static const BYTE kApplications[5] = {'m', 's', 'c', 'p', 0};
            HandOut(*pCardData, kApplications, sizeof(kApplications), ppbData, pcbData);
            Log().Write(Terminal::Debug, "cardapps\\Application name: " + Dump(kApplications, 5));
        } else {
            // A wrong directory is reported as a missing file here, while CardEnumFiles reports a
            // missing directory.
            if (pszDirectoryName == nullptr || directory != "mscp")
                return ReportError(kName, CardApiErrorKind::FileNotFound, 0);
            const MscpFile kind = Classify(file);
            CardDataSession session(pCardData, "01");
            // Only the status the card reports settles that the applet is not ready; a status that could not
            // be read fails the call (through the frame) and leaves the caller to try again.
            if (!session.IsAppletUsable()) return kNotReady;
            switch (kind) {
                case MscpFile::ContainerMap:
                    BuildContainerMap(*pCardData, session, ppbData, pcbData);
                    // A card without container certificates leaves the length at zero and the
                    // pointer null; the check at the end then answers that the file was not found.
                    if (*pcbData != 0)
                        Log().Write(Terminal::Debug, "mscp\\cmapfile: " + Dump(*ppbData, *pcbData));
                    break;
                case MscpFile::Certificate: {
                    // Skips the three-letter prefix, so "ksc01" leaves "01" and selects container
                    // 1.
                    const std::string digits = file.substr(3, 5);
                    const BYTE index = Terminal::HexPairToByte(digits.begin(), digits.end());
                    // The number is the container's: its certificate is the one the container map names.
                    session.SelectContainer(index);
                    // Depends on the SelectContainer call just before it, which decides whose
                    // certificate is read.
                    const ByteVector certificate = session.ReadCertificate();
                    HandOut(*pCardData, certificate.data(), certificate.size(), ppbData, pcbData);
                    Log().Write(Terminal::Debug, "mscp\\Certificate: " + Dump(certificate));
                    break;
                }
                // Nothing is handed out, so the cleared outputs make this end as file not found,
                // like an empty container map.
                case MscpFile::Roots:
                    Log().Write(Terminal::Informational, "msroots called, empty result.");
                    break;
                // Reached only once the applet has proved usable, so an unknown name on a card
                // that is not ready is answered with kNotReady instead.
                case MscpFile::Unknown:
                    return ReportError(kName, CardApiErrorKind::FileNotFound, 0);
            }
        }
        // One check for all branches: a file without content counts as a file that does not exist,
        // and kSuccess always comes with at least one byte.
        if (*pcbData == 0) return ReportError(kName, CardApiErrorKind::FileNotFound, 0);
        return kSuccess;
    });
}

DWORD CardEnumFiles(PCARD_DATA pCardData, char* pszDirectoryName, char** pmszFileNames, DWORD* pdwcbFileName,
                    DWORD dwFlags) {
    static const char* const kName = "CardEnumFiles";
    return RunFrame(kName, [&]() -> DWORD {
        if (!ValidateFlags(dwFlags, FlagCheckKind::EnumFiles)) return kInvalidParameter;
        if (pCardData == nullptr || pmszFileNames == nullptr || pdwcbFileName == nullptr)
            return kInvalidParameter;
        CardDataSession session(pCardData, "01");
        // Read before the directory is examined, so a card that cannot be read fails the root
        // listing as well, although the names in that listing are fixed.
        const std::string containers = session.ListContainerFiles();
        std::string listing;
        if (pszDirectoryName == nullptr) {
            // The explicit length is needed because the text contains nulls, and a plain
            // conversion would stop after "msroots". The count is 8 + 9 + 7 for the first three
            // names with their nulls, then 6 for "cardid" and 3 closing nulls, 33 in all.
            listing = std::string("msroots\0cardapps\0cardcf\0cardid\0\0\0", 33);
        } else {
            const std::string directory = pszDirectoryName;
            Log().Write(Terminal::Debug, "Directory: " + directory);
            if (directory != "mscp") return ReportError(kName, CardApiErrorKind::DirNotFound, 0);
            // The three nulls close the list as they do in the root, so a card without containers
            // still gives a block of three bytes.
            listing = containers + std::string(3, '\0');
        }
        // HandOut fills a BYTE pointer while the caller's variable is a char pointer, so the
        // result passes through this local and is converted afterwards.
        BYTE* buffer = nullptr;
        HandOut(*pCardData, reinterpret_cast<const BYTE*>(listing.data()), listing.size(), &buffer,
                pdwcbFileName);
        *pmszFileNames = reinterpret_cast<char*>(buffer);
        return kSuccess;
    });
}

DWORD CardWriteFile(PCARD_DATA, char* pszDirectoryName, char* pszFileName, DWORD dwFlags, BYTE*, DWORD) {
    static const char* const kName = "CardWriteFile";
    return RunFrame(kName, [&]() -> DWORD {
        // Wrong flags and a null name keep their own error codes; every other call ends in
        // kUnsupportedFeature. No session is opened, so a write attempt never reaches the card.
        if (!ValidateFlags(dwFlags, FlagCheckKind::WriteFile)) return kInvalidParameter;
        if (pszFileName == nullptr) return ReportError(kName, CardApiErrorKind::FileNotFound, 0);
        Log().Write(
            Terminal::Debug,
            "Directory name: " + std::string(pszDirectoryName != nullptr ? pszDirectoryName : "ROOT") +
                ", FileName: " + pszFileName);
        Log().Write(Terminal::Error, "File writing not supported.");
        Log().Write(Terminal::Error, "EXIT CardWriteFile.\n\n");
        return kUnsupportedFeature;
    });
}

}  // namespace Orv::Middleware::Mindel
