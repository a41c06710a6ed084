// The PC/SC context against the scripted PC/SC: the reader list and its signals, lost readers and a stopped
// service, failures of the listing, and the monitored refresh on the timer thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/testing/FakePcsc.h"
#include "terminal/winscard/CardContext.h"
#include "terminal/winscard/tests/SignalRecorder.h"

namespace Orv::Middleware::Terminal::WinSCard {
namespace {

using Platform::Testing::FakeCard;
using Platform::Testing::FakePcsc;
using Platform::Testing::PcscFunction;
using Testing::Raised;
using Testing::SignalRecorder;
using Testing::WaitForRefreshPasses;

using Names = std::vector<std::string>;

// Runs CardContext against a fake PC/SC whose readers and results the test controls. The fixture
// plugs in two readers before a context exists, and MakeContext connects the signal recorders once
// the context is built, so an unmonitored context's first listing goes unrecorded. A test then
// changes the readers or queues a result with Script, which a later call of that function uses up,
// and compares the collection, the recorded signals and the PC/SC calls. The case of a blocked
// listing swaps in a function table of its own, and the name list parser is tested directly on
// byte strings.
class CardContextTest : public ::testing::Test {
protected:
    CardContextTest() {
        // Reader B goes in before Reader A so that PC/SC's order differs from the alphabetical
        // one; a context that sorted its readers would fail the order checks.
        pcsc.AddReader("Reader B");
        pcsc.AddReader("Reader A");
    }

    // The recorders belong to the fixture, not to the context, so their counts add up over several
    // contexts in one test. Tests that build contexts in a loop clear them between rounds.
    std::unique_ptr<CardContext> MakeContext(bool monitored = false) {
        auto context = std::make_unique<CardContext>(true, monitored);
        context->ConnectReaderAdded(added.Slot());
        context->ConnectReaderRemoved(removed.Slot());
        return context;
    }

