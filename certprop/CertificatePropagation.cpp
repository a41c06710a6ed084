// Propagating card certificates into the user's store through the card module.
#include "certprop/CertificatePropagation.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/CertificateStore.h"
#include "platform/SmartCardKeyProvider.h"
#include "terminal/Encoding.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/winscard/Card.h"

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

// A reading that failed is tried again after a wait that starts at kFirstWait and doubles with each further
// failure up to kLongestWait.
constexpr std::chrono::seconds kFirstWait(1);
constexpr std::chrono::seconds kLongestWait(60);
constexpr int kDoublingsToLongestWait = 6;

// How long the destructor waits for pcscd to release the looks' context.
constexpr std::chrono::milliseconds kReleaseBound(300);

// Releases a PC/SC context, waiting `bound` at most: pcsc-lite waits for pcscd's answer without limit, and a
// pcscd that stopped answering must not hold the stop. A release left waiting ends with the process, which
// ends the context as well.
void ReleaseContextWithin(SCARDCONTEXT context, std::chrono::milliseconds bound) {
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> answered = released->get_future();
    try {
        std::thread([context, released] {
            SCardReleaseContext(context);
            released->set_value();
        }).detach();
    } catch (const std::system_error&) {
        return;  // no thread to be had: the context is left to the end of the process
    }
    answered.wait_for(bound);
}

// A card module context over one shared connection; deleted and disconnected with the object.
class CardModuleContext {
public:
    CardModuleContext(PFN_CARD_ACQUIRE_CONTEXT acquire, SCARDCONTEXT context, const std::string& reader) {
        unsigned long activeProtocol = 0;
        connectResult_ = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_,
                                      &activeProtocol);
        if (connectResult_ != SCARD_S_SUCCESS) {
            if (connectResult_ == SCARD_E_PROTO_MISMATCH) ReadAtrOfReader(context, reader);
            return;
        }
        connected_ = true;
        char readerName[256];
        unsigned long readerLength = sizeof(readerName);
        unsigned long state = 0;
        unsigned char atr[MAX_ATR_SIZE];
        unsigned long atrLength = sizeof(atr);
        if (SCardStatus(card_, readerName, &readerLength, &state, &activeProtocol, atr, &atrLength) !=
            SCARD_S_SUCCESS)
            return;
        // While another program holds the card in a transaction, this waits for it here, on the reading's own
        // thread. Inside the card module the same wait would hold the module's entry lock, which the readings
        // of every reader share.
        if (SCardBeginTransaction(card_) != SCARD_S_SUCCESS) return;
        SCardEndTransaction(card_, SCARD_LEAVE_CARD);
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
    const std::vector<BYTE>& GetAtr() const { return atr_; }
    // A card that offers no protocol we speak cannot be connected for as long as it is in: it is not
    // supported.
    bool IsNotSupported() const {
        return !connected_ && Terminal::JudgeConnectResult(connectResult_, atr_).IsNotSupported();
    }
    bool IsAcquired() const { return acquired_; }

    // Asks the card for its serial number, the first thing the card module reads of it, as the certificate
    // watchers do; true when the card refuses it twice, or answers that it holds none (no failure that may
    // pass, no removal).
    bool RefusesSerialNumber() const {
        if (!reachable_) return false;
        try {
            auto connection = std::make_shared<Terminal::WinSCard::Card>(data_.hSCardCtx, card_);
            const std::string atr = connection->GetAtr();
            const std::string reader = connection->GetReaderName();
            const auto card =
                Terminal::AtrRegistry::Instance().CreateCard(reader, atr, std::move(connection), false);
            const Terminal::SerialNumberAnswer answer = Terminal::AskSerialNumber(*card);
            return answer.IsRefused() || answer.IsNotOnCard();
        } catch (...) {
            return false;
        }
    }

