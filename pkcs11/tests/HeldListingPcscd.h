// A stand-in for pcscd at its socket, for the real pcsc-lite client library of a test process: it answers
// the protocol's version exchange and the context calls at once, and answers the readers' state (what
// SCardListReaders and SCardGetStatusChange wait for) only when the test lets it: at once, never until told,
// or by closing the connection. The readers it reports are empty.
//
// pcsc-lite reads PCSCLITE_CSOCK_NAME once per process; the stand-in sets it, so it must be made before the
// process's first PC/SC call, and one process has one stand-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Orv::Middleware::Pkcs11::Testing {

class HeldListingPcscd {
public:
    enum class Listings {
        Answer,  // at once
        Hold,    // until AnswerHeld
        Close,   // the connection is closed instead: pcsc-lite fails the call
    };

    HeldListingPcscd();
    ~HeldListingPcscd();
    HeldListingPcscd(const HeldListingPcscd&) = delete;
    HeldListingPcscd& operator=(const HeldListingPcscd&) = delete;

    // The empty readers it reports from now on.
    void SetReaders(std::vector<std::string> readers);
    // How the requests for the readers' state are answered from now on; `first` are the answers to the next
    // requests, in order, before `then` takes over.
    void SetListings(Listings then, std::vector<Listings> first = {});
    // Answers the requests held so far.
    void AnswerHeld();

    struct Counts {
        int connections = 0;  // client connections made (one per PC/SC context)
        int open = 0;         // of those, still open
        int contexts = 0;     // contexts established
        int released = 0;     // contexts released
        int listings = 0;     // requests for the readers' state
        int held = 0;         // of those, held now
    };
    Counts Now() const;
    // Waits until the counts satisfy the condition; false when the time is up first.
    bool WaitUntil(const std::function<bool(const Counts&)>& condition,
                   std::chrono::milliseconds limit) const;

private:
    struct Client {
        std::vector<std::uint8_t> input;
        std::uint32_t context = 0;
    };

    void Serve();
    // Handles the complete requests in the client's input; false when the connection is to be closed.
    bool Handle(int fd, Client& client);
    void Reply(int fd, const void* data, std::size_t size);
    void AnswerListing(int fd);
    void Close(int fd);

    std::string folder_;
    std::string socketPath_;
    std::vector<std::string> readers_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread server_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Listings listings_ = Listings::Answer;
    std::vector<Listings> firstListings_;
    bool answerHeld_ = false;
    bool stopping_ = false;
    Counts counts_;
    std::vector<int> heldFds_;
    std::map<int, Client> clients_;  // the server thread's alone
    std::uint32_t nextContext_ = 0x5100;
};

}  // namespace Orv::Middleware::Pkcs11::Testing
