// Times APDU round trips through the PC/SC card connection, a private pcscd, the vpcd reader and the
// simulated card. The goal is a mean under 1 ms per exchange. Needs root, like the rig.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "terminal/winscard/Card.h"
#include "testing/pcscrig/PcscRig.h"

namespace {

using Orv::Middleware::Terminal::ApduCommand;
using Orv::Middleware::Terminal::WinSCard::Card;

void BM_GetUidRoundTrip(benchmark::State& state) {
    if (auto why = Orv::Testing::PcscRig::WhyUnavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    Orv::Testing::PcscRig rig;
    SCARDCONTEXT context = 0;
    Orv::Middleware::Platform::Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    {
        Card card(context, rig.ReaderName());
        const ApduCommand getUid(0xFF, 0xCA, 0x00, 0x00, 0x00);
        card.Execute(getUid);  // the first exchange pays for the power-up
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            auto response = card.Execute(getUid);
            benchmark::DoNotOptimize(response);
        }
        const std::chrono::duration<double, std::milli> total = std::chrono::steady_clock::now() - start;
        const double mean = total.count() / static_cast<double>(state.iterations());
        state.counters["mean_ms"] = mean;
        std::printf("mean APDU round trip through pcscd: %.3f ms over %lld exchanges (goal: under 1 ms)\n",
                    mean, static_cast<long long>(state.iterations()));
    }
    Orv::Middleware::Platform::Pcsc().ReleaseContext(context);
}
BENCHMARK(BM_GetUidRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
