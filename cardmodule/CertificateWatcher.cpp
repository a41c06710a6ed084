// The card module's certificate watcher and the store helpers that the clean-up service shares with it.
#include "cardmodule/CertificateWatcher.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/ConsoleSession.h"
#include "terminal/Encoding.h"
#include "terminal/Hash.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/Card.h"
#include "terminal/winscard/CardReader.h"

namespace Orv::Middleware::Mindel {

using Terminal::Logger;
using Terminal::LogLevel;

namespace {

Logger& Log() {
    static Logger* const log = Terminal::LogManager::Instance().GetLogger("Mindel");
    return *log;
}

// Guards the registered cards and the open store of every watcher; a tick holds it throughout.
std::recursive_mutex& WatcherMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::string ErrorText(std::uint32_t code) { return std::to_string(code) + "."; }

// The value after the first "<prefix>" up to the next ",", without the quotes a value with separators
// carries.
std::string SubjectPart(const std::string& subject, const std::string& prefix) {
    const std::size_t start = subject.find(prefix);
    if (start == std::string::npos) return {};
    std::size_t position = start + prefix.size();
    if (position < subject.size() && subject[position] == '"') {
        std::string value;
        for (++position; position < subject.size(); ++position) {
            if (subject[position] == '"') {
                if (position + 1 < subject.size() && subject[position + 1] == '"') {
                    value += '"';
                    ++position;
                    continue;
                }
                break;
            }
            value += subject[position];
        }
        return value;
    }
    const std::size_t end = subject.find(',', position);
    return subject.substr(position, end == std::string::npos ? std::string::npos : end - position);
}

// The card model's profile classes for every card that the watcher's own context hands out.
void InstallCardProfileFactory() {
    Terminal::WinSCard::CardReader::SetCardProfileFactory(
        [](const std::string& readerName, const std::string& atr,
           const std::shared_ptr<Terminal::ICommandHandler>& connection, bool cachingEnabled) {
            return Terminal::AtrRegistry::Instance().CreateCard(readerName, atr, connection, cachingEnabled);
        });
}

// Ends the tick's store access however the tick ends.
struct CloseStoreOnExit {
    std::function<void()> close;
    ~CloseStoreOnExit() { close(); }
};

}  // namespace

std::string HexCardId(const std::string& serialNumber) {
    Terminal::MD5 md5;
    md5.AppendData(Terminal::StringToBytes(serialNumber, Terminal::Encoding::Hex));
    return Terminal::BytesToString(md5.GetDigest(), Terminal::Encoding::Hex);
}

bool MatchesCard(const Platform::CertificateStore& store, const Platform::StoreCertificate& certificate,
                 const std::string& hexCardId, Logger& log) {
    const std::optional<Platform::KeyProviderInfo> info = store.GetKeyProviderInfo(certificate);
    if (!info) {
        const std::uint32_t error = Platform::GetLastStoreError();
        if (error != Platform::StoreError::NotFound)
            log.Write(LogLevel::Warning, "Unable to get cert context property. Error " + ErrorText(error));
        return false;
    }
    return info->providerName.find(SmartCardProviderName) != std::string::npos && !hexCardId.empty() &&
           info->containerName.find(hexCardId) != std::string::npos;
}

bool ImpersonateConsoleUser(Logger& log) {
    Platform::ConsoleSessionApi& session = Platform::ConsoleSession();
    const std::optional<std::uint32_t> uid = session.GetActiveConsoleUser();
    if (!uid) return false;
    Platform::ConsoleUser user;
    if (const int error = session.QueryUser(*uid, user); error != 0) {
        log.Write(LogLevel::Warning,
                  "Unable to query user token. Error " + ErrorText(static_cast<std::uint32_t>(error)));
        return false;
    }
    if (const int error = session.ImpersonateUser(user); error != 0) {
        log.Write(LogLevel::Warning,
                  "Unable to impersonate user. Error " + ErrorText(static_cast<std::uint32_t>(error)));
        return false;
    }
    return true;
}

void RevertToSelf(Logger& log) {
    Platform::ConsoleSessionApi& session = Platform::ConsoleSession();
    if (session.RevertToSelf() != 0) return;
    if (const std::optional<std::string> name = session.GetThreadUserName())
        log.Write(LogLevel::Debug, "Reverted to user " + *name + ".");
}

std::string FriendlyNameFromSubject(const std::string& subject) {
    const std::string commonName = SubjectPart(subject, "CN=");
    if (commonName.empty()) return {};
    const std::string unit = SubjectPart(subject, "OU=");
    return unit.empty() ? commonName : commonName + " (" + unit + ")";
}

void UpdateCertificateFriendlyName(Platform::CertificateStore& store,
                                   const Platform::StoreCertificate& certificate) {
    Logger& log = Log();
    log.Write(LogLevel::Informational, "UpdateCertificateFriendlyName Enter.");
    if (store.GetFriendlyName(certificate)) return;  // an existing name stays
    const std::uint32_t error = Platform::GetLastStoreError();
    log.Write(LogLevel::Error, "Unable get cert friendly name. Error " + ErrorText(error));
    if (error != Platform::StoreError::NotFound) return;

    log.Write(LogLevel::Informational, "Set up frendly name!");
    const std::string subject = certificate.GetSubjectName();
    if (subject.empty()) {
        log.Write(LogLevel::Error, "subject is empty.");
        return;
    }
    log.Write(LogLevel::Debug, "Subject: " + subject);
    const std::string friendlyName = FriendlyNameFromSubject(subject);
    if (friendlyName.empty()) {
        // Without a common name there is nothing readable to show; the certificate keeps no name.
        log.Write(LogLevel::Error, "Subject has no common name.");
        return;
    }
    log.Write(LogLevel::Informational, "friendlyName: " + friendlyName);
    if (!store.SetFriendlyName(certificate, friendlyName)) {
        log.Write(LogLevel::Error, "Unable to set certificate property value.");
        return;
    }
    log.Write(LogLevel::Informational, "UpdateCertificateFriendlyName END.");
}

CertificateWatcher& CertificateWatcher::Instance() {
    static CertificateWatcher watcher(IsWatchingAllowed());
    return watcher;
}

bool CertificateWatcher::IsWatchingAllowed() {
    std::error_code error;
    const std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return false;
    // The propagation host is our CertPropagation program (certprop/).
    if (path.find("CertPropagation") == std::string::npos) return false;
    Log().Write(LogLevel::Debug, "Watching allowed.");
    return true;
}

CertificateWatcher::CertificateWatcher(bool isWatchingAllowed)
    : _context(true, false), _timer(TimerIntervalMilliseconds), _isWatchingAllowed(isWatchingAllowed) {
    InstallCardProfileFactory();
    _tick = _timer.Subscribe([this] { OnTimer(); });
}

CertificateWatcher::~CertificateWatcher() {
    Log().Write(LogLevel::Debug, "Watcher destruction.");
    Stop();
    _tick.Disconnect();
    std::lock_guard lock(WatcherMutex());
    CloseUserStore();
    _isWatchingAllowed = false;
    _cards.clear();
}

void CertificateWatcher::Stop() noexcept {
    try {
        _stopping = true;
        // Ends the tick's waits for the readers; its store waits watch _stopping.
        _readers.Stop();
        // Waits for a tick under way (without holding the lock it needs).
        _timer.StopAndWait();
    } catch (...) {
    }
}

void CertificateWatcher::RegisterCard(const std::string& readerName,
                                      const std::string& serialNumber) noexcept {
    if (!_isWatchingAllowed || _stopping) return;
    try {
        if (!_context.GetReader(readerName)) return;
        auto info = std::make_shared<SmartCardInfo>();
        info->serialNumber = serialNumber;
        info->readerName = readerName;
        _timer.Start();
        const std::string id = HexCardId(serialNumber);
        std::lock_guard lock(WatcherMutex());
        _cards[id] = std::move(info);
    } catch (...) {
        Log().Write(LogLevel::Warning, "Unable to register card.");
    }
}

void CertificateWatcher::OnTimer() noexcept {
    try {
        SweepUserStore();
    } catch (...) {
    }
}

void CertificateWatcher::SweepUserStore() {
    std::lock_guard lock(WatcherMutex());
    if (_stopping) return;
    CloseStoreOnExit closeOnExit{[this] { CloseUserStore(); }};
    const Platform::CertificateStore::ScopedLockWaitCancel endLockWaitsOnStop(_stopping);

    // Each reader is looked at on its own: a card that cannot be read, or that another program holds,
    // leaves the other readers' cards to be decided.
    const std::vector<std::string> readerNames = _context.GetReaderNames();
    _readers.Request(readerNames);
    const auto deadline = std::chrono::steady_clock::now() + ReaderCards::LookWait;
    std::vector<std::string> present;
    std::vector<std::string> busyReaders;
    for (const std::string& name : readerNames) {
        const ReaderCard card = _readers.Look(name, deadline);
        NoteReader(name, card);
        if (card.state == ReaderCard::State::Identified) present.push_back(card.serialNumber);
        if (card.state == ReaderCard::State::Busy) busyReaders.push_back(name);
    }
    if (_stopping) return;

    if (_cards.empty()) {
        _timer.Stop();
        return;
    }
    const auto now = RetrySchedule::Clock::now();
    for (auto entry = _cards.begin(); entry != _cards.end();) {
        SmartCardInfo& card = *entry->second;
        const bool isPresent = std::find(present.begin(), present.end(), card.serialNumber) != present.end();
        const bool mayBeTheBusyCard = !isPresent && std::find(busyReaders.begin(), busyReaders.end(),
                                                              card.readerName) != busyReaders.end();
        if ((isPresent && card.namesUpdated) || mayBeTheBusyCard || !card.retry.IsDue(now)) {
            ++entry;
            continue;
        }
        if (!OpenUserStore()) return;
        const char* work = isPresent ? "name" : "delete";
        switch (UpdateStoreForCard(entry->first, isPresent, card.retry.IsFailing() || card.storeLocked)) {
            case StoreOutcome::Done:
                if (card.retry.IsFailing() || card.storeLocked) {
                    Log().Write(LogLevel::Informational, std::string("The certificates of card ") +
                                                             entry->first + " are " +
                                                             (isPresent ? "named" : "deleted") + " now.");
                }
                card.retry.Succeeded();
                card.storeLocked = false;
                if (isPresent) {
                    card.namesUpdated = true;
                    ++entry;
                } else {
                    entry = _cards.erase(entry);
                }
                continue;
            case StoreOutcome::Locked:
                // Another process holds the store's lock: the entry stays as it is and a later tick tries
                // again; each further wait would only hold up this tick.
                Log().Write(card.storeLocked ? LogLevel::Debug : LogLevel::Warning,
                            "The certificate store is locked by another process; waiting to " +
                                std::string(work) + " the certificates of card " + entry->first + ".");
                card.storeLocked = true;
                return;
            case StoreOutcome::Incomplete:
                // The store refused: the card stays, and is tried again later and less often.
                Log().Write(card.retry.IsFailing() ? LogLevel::Debug : LogLevel::Warning,
                            "The certificates of card " + entry->first + " could not all be " +
                                (isPresent ? "named" : "deleted") + "; trying again later.");
                card.retry.Failed(now);
                ++entry;
                continue;
        }
    }
    if (_cards.empty()) _timer.Stop();
}

void CertificateWatcher::NoteReader(const std::string& readerName, const ReaderCard& card) {
    std::string note;
    if (card.state == ReaderCard::State::Busy)
        note = "The card in reader " + readerName + " cannot be read now (" + card.reason +
               "); it is looked at again later.";
    if (card.state == ReaderCard::State::Unreadable)
        note = "The card in reader " + readerName + " has no readable serial number (" + card.reason + ").";
    std::string& last = _readerNotes[readerName];
    if (note == last) return;
    if (!note.empty()) Log().Write(LogLevel::Informational, note);
    last = std::move(note);
}

CertificateWatcher::StoreOutcome CertificateWatcher::UpdateStoreForCard(const std::string& hexCardId,
                                                                        bool isPresent, bool quiet) {
    const auto locked = [] { return Platform::GetLastStoreError() == Platform::StoreError::LockTimeout; };
    const LogLevel warning = quiet ? LogLevel::Debug : LogLevel::Warning;
    const auto certificates = _certStore->Enumerate();
    if (locked()) return StoreOutcome::Locked;
    if (const std::uint32_t error = Platform::GetLastStoreError(); error != Platform::StoreError::Success) {
        // Certificates that cannot be listed cannot be known to be gone.
        Log().Write(warning, "Unable to read cert store. Error " + ErrorText(error));
        return StoreOutcome::Incomplete;
    }
    bool complete = true;
    for (const std::shared_ptr<Platform::StoreCertificate>& certificate : certificates) {
        if (!MatchesCard(*_certStore, *certificate, hexCardId, Log())) {
            if (locked()) return StoreOutcome::Locked;
            continue;
        }
        if (isPresent) {
            UpdateCertificateFriendlyName(*_certStore, *certificate);
            if (locked()) return StoreOutcome::Locked;
        } else if (!_certStore->DeleteCertificate(*certificate)) {
            if (locked()) return StoreOutcome::Locked;
            if (Platform::GetLastStoreError() == Platform::StoreError::NotFound) continue;  // gone already
            Log().Write(warning, "Unable to delete certificate in store.");
            complete = false;
        }
    }
    return complete ? StoreOutcome::Done : StoreOutcome::Incomplete;
}

std::unordered_map<std::string, CertificateWatcher::SmartCardInfo> CertificateWatcher::GetCards() const {
    std::lock_guard lock(WatcherMutex());
    std::unordered_map<std::string, SmartCardInfo> copy;
    for (const auto& [id, info] : _cards) copy.emplace(id, *info);
    return copy;
}

bool CertificateWatcher::OpenUserStore() {
    if (_certStore) return true;
    if (!ImpersonateConsoleUser(Log())) return false;
    _certStore = Platform::CertificateStore::OpenCurrentUser("MY");
    if (_certStore) return true;
    Log().Write(LogLevel::Warning,
                "Unable to open cert store. Error " + ErrorText(Platform::GetLastStoreError()));
    RevertToSelf(Log());
    return false;
}

void CertificateWatcher::CloseUserStore() {
    if (!_certStore) return;
    _certStore.reset();
    RevertToSelf(Log());
}

}  // namespace Orv::Middleware::Mindel
