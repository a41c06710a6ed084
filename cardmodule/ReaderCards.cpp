// The reader workers of the certificate watchers and their looks at the cards.
#include "cardmodule/ReaderCards.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "platform/PcscApi.h"
#include "terminal/Logger.h"
#include "terminal/TerminalException.h"
#include "terminal/card/AtrRegistry.h"
#include "terminal/card/Card.h"
#include "terminal/card/CardFailures.h"
#include "terminal/winscard/Card.h"

namespace Orv::Middleware::Mindel {

namespace {

using Terminal::TerminalException;

Terminal::Logger* Log() {
    static Terminal::Logger* const log = Terminal::LogManager::Instance().GetLogger("Mindel");
    return log;
}

ReaderCard BusyCard(std::uint32_t insertion, std::string reason) {
    ReaderCard card;
    card.state = ReaderCard::State::Busy;
    card.insertion = insertion;
    card.reason = std::move(reason);
    return card;
}

// What a worker keeps between its looks: its PC/SC context and what it learnt of the present insertion. Lives
// on the worker's thread only.
class ReaderLooker {
public:
    explicit ReaderLooker(std::string readerName) : readerName_(std::move(readerName)) {}
    ~ReaderLooker() {
        Forget();
        if (context_ != 0) Platform::Pcsc().ReleaseContext(context_);
    }
    ReaderLooker(const ReaderLooker&) = delete;
    ReaderLooker& operator=(const ReaderLooker&) = delete;

    // The card with this serial number answered in the reader since: unless the present insertion's look
    // identified that card already, the next look reads the card again.
    void Reconsider(const std::string& serialNumber) {
        if (hasKnown_ && known_.state == ReaderCard::State::Identified && known_.serialNumber == serialNumber)
            return;
        Forget();
    }

    ReaderCard Look() {
        const auto& pcsc = Platform::Pcsc();
        if (context_ == 0 &&
            pcsc.EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) {
            context_ = 0;
            return BusyCard(0, "the smart-card service cannot be reached");
        }
        SCARD_READERSTATE record{};
        record.szReader = readerName_.c_str();
        record.dwCurrentState = SCARD_STATE_UNAWARE;
        const LONG rv = pcsc.GetStatusChange(context_, 0, &record, 1);
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) {
            const Terminal::CardOutcome outcome = Terminal::JudgePcscResult(rv);
            if (outcome.IsCardGone()) {
                Forget();
                return ReaderCard{ReaderCard::State::Empty, {}, 0, nullptr, {}};
            }
            if (outcome.IsReaderGone()) {
                // The service (a restarted one knows this context no more) or the reader went away: the next
                // look makes a new context. Whether a card is in is not known meanwhile.
                Forget();
                pcsc.ReleaseContext(context_);
                context_ = 0;
                return BusyCard(0, "the smart-card service or the reader is gone");
            }
            // A failure that may pass says nothing of the card: it may still be in.
            return BusyCard(hasKnown_ ? known_.insertion : 0, "the reader cannot be asked now");
        }
        const DWORD state = record.dwEventState;
        if ((state & SCARD_STATE_PRESENT) == 0 || (state & SCARD_STATE_MUTE) != 0) {
            Forget();
            return ReaderCard{ReaderCard::State::Empty, {}, 0, nullptr, {}};
        }
        const auto insertion = static_cast<std::uint32_t>((state >> 16) & 0xFFFF);
        const auto now = RetrySchedule::Clock::now();
        if (hasKnown_ && known_.insertion != insertion) Forget();
        // A final look stands for the whole insertion; a failed read is repeated on the retry schedule.
        if (hasKnown_ && (known_.state != ReaderCard::State::Busy || !retry_.IsDue(now))) return known_;
        // Connecting would fail at once; the card is looked at again while its reader keeps it.
        if ((state & SCARD_STATE_EXCLUSIVE) != 0)
            return BusyCard(insertion, "another program holds the card exclusively");

