// A private pcscd with a vpcd virtual reader and a simulated card in it, for end-to-end tests and benchmarks.
//
// pcscd runs in a mount namespace of its own (so it never meets another pcscd on the machine) with one vpcd
// entry on a free port pair; the card bridge (cardsim-vpcd) plays the chosen card profile in the first
// reader. The rig waits for readiness by polling PC/SC, never by fixed sleeps, and every wait is bounded. The
// destructor stops both processes (SIGTERM, then SIGKILL after a bound) and reaps them; should the test
// process die first, they get SIGTERM from the kernel. Needs root (for the mount namespace).
//
// PC/SC clients of this process find the private pcscd through PCSCLITE_CSOCK_NAME, which the rig sets.
// pcsc-lite reads it once per process, so every rig of one process uses the same run folder (one rig at a
// time). A rig holds a lock inside its run folder for its whole life; a rig that starts removes only the
// run folders whose lock is free (left by a test process that died), whatever PID namespace either runs in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/PcscApi.h"

namespace Orv::Testing {

struct PcscRigOptions {
    std::string profile = "OrvEidCard";  // the card profile the bridge plays
    std::vector<std::string>
        bridgeArguments{};  // further cardsim-vpcd arguments, e.g. {"--uid", "0102030405"}
    std::chrono::milliseconds readyTimeout{10000};
};

class PcscRig {
public:
    explicit PcscRig(PcscRigOptions options = {});
    ~PcscRig();
    PcscRig(const PcscRig&) = delete;
    PcscRig& operator=(const PcscRig&) = delete;

    // Empty when the rig can run here; otherwise why not (not root, pcscd or the vpcd driver missing).
    static std::optional<std::string> WhyUnavailable();

    const std::string& ReaderName() const { return readerName_; }            // holds the simulated card
    const std::string& EmptyReaderName() const { return emptyReaderName_; }  // the entry's second reader
    std::uint16_t Port() const { return port_; }
    // The private pcscd's process, for a test that makes it stop answering (SIGSTOP) and go on (SIGCONT).
    pid_t PcscdPid() const { return pcscd_.pid; }

    // Take the card out of the reader and put it back; each returns once PC/SC reports the change. InsertCard
    // is also the way back after a removal or reset injected with BridgeCommand.
    void RemoveCard();
    void InsertCard();
    // Resets the card from a second PC/SC connection (SCardReconnect with SCARD_RESET_CARD), as another
    // application would; the other connections then see the reset.
    void ResetCard();
    // Stops pcscd and starts it again on the same socket, as a restart of the service does; returns once the
    // card is back in its reader (the bridge reconnects by itself). Contexts made before are dead afterwards.
    void RestartPcscd();

    // Sends one command line to the card bridge, such as "reset-at 1" or "answer-ins B0 6A82" (see the card
    // simulator's README). The bridge reads it before the next command APDU reaches the card.
    void BridgeCommand(const std::string& command);

    // The ends of the pcscd and bridge logs, for failure messages.
    std::string Logs() const;

private:
    struct Child {
        pid_t pid = -1;
        int input = -1;  // the child's standard input, when we feed it
    };

    void Start();
    void Stop();
    void StartPcscd();
    void StartBridge();
    // Polls until the card reader reports (or stops reporting) a card.
    void WaitForCard(bool present);
    static void StopChild(Child& child);
    // Removes the run folder, then lets go of its lock.
    void RemoveFolder();
    [[noreturn]] void Fail(const std::string& what) const;

    PcscRigOptions options_;
    std::string directory_;
    std::uint16_t port_ = 0;
    std::string readerName_;
    std::string emptyReaderName_;
    Child pcscd_;
    Child bridge_;
    SCARDCONTEXT context_ = 0;
    int lock_ = -1;  // the run folder's lock, held while the rig lives
};

}  // namespace Orv::Testing
