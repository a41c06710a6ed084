// The PC/SC card connection: connect and status, the APDU wire form, transactions and the mapping of PC/SC
// results to TerminalException values.
#include "terminal/winscard/Card.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "terminal/CardOutcome.h"
#include "terminal/Encoding.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

constexpr std::size_t kReaderNameBufferLength = 200;
// pcsc-lite's largest ATR: a full-length ISO 7816-3 ATR must not make the connection fail.
constexpr std::size_t kAtrBufferLength = MAX_ATR_SIZE;
constexpr std::size_t kReplyBufferLength = 258;
constexpr std::size_t kMaxCommandData = 255;
constexpr int kReaderUnavailableTries = 3;
constexpr auto kReaderUnavailableWait = std::chrono::milliseconds(100);
// pcscd learns of a removal by polling the reader's driver (every 400 ms for the drivers that cannot signal
// it), so an exchange that a removal broke may fail before the service knows the card is gone. The reader is
// given this long to say so; it answers as soon as it notices.
constexpr auto kRemovalNoticeTime = std::chrono::milliseconds(1000);

// pcsc-lite keeps the reader's count of card events (insertions and removals) in the upper 16 bits of the
// state words of SCardStatus and SCardGetStatusChange.
constexpr DWORD EventCount(DWORD state) { return state >> 16; }

Logger* Log() {
    static Logger* logger = LogManager::Instance().GetLogger("WinSCard");
    return logger;
}

std::string SignedCode(LONG result) { return std::to_string(static_cast<std::int32_t>(result)); }

// The PC/SC service stopped or went away: no handle opened on it reaches a card again, even once the service
// is back. A service that is merely slow or busy answers otherwise.
bool IsServiceGone(LONG result) { return result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED; }

// Wipes a buffer on the stack when the scope ends, by return or by exception.
class WipedOnExit {
public:
    WipedOnExit(void* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;
    ~WipedOnExit() { OPENSSL_cleanse(bytes_, length_); }

private:
    void* bytes_;
    std::size_t length_;
};

[[noreturn]] void RaiseReset() {
    throw TerminalException(TerminalError::ConnectionReset, "Card connection has been reset.");
}

[[noreturn]] void RaiseFailed(LONG result) {
    std::string text = "Unable to perform action on card. Error " + SignedCode(result) + ".";
    Log()->Write(LogLevel::Error, text);
    throw TerminalException(TerminalError::InternalError, text);
}

// Failures of an exchange that broke off or that the card did not answer: they may pass, unless the card
// left the reader meanwhile (pcsc-lite fails an exchange with a card pulled in the middle of it so).
bool IsExchangeBroken(LONG result) {
    return result == SCARD_E_NOT_TRANSACTED || result == SCARD_F_COMM_ERROR ||
           result == SCARD_E_COMM_DATA_LOST || result == SCARD_W_UNRESPONSIVE_CARD;
}

// The outputs of one SCardStatus call for the connect sequence.
struct CardStatus {
    std::array<char, kReaderNameBufferLength> readerName{};
    DWORD readerNameLength = kReaderNameBufferLength;
    DWORD state = 0;
    DWORD protocol = 0;
    std::array<BYTE, kAtrBufferLength> atr{};
    DWORD atrLength = kAtrBufferLength;

    LONG Read(SCARDHANDLE handle) {
        readerNameLength = kReaderNameBufferLength;
        atrLength = kAtrBufferLength;
        return Platform::Pcsc().Status(handle, readerName.data(), &readerNameLength, &state, &protocol,
                                       atr.data(), &atrLength);
    }
    std::string ReaderName() const {
        const std::size_t limit = std::min<std::size_t>(readerNameLength, readerName.size());
        return std::string(readerName.data(), strnlen(readerName.data(), limit));
    }
    std::size_t AtrLength() const { return std::min<std::size_t>(atrLength, atr.size()); }
};

}  // namespace

