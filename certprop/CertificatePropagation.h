// The platform's certificate propagation for the user of the session: when a card is inserted, its
// containers and certificates are read through the card module, as the smart-card base provider would, and
// each certificate is added to the user's personal ("MY") store with key-provider information naming the
// smart-card provider and the card module's container. The card module's certificate watcher runs inside
// this program (its host check names it) and names and removes these entries as cards come and go.
#pragma once

#include <winscard.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardmodule/CardModule.h"

namespace Orv::Middleware::CertPropagation {

// The program's file name; the card module's watcher works only inside a program of this name.
inline constexpr const char* kProgramName = "CertPropagation";

class CertificatePropagation {
public:
    // Loads the card module; throws std::runtime_error when it cannot be loaded.
    explicit CertificatePropagation(const std::string& cardModulePath);
    // Waits for the readings under way: call WaitForReadings first when a stop must not wait without end.
    // Waits a bounded time for pcscd to release the context.
    ~CertificatePropagation();
    CertificatePropagation(const CertificatePropagation&) = delete;
    CertificatePropagation& operator=(const CertificatePropagation&) = delete;

    // One look at the readers. A card inserted since the last look is read on a thread of its own, so a card
    // that another program holds delays only its own reader. A reading that failed at some step is tried
    // again after a wait that doubles with each failure (1 s up to a minute); a card that the card module
    // says holds nothing to read is read once per insertion. Returns the number of certificates added or
    // refreshed by the readings that ended since the last look.
    int Poll();

    // Once the looks have ended: writes what the readings that ended have to say and waits up to `bound` for
    // those under way. Returns the readers whose readings are still under way: a reading may wait on PC/SC
    // for as long as another program holds its card, and the caller then ends the process without it.
    std::vector<std::string> WaitForReadings(std::chrono::milliseconds bound);

private:
    using Clock = std::chrono::steady_clock;

    struct Message {
        int level;
        std::string text;
        bool operator==(const Message&) const = default;
    };

    // What one reading of a card learnt.
    struct Outcome {
        int stored = 0;
        // False when some step failed and the card must be read again.
        bool complete = true;
        // What the reading has to say; the look writes it to the log (the same failure only once).
        std::vector<Message> messages;
    };

    struct Reading;

    // What is known of the card in one reader.
    struct ReaderState {
        unsigned long insertion = 0;  // the reader's event count when the card was seen
        bool settled = false;         // read completely, or nothing to read: not read again until reinserted
        int failures = 0;             // readings of this insertion that failed, one after another
        Clock::time_point nextReading{};
        std::vector<Message> lastFailure;  // what the last failed reading logged
        std::shared_ptr<Reading> reading;  // under way
    };

    Outcome Propagate(const std::string& reader) const;
    void StartReading(const std::string& reader, ReaderState& state);
    // Takes the outcome of a reading that ended; returns the certificates it stored.
    int Collect(const std::string& reader, ReaderState& state);
    // Joins the readings that ended and are no longer tied to a reader.
    void ReapReadings();
    bool EnsureContext();
    // Drops a context that the smart-card service no longer knows (it stopped or restarted); the next look
    // establishes a new one and reads every card again.
    void DropContext();

    void* library_ = nullptr;
    Mindel::PFN_CARD_ACQUIRE_CONTEXT acquire_ = nullptr;
    SCARDCONTEXT context_ = 0;
    bool hasContext_ = false;
    std::map<std::string, ReaderState> readers_;
    // Every reading thread not joined yet, those of forgotten cards among them.
    std::list<std::shared_ptr<Reading>> readings_;
};

}  // namespace Orv::Middleware::CertPropagation
