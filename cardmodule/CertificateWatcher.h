// The card module's certificate watcher: inside the certificate-propagation host it keeps the console user's
// personal ("MY") store in step with the cards the module opens. While a registered card is present its
// propagated certificates get a readable friendly name once; after the card has left every reader they are
// deleted. In any other host the watcher exists but ignores registrations.
//
// Connecting the card data session: every session that opens a card calls, after reading the serial number,
//     Mindel::CertificateWatcher::Instance().RegisterCard(card->GetReaderName(), card->GetSerialNumber());
// RegisterCard never throws and returns at once outside the propagation host.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cardmodule/ReaderCards.h"
#include "cardmodule/StorePass.h"
#include "platform/CertificateStore.h"
#include "terminal/Logger.h"
#include "terminal/Timer.h"
#include "terminal/winscard/CardContext.h"

namespace Orv::Middleware::Mindel {

// The provider name that the smart-card provider writes into the key-provider information of the certificates
// it propagates from a card.
inline constexpr const char* SmartCardProviderName = "Microsoft Base Smart Card Crypto Provider";

// The hex card id of a serial number: MD5 of the hexadecimal-decoded serial as 32 upper-case hexadecimal
// digits. Throws TerminalException (-4) for a serial that is not hexadecimal text.
std::string HexCardId(const std::string& serialNumber);

// True when the certificate was propagated from the card with this hex card id: its key-provider information
// names the smart-card provider and a container holding the id (both case-sensitive, anywhere in the text).
// Unreadable properties are logged as warnings to `log` and do not match.
bool MatchesCard(const Platform::CertificateStore& store, const Platform::StoreCertificate& certificate,
                 const std::string& hexCardId, Terminal::Logger& log);

// Makes the calling thread act as the user of the active console session (its file-system identity and its
// certificate stores); false when nobody is at the console or a step fails (logged as a warning to `log`).
bool ImpersonateConsoleUser(Terminal::Logger& log);

enum class Impersonation {
    Done,
    NoConsole,             // nobody is at the console
    ConsoleOfAnotherUser,  // the console's user is not this process's, which may not act for other users
    Failed,                // a step failed (logged as a warning)
};
// ImpersonateConsoleUser with what it found. A console that belongs to a user this process may not act for
// (a program running as one user, when another user's session is at the console) is, for this process, a
// machine without a console session: it is not logged.
Impersonation TryImpersonateConsoleUser(Terminal::Logger& log);
// Ends the impersonation of the calling thread and logs "Reverted to user <name>." at debug level.
void RevertToSelf(Terminal::Logger& log);

// Gives the certificate the friendly name "<CN> (<OU>)" from its subject unless it has one already.
void UpdateCertificateFriendlyName(Platform::CertificateStore& store,
                                   const Platform::StoreCertificate& certificate);
// The friendly name a subject text gives; empty when the subject has no common name.
std::string FriendlyNameFromSubject(const std::string& subject);

class CertificateWatcher {
public:
    struct SmartCardInfo {
        std::string serialNumber;
        bool namesUpdated = false;
        // The reader the card was registered in: while that reader holds a card that cannot be read yet
        // (another program holds it), this card may be that one and is neither named nor deleted.
        std::string readerName;
        // Store work that could not be done (a locked store, a certificate that could not be deleted) is
        // tried again later.
        CardStoreWork storeWork;
    };

    static constexpr std::int32_t TimerIntervalMilliseconds = 2000;

    // The process's watcher, built on the first call (thread-safe) and destroyed at exit.
    static CertificateWatcher& Instance();
    // True when the host program's path contains "CertPropagation" (the certificate-propagation host).
    static bool IsWatchingAllowed();

    // A watcher of its own, for tests; the process uses Instance().
    explicit CertificateWatcher(bool isWatchingAllowed);
    // Stops first (Stop).
    ~CertificateWatcher();
    CertificateWatcher(const CertificateWatcher&) = delete;
    CertificateWatcher& operator=(const CertificateWatcher&) = delete;

    void RegisterCard(const std::string& readerName, const std::string& serialNumber) noexcept;
    void OnTimer() noexcept;
    void SweepUserStore();
    // Ends the watching for good, promptly whatever another program holds: a tick under way gives up its
    // waits for readers and for the store's lock and is waited for (at most about a second, the time pcscd
    // is given to list the readers); reader workers still held by PC/SC are left to end by themselves.
    void Stop() noexcept;

    bool IsTimerRunning() const { return _timer.IsRunning(); }
    // A copy of the registered cards by hex card id.
    std::unordered_map<std::string, SmartCardInfo> GetCards() const;

private:
    // The timer with its stop-and-wait, which the destructor needs.
    class WatcherTimer : public Terminal::Timer {
    public:
        using Timer::StopAndWait;
        using Timer::Timer;
    };

    bool OpenUserStore();
    void CloseUserStore();
    // Logs what keeps a reader's card from being identified, once per change.
    void NoteReader(const std::string& readerName, const ReaderCard& card);

    Terminal::WinSCard::CardContext _context;
    WatcherTimer _timer;
    std::unordered_map<std::string, std::shared_ptr<SmartCardInfo>> _cards;
    UserStore _certStore;
    bool _isWatchingAllowed;
    std::atomic<bool> _stopping{false};
    ReaderCards _readers;
    ReaderNotes _readerNotes;
    Terminal::ScopedConnection _tick;
};

}  // namespace Orv::Middleware::Mindel