    // Contexts are locals of the test bodies, so they are destroyed before these members, while
    // the fake PC/SC and the recorders still exist.
    FakePcsc pcsc;
    SignalRecorder added;
    SignalRecorder removed;
};

TEST_F(CardContextTest, ListsTheReadersInItsConstructorAndAllListingsAgree) {
    auto context = MakeContext();
    EXPECT_EQ(pcsc.CallCount(PcscFunction::ListReaders), 1u);
    pcsc.ClearCalls();

    const Names names = context->GetReaderNames();
    EXPECT_EQ(names, (Names{"Reader B", "Reader A"}));  // PC/SC's order, not sorted
    // The calls were cleared after construction, so this one listing is the refresh that
    // GetReaderNames makes before it answers.
    EXPECT_EQ(pcsc.CallCount(PcscFunction::ListReaders), 1u);
    const auto list = context->GetReaderList();
    const auto pairs = context->GetReaders();
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(pairs.size(), 2u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(pairs[i].first, names[i]);
        // Compares the pointers, not the names: each way of asking must hand out the same reader
        // object, or callers would follow different presence states and connections.
        EXPECT_EQ(pairs[i].second, list[i]);
        EXPECT_EQ(list[i]->GetName(), names[i]);
        EXPECT_EQ(context->GetReader(names[i]), list[i]);
    }
    // PC/SC allocates the name list it returns, so each listing has to be paired with a FreeMemory
    // call.
    EXPECT_EQ(pcsc.OutstandingAllocations(), 0u);
    EXPECT_EQ(added.Count(), 0u);  // before any slot could be connected
}

TEST_F(CardContextTest, PluggedAndUnpluggedReadersAreAnnouncedOnceAfterTheCollectionChanged) {
    auto context = MakeContext();
    std::vector<bool> foundInSlot;
    // The slot looks the new name up while the signal is being emitted. It must find the reader,
    // and because the lookup refreshes again, that nested refresh must not announce Reader C a
    // second time.
    context->ConnectReaderAdded(
        [&](const std::string& name) { foundInSlot.push_back(!!context->GetReader(name)); });
    context->ConnectReaderRemoved(
        [&](const std::string& name) { foundInSlot.push_back(!!context->GetReader(name)); });

    pcsc.AddReader("Reader C");
    context->RefreshReaders();
    // The second refresh sees the same list as the first and must stay silent.
    context->RefreshReaders();
    EXPECT_EQ(added.Names(), Names{"Reader C"});

    // Held across the removal to show that the context drops its own reference without ending the
    // object.
    auto held = context->GetReader("Reader B");
    pcsc.RemoveReader("Reader B");
    context->RefreshReaders();
    context->RefreshReaders();
    EXPECT_EQ(removed.Names(), Names{"Reader B"});
    EXPECT_EQ(context->GetReaderNames(), (Names{"Reader A", "Reader C"}));
    // True comes from the ReaderAdded slot and false from the ReaderRemoved slot: in both cases
    // the collection had changed before the signal went out.
    EXPECT_EQ(foundInSlot, (std::vector<bool>{true, false}));
    EXPECT_EQ(held->GetName(), "Reader B");  // the object lives on with its holders
    EXPECT_EQ(added.Count(), 1u);
    EXPECT_EQ(removed.Count(), 1u);
}

TEST_F(CardContextTest, NoReadersRemovesEveryKnownReaderOnce) {
    auto context = MakeContext();
    int lookups = 0;
    context->ConnectReaderRemoved([&](const std::string& name) {
        // Looking up refreshes again inside the emission: it must neither find the reader nor announce it
        // again.
        EXPECT_EQ(context->GetReader(name), nullptr);
        ++lookups;
    });
    pcsc.RemoveReader("Reader A");
    pcsc.RemoveReader("Reader B");
    context->RefreshReaders();
    EXPECT_EQ(removed.Names(), (Names{"Reader B", "Reader A"}));
    EXPECT_EQ(lookups, 2);
    EXPECT_TRUE(context->GetReaderNames().empty());
    EXPECT_EQ(removed.Count(), 2u);  // with none known, nothing more
}

// A restarted service: the refresh that meets the dead context drops every reader and lists them again on a
// new context, so the first caller after the restart finds them.
TEST_F(CardContextTest, AStoppedServiceDropsEveryReaderAndTheContextThenBothComeBack) {
    for (LONG stopped : {SCARD_E_SERVICE_STOPPED, SCARD_E_NO_SERVICE}) {
        SCOPED_TRACE(stopped);
        added.Clear();
        removed.Clear();
        auto context = MakeContext();
        // Read before the failure is scripted, while the last established context is still the one
        // this CardContext uses. The later checks tell the old handle from its replacement by this
        // value.
        const LONG oldContext = pcsc.Calls(PcscFunction::EstablishContext).back().target;
        // One result is queued, so the listing on the old context fails and the repeated listing
        // on the new context gets the fake's normal answer.
        pcsc.Script(PcscFunction::ListReaders, {.result = stopped});
        // This single call goes through the whole recovery: the failed listing, two removals, the
        // release of the old context, a new context, a second listing and two additions.
        EXPECT_EQ(context->GetReaderNames(), (Names{"Reader B", "Reader A"}));
        EXPECT_EQ(removed.Names(), (Names{"Reader B", "Reader A"}));
        EXPECT_EQ(added.Names(), (Names{"Reader B", "Reader A"}));
        const auto releases = pcsc.Calls(PcscFunction::ReleaseContext);
        ASSERT_FALSE(releases.empty());
        EXPECT_EQ(releases.back().target, oldContext);
        EXPECT_EQ(pcsc.OpenContextCount(), 1u);  // a new one
        EXPECT_NE(pcsc.Calls(PcscFunction::ListReaders).back().target, oldContext);
        // The rebuilt reader must be usable on the new context; no card was inserted, so it
        // answers false.
        EXPECT_EQ(context->GetReader("Reader A")->IsCardPresent(), false);
    }
}

TEST_F(CardContextTest, AServiceThatFailsTheNewContextTooIsLeftToTheNextRefresh) {
    auto context = MakeContext();
    pcsc.Script(PcscFunction::ListReaders, {.result = SCARD_E_NO_SERVICE});
    // Two failures are queued: the first meets the listing on the old context, the second the
    // listing on its replacement.
    pcsc.Script(PcscFunction::ListReaders, {.result = SCARD_E_NO_SERVICE});
    pcsc.ClearCalls();
    // The names come back empty and nothing is raised. The refresh stops after one retry, so a
    // service that stays down cannot keep the caller in a loop.
    EXPECT_TRUE(context->GetReaderNames().empty());
    EXPECT_EQ(pcsc.CallCount(PcscFunction::ListReaders), 2u);  // the old context and one new one
    EXPECT_EQ(removed.Count(), 2u);
    // Both queued failures are used up, so a plain query is enough to bring the readers back.
    EXPECT_EQ(context->GetReaderNames(), (Names{"Reader B", "Reader A"}));
}

TEST_F(CardContextTest, WithoutAContextItRaisesNothingAndListsOnceOneIsEstablished) {
    pcsc.Script(PcscFunction::EstablishContext, {.result = SCARD_E_NO_SERVICE});  // constructor
    pcsc.Script(PcscFunction::EstablishContext, {.result = SCARD_E_NO_SERVICE});  // its first refresh
    auto context = MakeContext();
    // With no context there is nothing to list on, so ListReaders must not be called at all.
    EXPECT_EQ(pcsc.CallCount(PcscFunction::ListReaders), 0u);
    // The refresh that establishes the context lists the readers too.
    EXPECT_EQ(context->GetReaderNames(), (Names{"Reader B", "Reader A"}));
    // Unlike after a normal start, both readers are announced, because the first successful
    // listing happens after the slots were connected.
    EXPECT_EQ(added.Count(), 2u);
}

TEST_F(CardContextTest, ListingFailuresRaiseMinus1) {
    struct Case {
        PcscFunction function;
        std::string message;
        Names addedBeforeRaising;
    };
    // The code in the messages is SCARD_F_INTERNAL_ERROR, 0x80100001, printed as a signed 32-bit
    // number. A failed listing gives no names, so nothing is added. When freeing the list fails,
    // the names have already been read, so Reader C is added and announced before the exception.
    const Case cases[] = {
        {PcscFunction::ListReaders, "Failed to get readers. Error -2146435071.", {}},
        {PcscFunction::FreeMemory,
         "Get readers internal error. Failed to free memory. Error -2146435071.",
         {"Reader C"}},
    };
    for (const Case& c : cases) {
        auto context = MakeContext();
        // Drops what the previous case recorded, so that the comparison below sees this case's
        // signals alone.
        added.Clear();
        pcsc.AddReader("Reader C");
        pcsc.Script(c.function, {.result = SCARD_F_INTERNAL_ERROR});
        const auto raised = Raised([&] { context->RefreshReaders(); });
        EXPECT_EQ(raised.GetCode(), -1);
        EXPECT_EQ(raised.GetMessage(), c.message);
        EXPECT_EQ(raised.GetDetail(), "");
        EXPECT_EQ(added.Names(), c.addedBeforeRaising);
        // Unplugged again so that the next case's context starts without Reader C and its arrival
        // is a change once more.
        pcsc.RemoveReader("Reader C");
    }
}

TEST_F(CardContextTest, AReaderThatFailsToBuildIsTriedAgainOnTheNextRefresh) {
    // Each reader reads its status once while it is built, in list order, so the first queued
    // result goes to Reader B and the second to Reader A.
    pcsc.Script(PcscFunction::GetStatusChange, {});                                  // Reader B builds
    pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_F_INTERNAL_ERROR});  // Reader A does not
    EXPECT_EQ(Raised([] { CardContext context(true, false); }).GetCode(), -1);
    // The constructor raised halfway through, after PC/SC had handed out a context and a name
    // list; both must have been given back.
    EXPECT_EQ(pcsc.OutstandingAllocations(), 0u);
    EXPECT_EQ(pcsc.OpenContextCount(), 0u);

