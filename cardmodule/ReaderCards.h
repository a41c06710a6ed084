// The cards in the readers as the certificate watchers need them: which card (by serial number) each reader
// holds. Every reader is looked at by a worker thread of its own over a PC/SC context of its own, so a card
// that another program holds (a transaction makes SCardConnect and SCardBeginTransaction wait until it ends)
// holds up only its own reader: its caller waits a bounded time and hears that the card is busy. A card is
// read once per insertion (pcsc-lite's event counter of the reader tells insertions apart); later looks cost
// one status query. A read of a supported card that failed is repeated on a retry schedule meanwhile. A
// reader's look can be made to read its card afresh (Reconsider), when the card is known to have answered
// since.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Orv::Middleware::Terminal {
class Card;
}

namespace Orv::Middleware::Mindel {

struct ReaderCard {
    enum class State {
        Empty,       // no usable card in the reader
        Identified,  // a card of ours whose serial number was read
        // A card that is not ours (a class not supported, or one that offers no protocol we speak), one that
        // answered that it has no serial number, or one that refused to give it twice in a row: final for the
        // insertion, and not any registered card.
        Unreadable,
        // A card not read yet: another program holds it, the look is still under way, or its serial number
        // could not be read for a failure that may pass; it may be any card, the registered one included.
        Busy,
    };
    State state = State::Busy;
    std::string serialNumber;  // Identified only
    // The reader's event counter at the look; a new insertion has another one. Zero for an empty reader.
    std::uint32_t insertion = 0;
    // The card profile the serial number was read from (Identified, Unreadable when one was built).
    std::shared_ptr<Terminal::Card> card;
    // Why the card is not identified, for the log; empty otherwise.
    std::string reason;
};

class ReaderCards {
public:
    // How long Look waits, at most, for a reader whose worker has not answered yet.
    static constexpr std::chrono::milliseconds LookWait{1000};
    // How long Stop waits for the workers before it leaves those still in a PC/SC call to end by themselves.
    static constexpr std::chrono::milliseconds StopWait{300};

    ReaderCards();
    // Stops the workers (Stop).
    ~ReaderCards();
    ReaderCards(const ReaderCards&) = delete;
    ReaderCards& operator=(const ReaderCards&) = delete;

    // Asks the worker of each named reader for a fresh look, starting workers for new names; the workers of
    // readers no longer named end.
    void Request(const std::vector<std::string>& readerNames);
    // The look at the reader that the last Request asked for, waiting until `deadline` at most; Busy when the
    // worker has not answered by then, or when Stop was called.
    ReaderCard Look(const std::string& readerName, std::chrono::steady_clock::time_point deadline);
    // The card with this serial number has just given it in this reader to someone else: unless the last look
    // identified that card, the next look reads the card afresh, even when an earlier look was final for the
    // insertion.
    void Reconsider(const std::string& readerName, const std::string& serialNumber);
    // Ends every wait of Look at once and the workers after their current PC/SC call; waits StopWait for
    // them at most. Workers still held by PC/SC then end on their own; they share nothing with this object.
    // Callable from any thread, also while another thread is in Look.
    void Stop();

private:
    struct Worker;
    std::mutex lock_;
    bool stopped_ = false;
    std::map<std::string, std::shared_ptr<Worker>> workers_;
};

// When to try a failed piece of work again: the first retry after `first`, every later one twice as late,
// never later than `longest`. Keeps the work quiet while the cause lasts.
class RetrySchedule {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration First = std::chrono::seconds(2);
    static constexpr Clock::duration Longest = std::chrono::seconds(60);

    // True when nothing failed yet or the next try is due.
    bool IsDue(Clock::time_point now) const { return failures_ == 0 || now >= next_; }
    // True after a failure until the next success.
    bool IsFailing() const { return failures_ > 0; }
    void Failed(Clock::time_point now) {
        Clock::duration delay = First;
        for (int i = 0; i < failures_ && delay < Longest; ++i) delay *= 2;
        next_ = now + std::min(delay, Longest);
        ++failures_;
    }
    void Succeeded() { failures_ = 0; }

private:
    int failures_ = 0;
    Clock::time_point next_{};
};

}  // namespace Orv::Middleware::Mindel