        bool readAgainLater = false;
        ReaderCard card = Read(insertion, std::span<const BYTE>(record.rgbAtr, record.cbAtr), readAgainLater);
        if (card.state != ReaderCard::State::Busy) {
            if (card.state == ReaderCard::State::Identified)
                Log()->Write(Terminal::Debug, "The card in reader " + readerName_ + " is identified.");
            Keep(card);
            retry_.Succeeded();
        } else if (readAgainLater) {
            Keep(card);
            retry_.Failed(now);
        } else {
            Forget();
        }
        return card;
    }

private:
    void Keep(const ReaderCard& card) {
        known_ = card;
        hasKnown_ = true;
    }
    void Forget() {
        known_ = ReaderCard{};
        hasKnown_ = false;
        retry_.Succeeded();
    }

    // Reads the serial number of a new insertion. SCardConnect and the card transaction wait here while
    // another program holds the card's transaction. Final for the insertion: a card that is not one of ours
    // (of no supported class, or offering no protocol we speak), one that answers that it holds no serial
    // number, and one that refuses the read twice in a row (a card of ours gives its serial number). Any
    // other failure leaves the card Busy: it may well be the card registered in this reader, and
    // `readAgainLater` asks for another read on the retry schedule (a card that could not be connected, or
    // that left, is looked at anew at the next look).
    ReaderCard Read(std::uint32_t insertion, std::span<const BYTE> atr, bool& readAgainLater) {
        ReaderCard card;
        card.insertion = insertion;
        if (const LONG rv = TryConnecting(); rv != SCARD_S_SUCCESS) {
            if (Terminal::JudgeConnectResult(rv, atr).IsNotSupported())
                return Unreadable(card, "the card offers no protocol we speak");
            // Connecting is tried again at the next look.
            return BusyCard(insertion, "the card cannot be connected (error " +
                                           std::to_string(static_cast<std::int32_t>(rv)) + ")");
        }
        try {
            auto connection = std::make_shared<Terminal::WinSCard::Card>(context_, readerName_);
            card.card = Terminal::AtrRegistry::Instance().CreateCard(readerName_, connection->GetAtr(),
                                                                     connection, true);
        } catch (const std::exception& e) {
            return BusyCard(insertion, e.what());  // connecting is tried again at the next look
        }
        if (!card.card->IsSupported()) return Unreadable(card, "the card is not supported");
        try {
            const Terminal::SerialNumberAnswer answer = Terminal::AskSerialNumber(*card.card);
            if (!answer.outcome) {
                card.serialNumber = answer.serialNumber;
                if (card.serialNumber.empty()) return Unreadable(card, "the card has no serial number");
                card.state = ReaderCard::State::Identified;
                return card;
            }
            if (answer.IsNotOnCard())
                return Unreadable(card, "the card holds no serial number: " + answer.failure);
            if (answer.IsRefused())
                return Unreadable(card, "the card refuses its serial number: " + answer.failure);
            readAgainLater = !answer.outcome->IsCardGone() && !answer.outcome->IsReaderGone();
            return BusyCard(insertion, "the serial number could not be read: " + answer.failure);
        } catch (const std::exception& e) {
            readAgainLater = true;
            return BusyCard(insertion, Failure(e));
        }
    }

    static ReaderCard Unreadable(ReaderCard& card, std::string reason) {
        card.state = ReaderCard::State::Unreadable;
        card.reason = std::move(reason);
        return card;
    }

    // Whether the card can be connected at all, asked of PC/SC before the card connection is built: a card
    // that offers no protocol we speak says so here, once per insertion, without a failure of the connection.
    LONG TryConnecting() const {
        const auto& pcsc = Platform::Pcsc();
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        const LONG rv = pcsc.Connect(context_, readerName_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                     &handle, &protocol);
        if (rv == SCARD_S_SUCCESS) pcsc.Disconnect(handle, SCARD_LEAVE_CARD);
        return rv;
    }

    static std::string Failure(const std::exception& failure) {
        return std::string("the serial number could not be read: ") + failure.what();
    }