Card::Card(SCARDCONTEXT context, std::string readerName)
    : context_(context), readerName_(std::move(readerName)), ownsHandle_(true) {
    try {
        Connect();
    } catch (...) {
        // No object comes into being, so no destructor will close what Connect opened.
        if (ownsHandle_ && handle_ != 0) Platform::Pcsc().Disconnect(handle_, SCARD_LEAVE_CARD);
        throw;
    }
}

Card::Card(SCARDCONTEXT context, SCARDHANDLE existingHandle)
    : context_(context), handle_(existingHandle), protocol_(SCARD_PROTOCOL_T1), ownsHandle_(false) {
    Connect();
}

Card::~Card() {
    if (ownsHandle_ && handle_ != 0) Platform::Pcsc().Disconnect(handle_, SCARD_LEAVE_CARD);
}

std::string Card::GetAtr() const {
    std::lock_guard guard(lock_);
    return atr_;
}

std::string Card::GetReaderName() const {
    std::lock_guard guard(lock_);
    return readerName_;
}

std::uint8_t Card::GetMaxDataSize() { return 255; }

void Card::Connect() {
    std::lock_guard guard(lock_);
    const auto& pcsc = Platform::Pcsc();
    connectedEvents_.reset();
    if (handle_ == 0) {
        SCARDHANDLE handle = 0;
        DWORD active = 0;
        CheckResult(pcsc.Connect(context_, readerName_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                 &handle, &active));
        handle_ = handle;
        // A handle this object opened is this object's to close, even when it started on a borrowed one.
        ownsHandle_ = true;
    }

    CardStatus status;
    LONG rv = status.Read(handle_);
    if (rv == SCARD_W_RESET_CARD) {
        Log()->Write(LogLevel::Warning, "Reconnecting to card.");
        DWORD active = 0;
        CheckResult(
            pcsc.Reconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active));
        rv = status.Read(handle_);
    }
    CheckResult(rv);

    if (status.AtrLength() == 0) {
        Log()->Write(LogLevel::Warning, "Invalid ATR detected.");
        DWORD active = 0;
        CheckResult(
            pcsc.Reconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &active));
        CheckResult(status.Read(handle_));
    }

    if (readerName_.empty()) readerName_ = status.ReaderName();
    protocol_ = status.protocol;
    connectedEvents_ = EventCount(status.state);
    lastExchangeSucceeded_ = false;
    atr_ = HexText(status.atr.data(), status.AtrLength());
    Log()->Write(LogLevel::Debug,
                 "Connected to '" + atr_ + "'. Protocol: " + (protocol_ == SCARD_PROTOCOL_T0 ? "T0" : "T1"));
}

void Card::Disconnect() {
    std::lock_guard guard(lock_);
    if (handle_ == 0) return;
    CheckResult(Platform::Pcsc().Disconnect(handle_, SCARD_RESET_CARD));
    protocol_ = 0;
    handle_ = 0;
}

void Card::ForgetHandle() {
    // The card is gone but the handle still occupies a slot in the PC/SC service until it is closed.
    if (ownsHandle_ && handle_ != 0) Platform::Pcsc().Disconnect(handle_, SCARD_LEAVE_CARD);
    handle_ = 0;
}

void Card::LoseService(LONG result) {
    Log()->Write(LogLevel::Warning,
                 "Card connection lost with the PC/SC service. Error " + SignedCode(result) + ".");
    ForgetHandle();
}

void Card::RaiseRemoved() {
    Log()->Write(LogLevel::Error, "Card has been removed.");
    ForgetHandle();
    throw TerminalException(TerminalError::CardHasBeenRemoved, "Card has been removed.");
}

