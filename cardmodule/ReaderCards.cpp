// The reader workers of the certificate watchers and their looks at the cards.
#include "cardmodule/ReaderCards.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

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
        if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_INVALID_HANDLE) {
            // A restarted service knows this context no more: the next look makes a new one.
            Forget();
            pcsc.ReleaseContext(context_);
            context_ = 0;
            return BusyCard(0, "the smart-card service is gone");
        }
        const DWORD state = record.dwEventState;
        if ((rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) || (state & SCARD_STATE_PRESENT) == 0 ||
            (state & SCARD_STATE_MUTE) != 0) {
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
        ReaderCard card = Read(insertion, readAgainLater);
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
    // another program holds the card's transaction. Only a card that is not one of ours, or one that answers
    // that it holds no serial number, is final for the insertion. Any other failure leaves the card Busy: it
    // may well be the card registered in this reader, and `readAgainLater` asks for another read on the
    // retry schedule (a card that could not be connected, or that left, is looked at anew at the next look).
    ReaderCard Read(std::uint32_t insertion, bool& readAgainLater) {
        ReaderCard card;
        card.insertion = insertion;
        try {
            auto connection = std::make_shared<Terminal::WinSCard::Card>(context_, readerName_);
            card.card = Terminal::AtrRegistry::Instance().CreateCard(readerName_, connection->GetAtr(),
                                                                     connection, true);
            if (!card.card->IsSupported()) {
                card.state = ReaderCard::State::Unreadable;
                card.reason = "the card is not supported";
                return card;
            }
            card.serialNumber = card.card->GetSerialNumber();
            card.state =
                card.serialNumber.empty() ? ReaderCard::State::Unreadable : ReaderCard::State::Identified;
            if (card.serialNumber.empty()) card.reason = "the card has no serial number";
            return card;
        } catch (const TerminalException& e) {
            const Terminal::CardOutcome outcome = Terminal::JudgeCardFailure(e);
            if (outcome.IsNotOnCard()) {
                card.state = ReaderCard::State::Unreadable;
                card.reason = std::string("the card holds no serial number: ") + e.what();
                return card;
            }
            // Connecting is tried again at the next look; a read of a card that is still in, on the schedule.
            readAgainLater = card.card && !outcome.IsCardGone() && !outcome.IsReaderGone();
            return BusyCard(insertion, Failure(card, e));
        } catch (const std::exception& e) {
            readAgainLater = card.card != nullptr;
            return BusyCard(insertion, Failure(card, e));
        }
    }

    static std::string Failure(const ReaderCard& card, const std::exception& failure) {
        return card.card ? std::string("the serial number could not be read: ") + failure.what()
                         : failure.what();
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
    ReaderCard result;
    bool stopping = false;
    bool ended = false;
    std::thread thread;

    static void Run(const std::shared_ptr<Worker>& worker) {
        {
            ReaderLooker looker(worker->readerName);
            for (;;) {
                std::uint64_t request = 0;
                {
                    std::unique_lock guard(worker->lock);
                    worker->changed.wait(
                        guard, [&] { return worker->stopping || worker->requested > worker->answered; });
                    if (worker->stopping) break;
                    request = worker->requested;
                }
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