    // The card module's answer; `content` holds the file when it is kSuccess.
    DWORD ReadFile(const char* directory, const std::string& file, std::vector<BYTE>& content) {
        BYTE* buffer = nullptr;
        DWORD length = 0;
        std::string name = file;
        const DWORD result =
            data_.pfnCardReadFile(&data_, const_cast<char*>(directory), name.data(), 0, &buffer, &length);
        if (result != kSuccess) return result;
        content.assign(buffer, buffer + length);
        Release(buffer);
        return kSuccess;
    }

private:
    // The ATR as the reader has it, for a card that could not be connected.
    void ReadAtrOfReader(SCARDCONTEXT context, const std::string& reader) {
        SCARD_READERSTATE record{};
        record.szReader = reader.c_str();
        record.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(context, 0, &record, 1) == SCARD_S_SUCCESS &&
            (record.dwEventState & SCARD_STATE_PRESENT) != 0)
            atr_.assign(record.rgbAtr, record.rgbAtr + record.cbAtr);
    }

    SCARDHANDLE card_ = 0;
    LONG connectResult_ = SCARD_S_SUCCESS;
    bool connected_ = false;
    bool reachable_ = false;
    bool acquired_ = false;
    std::vector<BYTE> atr_;
    WCHAR cardName_[32] = u"ORV eID";
    CARD_DATA data_{};
};

// A PC/SC context of one reading, released with the object.
class ReadingContext {
public:
    ReadingContext() {
        established_ =
            SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) == SCARD_S_SUCCESS;
    }
    ~ReadingContext() {
        if (established_) SCardReleaseContext(context_);
    }
    ReadingContext(const ReadingContext&) = delete;
    ReadingContext& operator=(const ReadingContext&) = delete;

    bool IsEstablished() const { return established_; }
    SCARDCONTEXT Get() const { return context_; }

private:
    SCARDCONTEXT context_ = 0;
    bool established_ = false;
};

// Whether a card class of ours claims the ATR, as the platform's card database decides which card module
// serves a card: any other card is not supported, whatever it would answer.
bool IsSupportedAtr(const std::vector<BYTE>& atr) {
    const std::string text = Terminal::ToUpperText(Terminal::BytesToString(atr, Terminal::Encoding::Hex));
    const auto& entries = Terminal::AtrRegistry::Instance().GetEntries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& entry) { return entry.first == text; });
}

std::string ContainerName(const CONTAINER_MAP_RECORD& record) {
    std::string name;
    for (WCHAR c : record.wszGuid) {
        if (c == 0) break;
        name += static_cast<char>(c);
    }
    return name;
}

}  // namespace

// A reading of one card on a thread of its own; the look that started it takes its outcome once it ended.
struct CertificatePropagation::Reading {
    std::string reader;
    std::thread thread;
    std::atomic<bool> finished{false};
    Outcome outcome;  // written by the reading's thread before `finished`
};

CertificatePropagation::CertificatePropagation(const std::string& cardModulePath) {
    library_ = ::dlopen(cardModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr)
        throw std::runtime_error("Unable to load the card module " + cardModulePath + ".");
    acquire_ = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(::dlsym(library_, "CardAcquireContext"));
    if (acquire_ == nullptr) throw std::runtime_error("The card module has no CardAcquireContext.");
}

CertificatePropagation::~CertificatePropagation() {
    for (const auto& reading : readings_)
        if (reading->thread.joinable()) reading->thread.join();
    if (hasContext_) ReleaseContextWithin(context_, kReleaseBound);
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
    // A new service counts its readers' events anew: what was learnt under the old one says nothing. A
    // reading under way stays in readings_ until it ends; its outcome is then for a card no longer known.
    readers_.clear();
}