void Card::CheckResult(LONG result) {
    std::lock_guard guard(lock_);
    if (result == SCARD_S_SUCCESS) return;
    if (result == SCARD_W_RESET_CARD) {
        Log()->Write(LogLevel::Warning, "Card has been reset. Reconnecting to card.");
        if (handle_ != 0) {
            DWORD active = 0;
            Platform::Pcsc().Reconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                       &active);
        }
        RaiseReset();
    }
    const CardOutcome outcome = JudgePcscResult(result);
    // A reader that went away (or no longer knows this handle) takes the card with it. A service gone or an
    // empty reader list is left to the look at the reader below; the presence check forgets the handle.
    const bool readerWent =
        outcome.IsReaderGone() && !IsServiceGone(result) && result != SCARD_E_NO_READERS_AVAILABLE;
    if (outcome.IsCardGone() || readerWent) RaiseRemoved();
    // A card pulled in the middle of an exchange fails it with a general code; the caller needs to hear that
    // the card is gone, while a card still in has only had an exchange break. Other general failures (a
    // sharing violation, say) are not exchanges cut short.
    if (IsExchangeBroken(result) ? CardLeftDuringExchange() : ReaderSaysCardIsGone()) RaiseRemoved();
    RaiseFailed(result);
}

Card::ReaderSays Card::AskReader(DWORD timeoutMilliseconds, DWORD& state, LONG& result) {
    SCARD_READERSTATE record{};
    record.szReader = readerName_.c_str();
    record.dwCurrentState = state;
    result = Platform::Pcsc().GetStatusChange(context_, timeoutMilliseconds, &record, 1);
    switch (result) {
        case SCARD_S_SUCCESS:
            break;
        case SCARD_E_TIMEOUT:
            // Nothing changed since `state`, the state the caller saw last: it still holds.
            if (state == SCARD_STATE_UNAWARE) return ReaderSays::NoAnswer;
            record.dwEventState = state;
            break;
        case SCARD_E_NO_READERS_AVAILABLE:
            return ReaderSays::NoReaders;
        case SCARD_E_UNKNOWN_READER:
        case SCARD_E_READER_UNAVAILABLE:
            return ReaderSays::ReaderUnavailable;
        default:
            return ReaderSays::NoAnswer;
    }
    state = record.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    if ((state & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_IGNORE)) != 0)
        return ReaderSays::ReaderUnavailable;
    if ((state & SCARD_STATE_PRESENT) == 0) return ReaderSays::CardGone;
    if (connectedEvents_ && EventCount(state) != *connectedEvents_) return ReaderSays::CardGone;
    return ReaderSays::CardIn;
}

bool Card::ReaderSaysCardIsGone() {
    if (handle_ == 0) return false;
    DWORD state = SCARD_STATE_UNAWARE;
    LONG rv = SCARD_S_SUCCESS;
    return IsGone(AskReader(0, state, rv));
}

bool Card::IsGone(ReaderSays says) {
    switch (says) {
        case ReaderSays::CardGone:
        case ReaderSays::ReaderUnavailable:
            return true;
        case ReaderSays::NoAnswer:
            return StatusSaysCardIsGone();
        default:
            return false;
    }
}

bool Card::StatusSaysCardIsGone() {
    DWORD state = 0;
    const LONG rv = Platform::Pcsc().Status(handle_, nullptr, nullptr, &state, nullptr, nullptr, nullptr);
    if (rv == SCARD_S_SUCCESS) return (state & SCARD_PRESENT) == 0;
    return JudgePcscResult(rv).IsCardGone();
}

Card::ReaderSays Card::AskReaderPatiently(LONG& result) {
    DWORD state = SCARD_STATE_UNAWARE;
    ReaderSays says = AskReader(0, state, result);
    for (int looks = 1; says == ReaderSays::ReaderUnavailable && looks < kReaderUnavailableTries; ++looks) {
        std::this_thread::sleep_for(kReaderUnavailableWait);
        state = SCARD_STATE_UNAWARE;
        says = AskReader(0, state, result);
    }
    return says;
}

