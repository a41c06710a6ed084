// The gateway client against a local peer: data both ways, refused and dropped connections, and every wait
// ending within its time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "terminal/TerminalException.h"
#include "terminal/perso/SocketClient.h"
#include "terminal/perso/tests/TestGateway.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::TestGateway;

// The message of the -3 failure a call raises.
template <typename Call>
std::string SocketFailure(Call&& call) {
    try {
        call();
    } catch (const TerminalException& e) {
        EXPECT_EQ(e.GetCode(), -3);
        return e.GetMessage();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

TEST(SocketClientTest, ExchangesDataByAddressAndByName) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        TestGateway gateway([](int connection) {
            auto request = TestGateway::ReadExactly(connection, 3);
            for (auto& byte : request) byte = static_cast<std::uint8_t>(byte + 1);
            TestGateway::Write(connection, request);
            TestGateway::WaitForClose(connection);
        });
        SocketClient client(host, gateway.Port());
        client.Connect();
        client.Send({}, 1000);  // nothing to send: returns at once
        client.Send({1, 2, 3}, 2000);
        ByteVector answer(3);
        client.Receive(answer, 2000);
        EXPECT_EQ(answer, (ByteVector{2, 3, 4}));
        ByteVector nothing;
        client.Receive(nothing, 0);
        EXPECT_TRUE(client.IsConnected());
        client.Close();
        EXPECT_FALSE(client.IsConnected());
    }
}

TEST(SocketClientTest, NothingListeningIsRefused) {
    // A port that was free a moment ago and has nobody listening now.
    int port = 0;
    {
        TestGateway probe([](int) {});
        port = probe.Port();
        SocketClient release("127.0.0.1", port);
        release.Connect();
    }
    SocketClient client("127.0.0.1", port);
    EXPECT_EQ(SocketFailure([&] { client.Connect(); }),
              "Cannot connect to the socket. Error code: " + std::to_string(ECONNREFUSED));
    // The socket stays open but unconnected: a send finds the connection gone.
    EXPECT_EQ(SocketFailure([&] { client.Send({1}, 500); }),
              "Connection lost when sending data to the socket.");
}

TEST(SocketClientTest, PeerFailuresEndWithinTheTimeOut) {
    struct Case {
        const char* name;
        TestGateway::Handler peer;
        std::size_t wanted;
        std::string message;
    };
    const Case cases[] = {
        {"silent peer", [](int c) { TestGateway::WaitForClose(c); }, 4,
         "Timeout when receiving data from the socket."},
        // An orderly close before everything came cannot be waited out: nothing more will arrive.
        {"short answer, then closed",
         [](int c) {
             TestGateway::Write(c, {9, 9});
         },
         4, "Connection lost when receiving data from the socket."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestGateway gateway(c.peer);
        SocketClient client("127.0.0.1", gateway.Port());
        client.Connect();
        ByteVector answer(c.wanted);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SocketFailure([&] { client.Receive(answer, 300); }), c.message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_FALSE(client.IsConnected()) << "a failed receive closes the socket";
    }
}

TEST(SocketClientTest, ResetByPeerIsAFailure) {
    // The peer resets the connection only once the client's byte shows that the client is connected: a reset
    // that came earlier would fail the connect instead.
    TestGateway gateway([](int connection) {
        TestGateway::ReadExactly(connection, 1);
        linger abort{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
    SocketClient client("127.0.0.1", gateway.Port());
    client.Connect();
    client.Send({1}, 2000);
    ByteVector answer(4);
    const std::string message = SocketFailure([&] { client.Receive(answer, 2000); });
    EXPECT_TRUE(message == "Cannot receive data from the socket. Error code: " + std::to_string(ECONNRESET) ||
                message == "Connection lost when receiving data from the socket.")
        << message;
    EXPECT_FALSE(client.IsConnected());
}

TEST(SocketClientTest, SendToAPeerThatNeverReadsTimesOut) {
    // Reads nothing for longer than the client waits (the client's close cannot reach it past the unread
    // data).
    // The peer holds the connection until the client has given up (bounded, so a failing client cannot hang
    // the test), however slowly a loaded machine runs the client.
    std::promise<void> clientDone;
    std::shared_future<void> clientDoneSeen = clientDone.get_future().share();
    TestGateway gateway([clientDoneSeen](int) { clientDoneSeen.wait_for(std::chrono::seconds(30)); });
    SocketClient client("127.0.0.1", gateway.Port());
    client.Connect();
    // Far more than the socket buffers on both ends hold.
    const ByteVector large(std::size_t{64} << 20, 0x5A);
    EXPECT_EQ(SocketFailure([&] { client.Send(large, 300); }), "Timeout when sending data to the socket.");
    EXPECT_FALSE(client.IsConnected());
    clientDone.set_value();
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
