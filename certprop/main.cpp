// CertPropagation: the certificate propagation host of the user's session. Looks at the readers once a second
// and puts the certificates of a newly inserted card into the user's "MY" store (CertificatePropagation.h);
// the card module's watcher, running inside, names them and removes them after the card has gone. Runs until
// SIGTERM or SIGINT; tells systemd when it is ready.
//
//     CertPropagation [--card-module PATH]
//
// The card module is by default libMindel.so beside the program, else the one of the installed tree: in
// <prefix>/lib for the program in <prefix>/bin, where `cmake --install` puts both.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "certprop/CertificatePropagation.h"
#include "terminal/FileSystem.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStop(int) { g_stop = 1; }

std::string DefaultCardModule() {
    const std::string folder = Orv::Middleware::Terminal::GetModuleDirectory();
    const std::string beside = folder + "libMindel.so";
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    return folder + ORV_CARD_MODULE_FROM_PROGRAM;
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
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    try {
        if (modulePath.empty()) modulePath = DefaultCardModule();
        Orv::Middleware::CertPropagation::CertificatePropagation propagation(modulePath);
        sd_notify(0, "READY=1");
        while (g_stop == 0) {
            const int added = propagation.Poll();
            if (added > 0) std::fprintf(stderr, "CertPropagation: %d certificate(s) propagated\n", added);
            for (int i = 0; i < 10 && g_stop == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sd_notify(0, "STOPPING=1");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "CertPropagation: %s\n", e.what());
        return 1;
    }
    return 0;
}