bool Card::CardLeftDuringExchange() {
    // Only the first failure after a whole exchange waits for the reader: a card that keeps failing in a
    // steady reader costs one look each time.
    const bool mayWait = lastExchangeSucceeded_;
    lastExchangeSucceeded_ = false;
    if (handle_ == 0) return false;
    DWORD state = SCARD_STATE_UNAWARE;
    LONG rv = SCARD_S_SUCCESS;
    ReaderSays says = AskReader(0, state, rv);
    const auto deadline = std::chrono::steady_clock::now() + kRemovalNoticeTime;
    while (says == ReaderSays::CardIn && mayWait) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Returns as soon as the reader's state changes; a change that keeps the card in (another program
        // connecting, say) is waited past.
        says = AskReader(static_cast<DWORD>(left.count()), state, rv);
        if (rv == SCARD_E_TIMEOUT && says == ReaderSays::CardIn) return false;
    }
    return IsGone(says);
}

void Card::BeginTransaction() {
    std::lock_guard guard(lock_);
    if (handle_ == 0) CheckResult(SCARD_E_NO_SMARTCARD);
    LONG rv = Platform::Pcsc().BeginTransaction(handle_);
    for (int calls = 1; rv == SCARD_E_READER_UNAVAILABLE && calls < kReaderUnavailableTries; ++calls) {
        std::this_thread::sleep_for(kReaderUnavailableWait);
        rv = Platform::Pcsc().BeginTransaction(handle_);
    }
    CheckResult(rv);
}

void Card::EndTransaction() {
    std::lock_guard guard(lock_);
    if (handle_ != 0) Platform::Pcsc().EndTransaction(handle_, SCARD_LEAVE_CARD);
}

bool Card::IsCardPresent() {
    std::lock_guard guard(lock_);
    if (handle_ == 0) return false;
    // The reader's state from the service, which answers at once: the handle's own status would wait for as
    // long as another program holds a transaction on the card.
    LONG rv = SCARD_S_SUCCESS;
    switch (AskReaderPatiently(rv)) {
        case ReaderSays::CardIn:
            return true;
        case ReaderSays::CardGone:
            // The card of this handle left the reader, even if another one is in it now.
            ForgetHandle();
            return false;
        case ReaderSays::NoReaders:
            return false;
        case ReaderSays::ReaderUnavailable:
            Log()->Write(LogLevel::Warning,
                         "Unable to refresh card status. Error " +
                             SignedCode(rv == SCARD_S_SUCCESS ? SCARD_E_READER_UNAVAILABLE : rv) + ".");
            return true;
        case ReaderSays::NoAnswer:
            break;
    }
    return IsCardPresentByStatus();
}

bool Card::IsCardPresentByStatus() {
    const auto& pcsc = Platform::Pcsc();
    DWORD state = 0;
    LONG rv = pcsc.Status(handle_, nullptr, nullptr, &state, nullptr, nullptr, nullptr);
    for (int calls = 1; rv == SCARD_E_READER_UNAVAILABLE && calls < kReaderUnavailableTries; ++calls) {
        std::this_thread::sleep_for(kReaderUnavailableWait);
        rv = pcsc.Status(handle_, nullptr, nullptr, &state, nullptr, nullptr, nullptr);
    }
    if (rv == SCARD_S_SUCCESS) return (state & SCARD_PRESENT) != 0;
    if (rv == SCARD_W_RESET_CARD) {
        DWORD active = 0;
        pcsc.Reconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active);
        RaiseReset();
    }
    const CardOutcome outcome = JudgePcscResult(rv);
    if (outcome.IsCardGone()) {
        ForgetHandle();
        return false;
    }
    if (outcome.IsReaderGone()) {
        // An empty reader list keeps the handle for the reader's return; a service gone (or one that no
        // longer knows the handle) never gives it back. A reader unavailable or unknown still after the
        // three calls leaves the card as it was.
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return false;
        if (rv == SCARD_E_INVALID_HANDLE || IsServiceGone(rv)) {
            LoseService(rv);
            return false;
        }
    }
    Log()->Write(LogLevel::Warning, "Unable to refresh card status. Error " + SignedCode(rv) + ".");
    return true;
}