    const std::string readerName_;
    SCARDCONTEXT context_ = 0;
    // The look at the present insertion, once it is final or while a failed read waits for its retry.
    ReaderCard known_;
    bool hasKnown_ = false;
    RetrySchedule retry_;  // of the present insertion's failed reads
};

}  // namespace

struct ReaderCards::Worker {
    explicit Worker(std::string name) : readerName(std::move(name)) {}

    const std::string readerName;
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t requested = 0;
    std::uint64_t answered = 0;
    std::optional<std::string> reconsider;  // a card that answered since: the next look may read afresh
    ReaderCard result;
    bool stopping = false;
    bool ended = false;
    std::thread thread;

    static void Run(const std::shared_ptr<Worker>& worker) {
        {
            ReaderLooker looker(worker->readerName);
            for (;;) {
                std::uint64_t request = 0;
                std::optional<std::string> reconsider;
                {
                    std::unique_lock guard(worker->lock);
                    worker->changed.wait(
                        guard, [&] { return worker->stopping || worker->requested > worker->answered; });
                    if (worker->stopping) break;
                    request = worker->requested;
                    reconsider = std::exchange(worker->reconsider, std::nullopt);
                }
                if (reconsider) looker.Reconsider(*reconsider);
                ReaderCard card = looker.Look();
                {
                    std::lock_guard guard(worker->lock);
                    worker->answered = request;
                    worker->result = std::move(card);
                }
                worker->changed.notify_all();
            }
        }
        {
            std::lock_guard guard(worker->lock);
            worker->ended = true;
        }
        worker->changed.notify_all();
    }

    void AskToStop() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        changed.notify_all();
    }
};

ReaderCards::ReaderCards() = default;

ReaderCards::~ReaderCards() { Stop(); }

void ReaderCards::Request(const std::vector<std::string>& readerNames) {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (std::find(readerNames.begin(), readerNames.end(), it->first) != readerNames.end()) {
            ++it;
            continue;
        }
        it->second->AskToStop();
        it->second->thread.detach();
        it = workers_.erase(it);
    }
    for (const std::string& name : readerNames) {
        std::shared_ptr<Worker>& worker = workers_[name];
        if (!worker) {
            worker = std::make_shared<Worker>(name);
            worker->thread = std::thread(&Worker::Run, worker);
        }
        {
            std::lock_guard workerGuard(worker->lock);
            ++worker->requested;
        }
        worker->changed.notify_all();
    }
}

void ReaderCards::Reconsider(const std::string& readerName, const std::string& serialNumber) {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard guard(lock_);
        if (auto found = workers_.find(readerName); found != workers_.end()) worker = found->second;
    }
    if (!worker) return;  // a worker that starts later reads the card anyway
    std::lock_guard guard(worker->lock);
    worker->reconsider = serialNumber;
}

ReaderCard ReaderCards::Look(const std::string& readerName, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard guard(lock_);
        if (auto found = workers_.find(readerName); found != workers_.end()) worker = found->second;
    }
    if (!worker) return BusyCard(0, "the reader is not looked at");
    std::unique_lock guard(worker->lock);
    const bool answered = worker->changed.wait_until(
        guard, deadline, [&] { return worker->stopping || worker->answered >= worker->requested; });
    if (answered && !worker->stopping) return worker->result;
    return BusyCard(worker->result.insertion, worker->stopping
                                                  ? "the watcher stops"
                                                  : "the card does not answer in time; it may be "
                                                    "in use by another program");
}

void ReaderCards::Stop() {
    std::map<std::string, std::shared_ptr<Worker>> workers;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        workers.swap(workers_);
    }
    for (auto& entry : workers) entry.second->AskToStop();
    const auto deadline = std::chrono::steady_clock::now() + StopWait;
    for (auto& entry : workers) {
        Worker& worker = *entry.second;
        bool ended = false;
        {
            std::unique_lock guard(worker.lock);
            ended = worker.changed.wait_until(guard, deadline, [&] { return worker.ended; });
        }
        if (ended)
            worker.thread.join();
        else
            worker.thread.detach();  // it ends when PC/SC lets it go, and frees what it holds
    }
}

}  // namespace Orv::Middleware::Mindel
