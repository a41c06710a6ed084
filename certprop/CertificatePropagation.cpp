// Propagating card certificates into the user's store through the card module.
#include "certprop/CertificatePropagation.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/CertificateStore.h"
#include "platform/SmartCardKeyProvider.h"
#include "terminal/Logger.h"

namespace Orv::Middleware::CertPropagation {

namespace {

using namespace Mindel;

Terminal::Logger& Log() {
    static Terminal::Logger* log = Terminal::LogManager::Instance().GetLogger("CertPropagation");
    return *log;
}

void* Allocate(std::size_t size) { return std::calloc(1, size); }
void* Reallocate(void* address, std::size_t size) { return std::realloc(address, size); }
void Release(void* address) { std::free(address); }

constexpr DWORD kProvRsaFull = 1;  // PROV_RSA_FULL

// A card module context over one shared connection; deleted and disconnected with the object.
class CardModuleContext {
public:
    CardModuleContext(PFN_CARD_ACQUIRE_CONTEXT acquire, SCARDCONTEXT context, const std::string& reader) {
        unsigned long activeProtocol = 0;
        if (SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_,
                         &activeProtocol) != SCARD_S_SUCCESS)
            return;
        connected_ = true;
        char readerName[256];
        unsigned long readerLength = sizeof(readerName);
        unsigned long state = 0;
        unsigned char atr[MAX_ATR_SIZE];
        unsigned long atrLength = sizeof(atr);
        if (SCardStatus(card_, readerName, &readerLength, &state, &activeProtocol, atr, &atrLength) !=
            SCARD_S_SUCCESS)
            return;
        atr_.assign(atr, atr + atrLength);
        data_.dwVersion = kCardDataCurrentVersion;
        data_.pbAtr = atr_.data();
        data_.cbAtr = static_cast<DWORD>(atr_.size());
        data_.pwszCardName = cardName_;
        data_.pfnCspAlloc = Allocate;
        data_.pfnCspReAlloc = Reallocate;
        data_.pfnCspFree = Release;
        data_.hSCardCtx = context;
        data_.hScard = card_;
        acquired_ = acquire(&data_, 0) == kSuccess;
    }
    ~CardModuleContext() {
        if (acquired_ && data_.pfnCardDeleteContext != nullptr) data_.pfnCardDeleteContext(&data_);
        if (connected_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    }
    CardModuleContext(const CardModuleContext&) = delete;
    CardModuleContext& operator=(const CardModuleContext&) = delete;

    bool IsAcquired() const { return acquired_; }

    bool ReadFile(const char* directory, const std::string& file, std::vector<BYTE>& content) {
        BYTE* buffer = nullptr;
        DWORD length = 0;
        std::string name = file;
        const DWORD result =
            data_.pfnCardReadFile(&data_, const_cast<char*>(directory), name.data(), 0, &buffer, &length);
        if (result != kSuccess) return false;
        content.assign(buffer, buffer + length);
        Release(buffer);
        return true;
    }

private:
    SCARDHANDLE card_ = 0;
    bool connected_ = false;
    bool acquired_ = false;
    std::vector<BYTE> atr_;
    WCHAR cardName_[32] = u"ORV eID";
    CARD_DATA data_{};
};

std::string ContainerName(const CONTAINER_MAP_RECORD& record) {
    std::string name;
    for (WCHAR c : record.wszGuid) {
        if (c == 0) break;
        name += static_cast<char>(c);
    }
    return name;
}

}  // namespace

CertificatePropagation::CertificatePropagation(const std::string& cardModulePath) {
    library_ = ::dlopen(cardModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr)
        throw std::runtime_error("Unable to load the card module " + cardModulePath + ".");
    acquire_ = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(::dlsym(library_, "CardAcquireContext"));
    if (acquire_ == nullptr) throw std::runtime_error("The card module has no CardAcquireContext.");
}

CertificatePropagation::~CertificatePropagation() {
    if (hasContext_) SCardReleaseContext(context_);
    // The card module stays loaded: its watcher runs until the process ends.
}

bool CertificatePropagation::EnsureContext() {
    if (hasContext_ && SCardIsValidContext(context_) == SCARD_S_SUCCESS) return true;
    if (hasContext_) SCardReleaseContext(context_);
    hasContext_ = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) == SCARD_S_SUCCESS;
    return hasContext_;
}

int CertificatePropagation::Poll() {
    if (!EnsureContext()) return 0;
    unsigned long size = 0;
    if (SCardListReaders(context_, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) {
        propagated_.clear();
        return 0;
    }
    std::vector<char> names(size);
    if (SCardListReaders(context_, nullptr, names.data(), &size) != SCARD_S_SUCCESS) return 0;
    std::vector<std::string> readers;
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1)
        readers.emplace_back(name);

    int added = 0;
    std::map<std::string, unsigned long> seen;
    for (const std::string& reader : readers) {
        SCARD_READERSTATE state{};
        state.szReader = reader.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(context_, 0, &state, 1) != SCARD_S_SUCCESS) continue;
        if ((state.dwEventState & SCARD_STATE_PRESENT) == 0 || (state.dwEventState & SCARD_STATE_MUTE) != 0)
            continue;
        // The upper 16 bits count the reader's events: a new value is a new insertion.
        const unsigned long insertion = state.dwEventState >> 16;
        seen[reader] = insertion;
        const auto known = propagated_.find(reader);
        if (known != propagated_.end() && known->second == insertion) continue;
        const int count = Propagate(reader);
        if (count >= 0) {
            added += count;
        } else {
            seen.erase(reader);  // try again on the next look
        }
    }
    propagated_ = seen;
    return added;
}

int CertificatePropagation::Propagate(const std::string& reader) {
    CardModuleContext card(acquire_, context_, reader);
    if (!card.IsAcquired()) {
        Log().Write(Terminal::Warning, "The card in reader " + reader + " is not one of ours.");
        return 0;
    }
    std::vector<BYTE> map;
    if (!card.ReadFile("mscp", "cmapfile", map)) return -1;
    auto store = Platform::CertificateStore::OpenCurrentUser("MY");
    if (!store) {
        Log().Write(Terminal::Error, "Unable to open the user's certificate store.");
        return -1;
    }
    int added = 0;
    const std::size_t records = map.size() / sizeof(CONTAINER_MAP_RECORD);
    for (std::size_t i = 0; i < records; ++i) {
        CONTAINER_MAP_RECORD record;
        std::memcpy(&record, map.data() + i * sizeof(record), sizeof(record));
        if ((record.bFlags & kContainerMapValid) == 0) continue;
        const bool signature = record.wSigKeySizeBits != 0;
        char file[32];
        std::snprintf(file, sizeof(file), "%s%02zu", signature ? "ksc" : "kxc", i);
        std::vector<BYTE> certificate;
        if (!card.ReadFile("mscp", file, certificate)) continue;
        auto entry = store->AddEncodedCertificate(certificate, Platform::AddDisposition::UseExisting);
        if (!entry) continue;
        Platform::KeyProviderInfo info;
        info.containerName = ContainerName(record);
        info.providerName = Platform::kSmartCardProviderName;
        info.providerType = kProvRsaFull;
        info.keySpec = signature ? kAtSignature : kAtKeyExchange;
        if (store->SetKeyProviderInfo(*entry, info)) ++added;
    }
    Log().Write(Terminal::Informational, "Propagated " + std::to_string(added) +
                                             " certificate(s) of the card in reader " + reader + ".");
    return added;
}

}  // namespace Orv::Middleware::CertPropagation
