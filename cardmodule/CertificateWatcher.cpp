// The card module's certificate watcher and the store helpers that the clean-up service shares with it.
#include "cardmodule/CertificateWatcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Impersonation TryImpersonateConsoleUser(Logger& log) {
    Platform::ConsoleSessionApi& session = Platform::ConsoleSession();
    const std::optional<std::uint32_t> uid = session.GetActiveConsoleUser();
    if (!uid) return Impersonation::NoConsole;
    Platform::ConsoleUser user;
    if (const int error = session.QueryUser(*uid, user); error != 0) {
        log.Write(LogLevel::Warning,
                  "Unable to query user token. Error " + ErrorText(static_cast<std::uint32_t>(error)));
        return Impersonation::Failed;
    }
    if (const int error = session.ImpersonateUser(user); error != 0) {
        // Refused for a user other than the process's own: the process has no right to act for others.
        if (error == EPERM && user.uid != static_cast<std::uint32_t>(::geteuid()))
            return Impersonation::ConsoleOfAnotherUser;
        log.Write(LogLevel::Warning,
                  "Unable to impersonate user. Error " + ErrorText(static_cast<std::uint32_t>(error)));
        return Impersonation::Failed;
    }
    return Impersonation::Done;
}

bool ImpersonateConsoleUser(Logger& log) { return TryImpersonateConsoleUser(log) == Impersonation::Done; }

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
    : _context(true, false),
      _timer(TimerIntervalMilliseconds),
      _certStore(Log(),
                 UserStoreTexts{"Unable to open cert store. Error ", "Unable to read cert store. Error "}),
      _isWatchingAllowed(isWatchingAllowed),
      _readerNotes(Log()) {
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
        // The card has just given its serial number in this reader: an earlier look that found it unreadable
        // is out of date.
        _readers.Reconsider(readerName, serialNumber);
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
    const ReaderSnapshot readers = LookAtReaders(_readers, readerNames);
    for (const auto& [name, look] : readers.looks) NoteReader(name, look);
    if (_stopping) return;

    if (_cards.empty()) {
        _timer.Stop();
        return;
    }
    const auto now = RetrySchedule::Clock::now();
    for (auto entry = _cards.begin(); entry != _cards.end();) {
        SmartCardInfo& card = *entry->second;
        const bool isPresent = !readers.ReaderOf(card.serialNumber).empty();
        const bool mayBeTheBusyCard = !isPresent && readers.MayHold(card.serialNumber, card.readerName);
        if ((isPresent && card.namesUpdated) || mayBeTheBusyCard || !card.storeWork.IsDue(now)) {
            ++entry;
            continue;
        }
        if (!OpenUserStore()) return;
        const StoreWork work = isPresent ? StoreWork::Name : StoreWork::Delete;
        // A deletion looks at the readers again once it holds the store's lock: the card may have come back
        // and had its certificates stored again since the look above.
        const StoreOutcome outcome = _certStore.Update(entry->first, work, card.storeWork.IsQuiet(), [&] {
            return LookAtReaders(_readers, readerNames).MayHold(card.serialNumber, card.readerName);
        });
        card.storeWork.Record(outcome, work, entry->first, Log(), now);
        switch (outcome) {
            case StoreOutcome::Done:
                if (isPresent) {
                    card.namesUpdated = true;
                    ++entry;
                } else {
                    entry = _cards.erase(entry);
                }
                continue;
            case StoreOutcome::NoStore:
            case StoreOutcome::Locked:
                // Each further wait for the lock would only hold up this tick.
                return;
            case StoreOutcome::Incomplete:
            case StoreOutcome::CardBack:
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
    _readerNotes.Note(readerName, std::move(note));
}

std::unordered_map<std::string, CertificateWatcher::SmartCardInfo> CertificateWatcher::GetCards() const {
    std::lock_guard lock(WatcherMutex());
    std::unordered_map<std::string, SmartCardInfo> copy;
    for (const auto& [id, info] : _cards) copy.emplace(id, *info);
    return copy;
}

bool CertificateWatcher::OpenUserStore() { return _certStore.Open(); }

void CertificateWatcher::CloseUserStore() { _certStore.Close(); }

}  // namespace Orv::Middleware::Mindel
