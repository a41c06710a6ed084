// CertPropagation: the certificate propagation host of the user's session. Looks at the readers once a second
// and puts the certificates of a newly inserted card into the user's "MY" store (CertificatePropagation.h);
// the card module's watcher, running inside, names them and removes them after the card has gone. Runs until
// SIGTERM or SIGINT, and then ends within about a second and a half whatever another program holds or pcscd
// does; tells systemd when it is ready.
//
//     CertPropagation [--card-module PATH]
//
// The card module is by default libMindel.so beside the program, else the one of the installed tree: in
// <prefix>/lib for the program in <prefix>/bin, where `cmake --install` puts both.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "certprop/CertificatePropagation.h"
#include "terminal/FileSystem.h"
#include "terminal/Logger.h"

namespace {

// How long a stop waits for the look and the readings under way.
constexpr std::chrono::milliseconds kStopBound(1000);
// How long after the stop signal the process ends at the latest, whatever is left of its way out.
constexpr std::chrono::milliseconds kStopGuard(1500);

std::string DefaultCardModule() {
    const std::string folder = Orv::Middleware::Terminal::GetModuleDirectory();
    const std::string beside = folder + "libMindel.so";
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    return folder + ORV_CARD_MODULE_FROM_PROGRAM;
}

// Ends the process at `deadline` unless it has ended by then. Every step of the way out that calls PC/SC (the
// release of a context, the card module's watcher stopping at exit) waits for pcscd's answer without limit
// in pcsc-lite: a pcscd that stops answering between two looks would hold the process for as long as it
// stays so. What such a call would have released ends with the process.
void EndProcessAt(std::chrono::steady_clock::time_point deadline) {
    try {
        std::thread([deadline] {
            std::this_thread::sleep_until(deadline);
            static constexpr char kText[] =
                "CertPropagation: the stop waits for the smart-card service, which does not answer; the "
                "process ends without it.\n";
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
            std::_Exit(0);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the way out goes on unguarded.
    }
}

// Looks at the readers once a second until SIGTERM or SIGINT. The looks run on a thread of their own and this
// one only waits for the stop, which then waits about a second for the work under way: a PC/SC call that does
// not come back (a card another program holds, a smart-card service that stops answering) cannot hold it up.
// When such a call is left, the process ends here.
void RunUntilStopped(Orv::Middleware::CertPropagation::CertificatePropagation& propagation,
                     const sigset_t& stopSignals) {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> looksEnded{false};
    std::thread looks([&] {
        std::unique_lock guard(lock);
        while (!stopping) {
            guard.unlock();
            const int added = propagation.Poll();
            if (added > 0) std::fprintf(stderr, "CertPropagation: %d certificate(s) propagated\n", added);
            guard.lock();
            wake.wait_for(guard, std::chrono::seconds(1), [&] { return stopping; });
        }
        looksEnded = true;
    });
    sd_notify(0, "READY=1");
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    sd_notify(0, "STOPPING=1");
    EndProcessAt(std::chrono::steady_clock::now() + kStopGuard);
    {
        const std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    while (!looksEnded && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string busy = "the smart-card service, which does not answer";
    if (looksEnded) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto readers = propagation.WaitForReadings(std::max(left, std::chrono::milliseconds(0)));
        busy.clear();
        for (const std::string& reader : readers)
            busy += (busy.empty() ? "the card in reader " : ", the card in reader ") + reader;
    }
    if (!busy.empty()) {
        // A look or a reading waits on PC/SC: for a card another program holds, or for a smart-card service
        // that does not answer. The process ends without it; the next start reads that card again.
        const std::string text = "Stopped while waiting for " + busy + ".";
        Orv::Middleware::Terminal::LogManager::Instance()
            .GetLogger(Orv::Middleware::CertPropagation::kProgramName)
            ->Write(Orv::Middleware::Terminal::Warning, text);
        std::fprintf(stderr, "CertPropagation: %s\n", text.c_str());
        std::_Exit(0);
    }
    looks.join();
}

}  // namespace

int main(int argc, char** argv) {
    std::string modulePath;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--card-module") == 0 && i + 1 < argc) {
            modulePath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--card-module PATH]\n", argv[0]);
            return 2;
        }
    }
    // The stop signals are taken by this thread alone, with sigwait: every thread started later (the looks,
    // the readings, the card module's watcher) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        if (modulePath.empty()) modulePath = DefaultCardModule();
        Orv::Middleware::CertPropagation::CertificatePropagation propagation(modulePath);
        RunUntilStopped(propagation, stopSignals);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "CertPropagation: %s\n", e.what());
        return 1;
    }
    return 0;
}