int CertificatePropagation::Poll() {
    int added = 0;
    for (auto& [reader, state] : readers_)
        if (state.reading && state.reading->finished.load(std::memory_order_acquire))
            added += Collect(reader, state);
    ReapReadings();

    if (!EnsureContext()) return added;
    unsigned long size = 0;
    const LONG listed = SCardListReaders(context_, nullptr, nullptr, &size);
    if (listed == SCARD_E_NO_SERVICE || listed == SCARD_E_SERVICE_STOPPED ||
        listed == SCARD_E_INVALID_HANDLE || listed == SCARD_F_COMM_ERROR) {
        Log().Write(Terminal::Warning, "The smart-card service is gone (error " +
                                           std::to_string(static_cast<std::int32_t>(listed)) +
                                           "); a new context is made at the next look.");
        DropContext();
        return added;
    }
    if (listed != SCARD_S_SUCCESS || size == 0) {
        readers_.clear();
        return added;
    }
    std::vector<char> names(size);
    if (SCardListReaders(context_, nullptr, names.data(), &size) != SCARD_S_SUCCESS) return added;
    std::set<std::string> present;
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
        const std::string reader = name;
        SCARD_READERSTATE status{};
        status.szReader = reader.c_str();
        status.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(context_, 0, &status, 1) != SCARD_S_SUCCESS) continue;
        if ((status.dwEventState & SCARD_STATE_PRESENT) == 0 || (status.dwEventState & SCARD_STATE_MUTE) != 0)
            continue;
        present.insert(reader);
        // The upper 16 bits count the reader's events: a new value is a new insertion.
        const unsigned long insertion = status.dwEventState >> 16;
        auto known = readers_.find(reader);
        if (known == readers_.end() || known->second.insertion != insertion) {
            if (known != readers_.end()) readers_.erase(known);
            known = readers_.emplace(reader, ReaderState{}).first;
            known->second.insertion = insertion;
        }
        ReaderState& state = known->second;
        if (state.settled || state.reading || Clock::now() < state.nextReading) continue;
        StartReading(reader, state);
    }
    std::erase_if(readers_, [&](const auto& reader) { return present.count(reader.first) == 0; });
    return added;
}

