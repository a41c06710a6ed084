// Which connection gives way to a new caller at the signing service's connection limit. The service's own
// behaviour at the limit is tested end to end (signer-requests.sh); this table covers every rule of the
// choice.
#include <gtest/gtest.h>

#include <vector>

#include "signer/ConnectionChoice.h"

namespace Orv::Middleware::Signer {
namespace {

// Builds short lists of connection states and checks which element ChooseToGiveWay picks, or that
// it picks none. Small helpers make each state from a default one, and two wrappers lay a further
// condition over a state already made. Times are offsets in seconds from this one shared start, so
// a smaller number means an earlier start and a longer wait.
const auto kStart = std::chrono::steady_clock::now();

ConnectionState Idle(int since) {
    ConnectionState state;
    state.idleSince = kStart + std::chrono::seconds(since);
    return state;
}
ConnectionState Reading(int since) {
    ConnectionState state;
    state.readingSince = kStart + std::chrono::seconds(since);
    return state;
}
// With neither time set, a state stands for a connection that is handling or answering a request.
ConnectionState Answering() { return {}; }
ConnectionState ToldToGiveWay(ConnectionState state) {
    state.gaveWay = true;
    return state;
}
ConnectionState Ending(ConnectionState state) {
    state.Leave();
    return state;
}

TEST(ConnectionChoiceTest, WhoGivesWayToANewCaller) {
    struct Case {
        const char* what;
        std::vector<ConnectionState> connections;
        int chosen;  // index, or -1 for none
    };
    // In the first row the offsets are 3, 1 and 2; the smallest, 1, has been idle longest, so
    // index 1 is expected.
    const Case cases[] = {
        {"the one idle longest", {Idle(3), Idle(1), Idle(2)}, 1},
        {"an idle one before one reading, however long that reads", {Reading(0), Answering(), Idle(5)}, 2},
        {"none idle: the one reading longest", {Reading(2), Answering(), Reading(1)}, 2},
        {"every one handling or answering a request: none", {Answering(), Answering()}, -1},
        {"one told to give way still waits: no other", {ToldToGiveWay(Idle(1)), Idle(2)}, -1},
        {"one told to give way still reads: no other", {Idle(2), ToldToGiveWay(Reading(1))}, -1},
        {"one told to give way holds a request read whole: another",
         {ToldToGiveWay(Answering()), Reading(1), Idle(2)},
         2},
        {"one ending, whatever it was doing: no other, and never itself", {Ending(Reading(0)), Idle(2)}, -1},
        {"one ending after it was told to give way: no other", {Idle(2), Ending(ToldToGiveWay(Idle(0)))}, -1},
    };
    for (const Case& c : cases) {
        std::vector<ConnectionState> connections = c.connections;
        const ConnectionState* chosen = ChooseToGiveWay(connections);
        // The result points into the local vector, so subtracting its start gives the index. Null
        // must be sorted out first, as it belongs to no array.
        const int index = chosen == nullptr ? -1 : static_cast<int>(chosen - connections.data());
        EXPECT_EQ(index, c.chosen) << c.what;
    }
}

}  // namespace
}  // namespace Orv::Middleware::Signer