    auto context = MakeContext();
    pcsc.AddReader("Reader C");
    pcsc.Script(PcscFunction::GetStatusChange, {.result = SCARD_F_INTERNAL_ERROR});
    EXPECT_EQ(Raised([&] { context->RefreshReaders(); }).GetCode(), -1);
    // A reader that failed to build is neither kept nor announced. Had it been kept, the next
    // refresh would take it for known and its signal would be lost.
    EXPECT_EQ(added.Count(), 0u);
    EXPECT_NE(context->GetReader("Reader C"), nullptr);  // this refresh builds it
    EXPECT_EQ(added.Names(), Names{"Reader C"});
    EXPECT_EQ(pcsc.OutstandingAllocations(), 0u);
}

TEST_F(CardContextTest, AnUnknownNameGivesAnEmptyReaderAndChangesNothing) {
    auto context = MakeContext();
    // An unknown name is answered with a null pointer, not an exception, so callers have to check
    // the result.
    EXPECT_EQ(context->GetReader("Reader Z"), nullptr);
    context->RefreshReaders();
    EXPECT_EQ(context->GetReaderNames(), (Names{"Reader B", "Reader A"}));
    EXPECT_EQ(added.Count() + removed.Count(), 0u);
}

TEST_F(CardContextTest, DestructionClosesTheContextAndTheConnectionsOnlyItHeld) {
    pcsc.InsertCard("Reader A", FakeCard{.atr = {0x3B, 0x00}});
    {
        auto context = MakeContext();
        // The returned connection is dropped at once, leaving the reader inside the context as its
        // holder. The handle count after the block thus shows that destroying the context closes
        // it.
        context->GetReader("Reader A")->GetConnection();
        EXPECT_EQ(pcsc.OpenHandleCount(), 1u);
    }
    EXPECT_EQ(pcsc.OpenHandleCount(), 0u);
    EXPECT_EQ(pcsc.OpenContextCount(), 0u);
    // Destroying a context is not an unplugging, so ReaderRemoved stays silent.
    EXPECT_EQ(removed.Count(), 0u);
}