void CertificatePropagation::StartReading(const std::string& reader, ReaderState& state) {
    auto reading = std::make_shared<Reading>();
    reading->reader = reader;
    try {
        reading->thread = std::thread([this, reader, raw = reading.get()] {
            raw->outcome = Propagate(reader);
            raw->finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread to be had now: this look leaves the card, a later one tries again.
        Log().Write(Terminal::Warning, "No thread for reading the card in reader " + reader + ".");
        return;
    }
    readings_.push_back(reading);
    state.reading = std::move(reading);
}

int CertificatePropagation::Collect(const std::string& reader, ReaderState& state) {
    Outcome outcome = std::move(state.reading->outcome);
    state.reading.reset();
    if (outcome.complete) {
        for (const Message& message : outcome.messages) Log().Write(message.level, message.text);
        state.settled = true;
        state.failures = 0;
        state.lastFailure.clear();
        return outcome.stored;
    }
    // The same failure again is not logged again: a card that keeps failing costs one warning, not one
    // per reading.
    if (outcome.messages != state.lastFailure) {
        for (const Message& message : outcome.messages) Log().Write(message.level, message.text);
        state.lastFailure = std::move(outcome.messages);
    }
    const int doublings = std::min(state.failures, kDoublingsToLongestWait);
    ++state.failures;
    const auto wait = std::min(kFirstWait * (1 << doublings), kLongestWait);
    state.nextReading = Clock::now() + wait;
    Log().Write(Terminal::Debug,
                "The card in reader " + reader + " is read again in " + std::to_string(wait.count()) + " s.");
    return outcome.stored;
}

void CertificatePropagation::ReapReadings() {
    for (auto reading = readings_.begin(); reading != readings_.end();) {
        // A reading that ended and whose outcome is taken (or no longer wanted) has only this reference left.
        if ((*reading)->finished.load(std::memory_order_acquire) && reading->use_count() == 1) {
            (*reading)->thread.join();
            reading = readings_.erase(reading);
        } else {
            ++reading;
        }
    }
}

std::vector<std::string> CertificatePropagation::WaitForReadings(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        // What the readings that ended have to say is written before the program ends.
        for (auto& [reader, state] : readers_)
            if (state.reading && state.reading->finished.load(std::memory_order_acquire))
                Collect(reader, state);
        ReapReadings();
        if (readings_.empty()) return {};
        if (Clock::now() >= deadline) {
            std::vector<std::string> busy;
            for (const auto& reading : readings_) busy.push_back(reading->reader);
            return busy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

CertificatePropagation::Outcome CertificatePropagation::Propagate(const std::string& reader) const {
    const auto failed = [](int level, std::string text) {
        Outcome outcome;
        outcome.complete = false;
        outcome.messages.push_back({level, std::move(text)});
        return outcome;
    };
    const auto settled = [](int level, std::string text) {
        Outcome outcome;
        outcome.messages.push_back({level, std::move(text)});
        return outcome;
    };
    // A context of its own: a call that waits on this card holds up no other reader's reading.
    const ReadingContext context;
    if (!context.IsEstablished())
        return failed(Terminal::Warning, "The smart-card service cannot be reached for the card in reader " +
                                             reader + "; trying again.");
    CardModuleContext card(acquire_, context.Get(), reader);
    // A card that is not supported stays so for as long as it is in: said once, and not read again.
    if (card.IsNotSupported() || (card.IsReachable() && !IsSupportedAtr(card.GetAtr())))
        return settled(Terminal::Informational,
                       "The card in reader " + reader + " is not supported; it holds no certificates.");
    if (!card.IsReachable())
        return failed(Terminal::Warning,
                      "The card in reader " + reader + " cannot be reached; trying again.");
    if (!card.IsAcquired())
        return settled(Terminal::Warning, "The card in reader " + reader + " is not one of ours.");
    std::vector<BYTE> map;
    const DWORD mapRead = card.ReadFile("mscp", "cmapfile", map);
    switch (mapRead) {
        case kSuccess:
            break;
        case kFileNotFound:
            // The card module's definite answer that the card holds no container: nothing to read until the
            // card is inserted again.
            return settled(Terminal::Informational,
                           "The card in reader " + reader + " holds no certificates.");
        case kNotReady:
            // The card module answers so only for an applet status read from the card that is not activated
            // (not yet personalized, or not configured at all): its containers are not served. It stays so
            // until the card has been personalized and is inserted again. A status that could not be read
            // fails the read with another code, and the card is read again.
            return settled(Terminal::Informational,
                           "The card in reader " + reader + " is not activated; it holds no certificates.");
        case kUnexpected:
            // The card module says no more than that the reading failed. A card that refuses its serial
            // number again, at once, gives its own answer: it is not one whose containers can be read, for as
            // long as it is in (a chip without an applet, say). Any other failure may pass.
            if (card.RefusesSerialNumber())
                return settled(Terminal::Informational, "The card in reader " + reader +
                                                            " refuses its serial number; it holds no "
                                                            "certificates that can be read.");
            [[fallthrough]];
        default: {
            // Any other answer is a failed reading, whatever failed in it: the card is read again.
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(mapRead));
            return failed(Terminal::Warning, "The containers of the card in reader " + reader +
                                                 " cannot be read (error " + code + "); trying again.");
        }
    }
    auto store = Platform::CertificateStore::OpenCurrentUser("MY");
    if (!store) return failed(Terminal::Error, "Unable to open the user's certificate store.");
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
        if (card.ReadFile("mscp", file, certificate) == kSuccess)
            entry = store->AddEncodedCertificate(certificate, Platform::AddDisposition::UseExisting);
        Platform::KeyProviderInfo info;
        info.containerName = ContainerName(record);
        info.providerName = Platform::kSmartCardProviderName;
        info.providerType = kProvRsaFull;
        info.keySpec = signature ? kAtSignature : kAtKeyExchange;
        if (entry && store->SetKeyProviderInfo(*entry, info)) {
            ++outcome.stored;
        } else if (Platform::GetLastStoreError() == Platform::StoreError::LockTimeout) {
            // Each further certificate would wait for the lock once more: the reading ends here.
            outcome.messages.push_back(
                {Terminal::Warning,
                 "The certificate store is locked by another process; the card in reader " + reader +
                     " is read again later."});
            outcome.complete = false;
            break;
        } else {
            outcome.messages.push_back({Terminal::Warning, std::string("The certificate ") + file +
                                                               " of the card in reader " + reader +
                                                               " was not stored; trying again."});
            outcome.complete = false;
        }
    }
    if (outcome.complete)
        outcome.messages.push_back({Terminal::Informational, "Propagated " + std::to_string(outcome.stored) +
                                                                 " certificate(s) of the card in reader " +
                                                                 reader + "."});
    return outcome;
}

}  // namespace Orv::Middleware::CertPropagation
