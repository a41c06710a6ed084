// Propagating card certificates into the user's store through the card module.
#include "certprop/CertificatePropagation.h"

#include <dlfcn.h>

#include <cstdint>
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
        reachable_ = true;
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

    // False when the card could not be connected or asked for its status (taken out, reset, held by another
    // program): nothing was learnt about it.
    bool IsReachable() const { return reachable_; }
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
    bool reachable_ = false;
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
    // Only the service can tell whether a context still lives: pcsc-lite's validity check looks at the local
    // handle alone, which outlives a restart of pcscd. A dead context shows in the listing (Poll).
    if (hasContext_) return true;
    hasContext_ = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) == SCARD_S_SUCCESS;
    return hasContext_;
}

void CertificatePropagation::DropContext() {
    SCardReleaseContext(context_);
    hasContext_ = false;
    // A new service counts its readers' events anew: what was propagated under the old one says nothing.
    propagated_.clear();
}

int CertificatePropagation::Poll() {
    if (!EnsureContext()) return 0;
    unsigned long size = 0;
    const LONG listed = SCardListReaders(context_, nullptr, nullptr, &size);
    if (listed == SCARD_E_NO_SERVICE || listed == SCARD_E_SERVICE_STOPPED ||
        listed == SCARD_E_INVALID_HANDLE || listed == SCARD_F_COMM_ERROR) {
        Log().Write(Terminal::Warning, "The smart-card service is gone (error " +
                                           std::to_string(static_cast<std::int32_t>(listed)) +
                                           "); a new context is made at the next look.");
        DropContext();
        return 0;
    }
    if (listed != SCARD_S_SUCCESS || size == 0) {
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
    for (auto next = readers.begin(); next != readers.end(); ++next) {
        const std::string& reader = *next;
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
        const Outcome outcome = Propagate(reader);
        added += outcome.stored;
        if (!outcome.complete) seen.erase(reader);  // read the card again at the next look
        if (outcome.storeLocked) {
            // Each further wait for the lock would only hold up a stop. The readers not looked at keep what
            // was known of them.
            for (++next; next != readers.end(); ++next)
                if (const auto kept = propagated_.find(*next); kept != propagated_.end()) seen.insert(*kept);
            break;
        }
    }
    propagated_ = seen;
    return added;
}

CertificatePropagation::Outcome CertificatePropagation::Propagate(const std::string& reader) {
    CardModuleContext card(acquire_, context_, reader);
    if (!card.IsReachable()) {
        Log().Write(Terminal::Warning, "The card in reader " + reader + " cannot be reached; trying again.");
        return {0, false};
    }
    if (!card.IsAcquired()) {
        Log().Write(Terminal::Warning, "The card in reader " + reader + " is not one of ours.");
        return {};
    }
    std::vector<BYTE> map;
    if (!card.ReadFile("mscp", "cmapfile", map)) {
        Log().Write(Terminal::Warning,
                    "The containers of the card in reader " + reader + " cannot be read; trying again.");
        return {0, false};
    }
    auto store = Platform::CertificateStore::OpenCurrentUser("MY");
    if (!store) {
        Log().Write(Terminal::Error, "Unable to open the user's certificate store.");
        return {0, false};
    }
    Outcome outcome;
    const std::size_t records = map.size() / sizeof(CONTAINER_MAP_RECORD);
    for (std::size_t i = 0; i < records; ++i) {
        CONTAINER_MAP_RECORD record;
        std::memcpy(&record, map.data() + i * sizeof(record), sizeof(record));
        if ((record.bFlags & kContainerMapValid) == 0) continue;
        const bool signature = record.wSigKeySizeBits != 0;
        char file[32];
        std::snprintf(file, sizeof(file), "%s%02zu", signature ? "ksc" : "kxc", i);
        std::vector<BYTE> certificate;
        std::shared_ptr<Platform::StoreCertificate> entry;
        if (card.ReadFile("mscp", file, certificate))
            entry = store->AddEncodedCertificate(certificate, Platform::AddDisposition::UseExisting);
        Platform::KeyProviderInfo info;
        info.containerName = ContainerName(record);
        info.providerName = Platform::kSmartCardProviderName;
        info.providerType = kProvRsaFull;
        info.keySpec = signature ? kAtSignature : kAtKeyExchange;
        if (entry && store->SetKeyProviderInfo(*entry, info)) {
            ++outcome.stored;
        } else if (Platform::GetLastStoreError() == Platform::StoreError::LockTimeout) {
            Log().Write(Terminal::Warning,
                        "The certificate store is locked by another process; the card in reader " + reader +
                            " is read again at the next look.");
            outcome.complete = false;
            outcome.storeLocked = true;
            break;
        } else {
            Log().Write(Terminal::Warning, std::string("The certificate ") + file +
                                               " of the card in reader " + reader +
                                               " was not stored; trying again.");
            outcome.complete = false;
        }
    }
    Log().Write(Terminal::Informational, "Propagated " + std::to_string(outcome.stored) +
                                             " certificate(s) of the card in reader " + reader + ".");
    return outcome;
}

}  // namespace Orv::Middleware::CertPropagation