TEST_F(CardContextTest, AMonitoredContextListsOnTheTimerThreadOnlyAndStopsWithItsDestruction) {
    // Holds the timer's emissions at this slot, which runs before any subscriber connected after it.
    std::promise<void> release;
    // Shared because the slot may run on several timer passes: each of them can wait on it, and
    // once the value is set they return at once.
    std::shared_future<void> released = release.get_future().share();
    ScopedConnection gate = RefreshTimer::Instance().Subscribe([released] { released.wait(); });

    auto context = MakeContext(/*monitored=*/true);
    // The gate keeps the timer from reaching this context, so a count of zero shows that the
    // constructor itself did not list, not merely that the timer was slow.
    EXPECT_EQ(pcsc.CallCount(PcscFunction::ListReaders), 0u);
    EXPECT_TRUE(context->GetReaderNames().empty());  // a monitored listing does not refresh
    release.set_value();

    // The slots were connected while the gate was closed, so the first listing of a monitored
    // context is recorded, unlike that of an unmonitored one.
    ASSERT_TRUE(added.WaitForCount(2));
    EXPECT_EQ(added.Names(), (Names{"Reader B", "Reader A"}));
    EXPECT_NE(added.Threads()[0], std::this_thread::get_id());

    // Its readers are monitored too: a card shows without anyone asking.
    SignalRecorder inserted;
    context->GetReader("Reader A")->ConnectCardInserted(inserted.Slot());
    pcsc.InsertCard("Reader A", FakeCard{.atr = {0x3B, 0x00}});
    ASSERT_TRUE(inserted.WaitForCount(1));

    context.reset();
    EXPECT_EQ(pcsc.OpenContextCount(), 0u);
    const std::size_t calls = pcsc.Calls().size();
    // Two more passes give a subscription that outlived the context the chance to show up as extra
    // PC/SC calls.
    ASSERT_TRUE(WaitForRefreshPasses(2));
    EXPECT_EQ(pcsc.Calls().size(), calls);
}

// A PC/SC whose listing waits until the test answers it, as a pcscd that answers the context but holds the
// readers' state; it counts the releases of its one context and tells from which thread they came.
class HeldListingPcsc {
public:
    HeldListingPcsc() : installed_(Table()) { active = this; }
    ~HeldListingPcsc() {
        Answer();
        active = nullptr;
    }

    // Nothing sets the flag back, so listings that start after the answer return without waiting.
    void Answer() {
        std::lock_guard guard(lock_);
        answered_ = true;
        changed_.notify_all();
    }
    // The predicate also covers a release that came before this call. False means that the limit
    // passed without one.
    bool WaitForRelease(std::chrono::seconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [this] { return releases_ > 0; });
    }
    int Releases() {
        std::lock_guard guard(lock_);
        return releases_;
    }
    std::thread::id ReleasingThread() {
        std::lock_guard guard(lock_);
        return releasingThread_;
    }