void Card::Reconnect() {
    std::lock_guard guard(lock_);
    Disconnect();
    Connect();
}

ApduResponse Card::Execute(const ApduCommand& command) {
    std::lock_guard guard(lock_);
    if (handle_ == 0) CheckResult(SCARD_E_NO_SMARTCARD);

    const auto& pcsc = Platform::Pcsc();
    const SCARD_IO_REQUEST* pci = nullptr;
    if (protocol_ == SCARD_PROTOCOL_T0) {
        pci = pcsc.T0Pci;
    } else if (protocol_ == SCARD_PROTOCOL_T1) {
        pci = pcsc.T1Pci;
    } else {
        throw TerminalException(TerminalError::InternalError, "Protocol not supported.");
    }

    const ByteVector& data = command.GetData();
    if (data.size() > kMaxCommandData) {
        // One length byte cannot say more; sending a truncated Lc would hand the card a different command.
        throw TerminalException(TerminalError::InvalidArgument, "Command data is longer than 255 bytes.");
    }
    std::array<BYTE, 4 + 1 + kMaxCommandData + 1> sent;
    std::array<BYTE, kReplyBufferLength> reply;
    // The command may carry a PIN and the answer deciphered data: both copies are wiped however the call
    // ends.
    const WipedOnExit wipeSent(sent.data(), sent.size()), wipeReply(reply.data(), reply.size());
    std::size_t sentLength = 0;
    sent[sentLength++] = command.GetCla();
    sent[sentLength++] = command.GetIns();
    sent[sentLength++] = command.GetP1();
    sent[sentLength++] = command.GetP2();
    if (!data.empty()) {
        sent[sentLength++] = static_cast<BYTE>(data.size());
        std::memcpy(sent.data() + sentLength, data.data(), data.size());
        sentLength += data.size();
    }
    sent[sentLength++] = command.GetLe();

    const auto start = std::chrono::steady_clock::now();
    Log()->Write(LogLevel::Debug, "Sending APDU...");

    DWORD replyLength = kReplyBufferLength;
    const LONG rv = pcsc.Transmit(handle_, pci, sent.data(), static_cast<DWORD>(sentLength), nullptr,
                                  reply.data(), &replyLength);
    if (rv == SCARD_E_READER_UNAVAILABLE) {
        // The reader gets the looks a transaction's start gives it. The command is not sent again (it may
        // have reached the card), but a reader back with this connection's card has only broken an exchange.
        LONG look = SCARD_S_SUCCESS;
        lastExchangeSucceeded_ = false;
        if (AskReaderPatiently(look) == ReaderSays::CardIn) RaiseFailed(rv);
    }
    CheckResult(rv);
    const std::size_t received = std::min<std::size_t>(replyLength, reply.size());
    if (received >= 2) lastExchangeSucceeded_ = true;
    if (received < 2) {
        // A card pulled in the middle of the exchange can leave the reader's driver nothing to return but a
        // reply cut short, while the exchange itself succeeds. With the card still in, the reply stays the
        // card's fault.
        if (CardLeftDuringExchange()) RaiseRemoved();
        throw TerminalException(
            TerminalError::InvalidApduResponse,
            "Card response of " + std::to_string(received) + " bytes is too short to hold a status word.");
    }
    const auto statusWord = static_cast<std::uint16_t>((reply[received - 2] << 8) | reply[received - 1]);
    ApduResponse response(statusWord, ByteVector(reply.begin(), reply.begin() + (received - 2)));

    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    char milliseconds[32];
    std::snprintf(milliseconds, sizeof milliseconds, "%.6f", elapsed.count());
    Log()->Write(LogLevel::Debug, std::string("APDU Received (") + milliseconds + " ms).");
    return response;
}

}  // namespace Orv::Middleware::Terminal::WinSCard
