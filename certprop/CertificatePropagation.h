// The platform's certificate propagation for the user of the session: when a card is inserted, its
// containers and certificates are read through the card module, as the smart-card base provider would, and
// each certificate is added to the user's personal ("MY") store with key-provider information naming the
// smart-card provider and the card module's container. The card module's certificate watcher runs inside
// this program (its host check names it) and names and removes these entries as cards come and go.
#pragma once

#include <winscard.h>

#include <map>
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
    ~CertificatePropagation();
    CertificatePropagation(const CertificatePropagation&) = delete;
    CertificatePropagation& operator=(const CertificatePropagation&) = delete;

    // One look at the readers: propagates the certificates of every card inserted since the last look, and of
    // every card whose last reading failed at some step.
    // Returns the number of certificates added or refreshed.
    int Poll();

private:
    // What one reading of a card stored: `complete` is false when some step failed and the card must be read
    // again at the next look.
    struct Outcome {
        int stored = 0;
        bool complete = true;
        bool storeLocked = false;  // another process holds the store: this look ends here
    };

    Outcome Propagate(const std::string& reader);
    bool EnsureContext();
    // Drops a context that the smart-card service no longer knows (it stopped or restarted); the next look
    // establishes a new one and reads every card again.
    void DropContext();

    void* library_ = nullptr;
    Mindel::PFN_CARD_ACQUIRE_CONTEXT acquire_ = nullptr;
    SCARDCONTEXT context_ = 0;
    bool hasContext_ = false;
    // The card seen in each reader: its ATR and the reader's event count when it was propagated.
    std::map<std::string, unsigned long> propagated_;
};

}  // namespace Orv::Middleware::CertPropagation