private:
    // The entries are captureless lambdas, as plain function pointers require, so they reach the
    // object through the static pointer. They are matched to the functions by position and must
    // keep the order of PcscApi's members.
    static const Platform::PcscApi& Table() {
        static const Platform::PcscApi table = {
            [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) -> LONG {
                *context = 0x77;
                return SCARD_S_SUCCESS;
            },
            [](SCARDCONTEXT) -> LONG {
                std::lock_guard guard(active->lock_);
                ++active->releases_;
                active->releasingThread_ = std::this_thread::get_id();
                active->changed_.notify_all();
                return SCARD_S_SUCCESS;
            },
            [](SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) -> LONG {
                std::unique_lock guard(active->lock_);
                // The wait gives the lock up while it blocks; otherwise Answer could never take it
                // to set the flag.
                active->changed_.wait(guard, [] { return active->answered_; });
                return SCARD_E_NO_READERS_AVAILABLE;
            },
            [](SCARDCONTEXT, LPCVOID) -> LONG { return SCARD_S_SUCCESS; },
            [](SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD) -> LONG { return SCARD_E_NO_SERVICE; },
            [](SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) -> LONG {
                return SCARD_E_NO_SERVICE;
            },
            [](SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) -> LONG { return SCARD_E_NO_SERVICE; },
            [](SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) -> LONG {
                return SCARD_E_NO_SERVICE;
            },
            [](SCARDHANDLE) -> LONG { return SCARD_E_NO_SERVICE; },
            [](SCARDHANDLE, DWORD) -> LONG { return SCARD_E_NO_SERVICE; },
            [](SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
               LPDWORD) -> LONG { return SCARD_E_NO_SERVICE; },
            [](SCARDHANDLE, DWORD) -> LONG { return SCARD_E_NO_SERVICE; },
            nullptr,
            nullptr,
        };
        return table;
    }

    static inline HeldListingPcsc* active = nullptr;
    std::mutex lock_;
    // Both the held listing and WaitForRelease wait on this one variable, hence notify_all and a
    // predicate at each wait.
    std::condition_variable changed_;
    bool answered_ = false;
    int releases_ = 0;
    std::thread::id releasingThread_;
    // Declared last, so it is constructed after the lock and the counters that the table's
    // functions use, and destroyed before them.
    Platform::ScopedPcscApi installed_;
};

TEST(CardContextHeldListingTest, AContextGoneWhileItsListingIsHeldIsReleasedByTheListingOnceAnswered) {
    HeldListingPcsc pcsc;
    // The listing does not answer within the constructor's wait: the context starts without readers.
    auto context = std::make_unique<CardContext>(true, false);
    EXPECT_TRUE(context->IsListingPending());
    // Going, it does not wait for pcscd, and does not release the context under the listing either.
    context.reset();
    EXPECT_EQ(pcsc.Releases(), 0);

    pcsc.Answer();
    // Ten seconds is an upper limit; the wait ends as soon as the release arrives.
    ASSERT_TRUE(pcsc.WaitForRelease(std::chrono::seconds(10)));
    // The release must come from the thread that ran the listing, since this thread had already
    // let the context go.
    EXPECT_NE(pcsc.ReleasingThread(), std::this_thread::get_id());
    EXPECT_EQ(pcsc.Releases(), 1);
    CardContext::JoinEndedListings();
}

TEST(ParseReaderNamesTest, SplitsWithinTheGivenLength) {
    struct Case {
        const char* what;
        std::string bytes;
        Names names;
    };
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero bytes, at which a plain C string would end. In the last
    // case the five bytes A, 0, B, c, d give "A" and then "Bcd", which is ended by the length
    // instead of a terminator.
    const Case cases[] = {
        {"two names", "Reader A\0Reader B\0\0"s, {"Reader A", "Reader B"}},
        {"empty list", "\0"s, {}},
        {"nothing", ""s, {}},
        {"stops at the empty name", "A\0\0B\0\0"s, {"A"}},
        {"last name unterminated", "A\0Bcd"s, {"A", "Bcd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied to a buffer of exactly the given length, so that a read past it shows under a sanitizer.
        auto buffer = std::make_unique<char[]>(c.bytes.size());
        std::memcpy(buffer.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(ParseReaderNames(buffer.get(), c.bytes.size()), c.names);
    }
    // A null buffer gives an empty list even with a length of 10, so the pointer must be checked
    // before any byte is read.
    EXPECT_TRUE(ParseReaderNames(nullptr, 10).empty());
}

}  // namespace
}  // namespace Orv::Middleware::Terminal::WinSCard
