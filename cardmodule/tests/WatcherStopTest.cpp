// The card module's watcher against the private pcscd when pcscd stops answering: its stop, which the
// propagation host's exit runs, must not wait for pcscd. (The host's own loop waits for pcscd as well, so the
// watcher is stopped here on its own, as the host's exit stops it.)
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "cardmodule/CertificateWatcher.h"
#include "platform/testing/FakeConsoleSession.h"
#include "testing/cardsim/CardApdu.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/pcscrig/PcscdTest.h"

namespace Orv::Middleware::Mindel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WatcherStopTest : public Orv::Testing::PcscdTest {};

TEST_F(WatcherStopTest, APcscdThatStopsAnsweringDoesNotHoldTheStop) {
    char pattern[] = "/tmp/orv-watcher-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    Platform::Testing::FakeConsoleSession session;
    session.SetConsoleUser(Platform::ConsoleUser{0, 0, "root", root});
    const std::string serialNumber = CardSim::ToHex(CardSim::Profiles::OrvEidCard().serialNumber);

    auto watcher = std::make_unique<CertificateWatcher>(true);
    watcher->RegisterCard(Rig().ReaderName(), serialNumber);
    const auto ticked = [&] {
        const auto cards = watcher->GetCards();
        return !cards.empty() && cards.begin()->second.namesUpdated;
    };
    for (const auto end = Clock::now() + 20s; !ticked() && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ticked()) << "the watcher never looked at the card";

    ASSERT_EQ(::kill(Rig().PcscdPid(), SIGSTOP), 0);
    // Long enough for the next tick to be waiting for pcscd.
    std::this_thread::sleep_for(std::chrono::milliseconds(CertificateWatcher::TimerIntervalMilliseconds) +
                                300ms);
    std::atomic<bool> stopped{false};
    const auto start = Clock::now();
    std::thread stopper([&] {
        watcher.reset();
        stopped = true;
    });
    while (!stopped && Clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::kill(Rig().PcscdPid(), SIGCONT);  // lets a stop that waits for pcscd end, so the test ends either way
    stopper.join();
    EXPECT_LT(took, 2s) << "the stop took " << took.count() << " ms";
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace Orv::Middleware::Mindel
