/*
 * Plays the pcsc-lite daemon on a Unix socket in a temporary folder, so that a test can have
 * reader listings answered, held back or cut off. The constructor points PCSCLITE_CSOCK_NAME at
 * the socket, so the object must exist before the client library connects. A single thread then
 * accepts clients, collects their bytes, handles whole requests and sends the replies. Tests set
 * the readers and the listing plan under lock_, and a byte in the wake pipe makes the thread
 * notice a stop or a release of held listings. Counts kept under the same lock, with changed_, let
 * a test wait for a step.
 */
#include "pkcs11/tests/HeldListingPcscd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace Orv::Middleware::Pkcs11::Testing {
namespace {

// pcsc-lite's client-server protocol (version 4): every request is a header (payload size, command) and the
// payload; every answer is the bare structure, without a header.
constexpr std::uint32_t kEstablishContext = 0x01;
constexpr std::uint32_t kReleaseContext = 0x02;
constexpr std::uint32_t kVersion = 0x11;
constexpr std::uint32_t kGetReadersState = 0x12;
constexpr std::uint32_t kWaitReaderStateChange = 0x13;  // answered with the readers' state too
constexpr std::uint32_t kStopWaitingReaderStateChange = 0x14;

// This and the records below are copied to and from the socket as they lie in memory. Both ends
// run on one machine, so no byte order is converted, but the order and width of the fields must
// match the client's.
struct Header {
    std::uint32_t size;
    std::uint32_t command;
};
// Comes in as the request and goes back as the answer with rv filled in, as the next two records
// do.
struct VersionRecord {
    std::int32_t major;
    std::int32_t minor;
    std::uint32_t rv;
};
struct EstablishRecord {
    std::uint32_t scope;
    std::uint32_t context;
    std::uint32_t rv;
};
struct ReleaseRecord {
    std::uint32_t context;
    std::uint32_t rv;
};
struct WaitRecord {
    std::uint32_t timeout;
    std::uint32_t rv;
};
// One entry of the readers' state the daemon publishes; the answer is always the whole table.
struct ReaderStateRecord {
    char readerName[128];
    std::uint32_t eventCounter;
    std::uint32_t readerState;
    std::int32_t readerSharing;
    std::uint8_t cardAtr[33];
    std::uint32_t cardAtrLength;
    std::uint32_t cardProtocol;
};
// Holds the layout to what goes over the socket: 128 for the name, 12 for three fields, 33 for the
// ATR, 3 of padding and 8 for the last two fields make 184.
static_assert(sizeof(ReaderStateRecord) == 184);
constexpr std::size_t kReaderTableSize = 16;
constexpr std::uint32_t kReaderAbsent = 0x0002;  // SCARD_ABSENT: no card in the reader

// Reads errno, so it must directly follow the system call it judges.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

HeldListingPcscd::HeldListingPcscd() {
    char folder[] = "/tmp/held-listing-pcscd.XXXXXX";
    // mkdtemp writes the real name over the X's in this array, so the paths are built only
    // afterwards.
    Check(mkdtemp(folder) != nullptr, "mkdtemp");
    folder_ = folder;
    socketPath_ = folder_ + "/pcscd.comm";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listener_ >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied into a zeroed address, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof(address.sun_path) - 1);
    Check(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "bind");
    // Listening starts before the variable is set and the thread runs, so an early client waits in
    // the queue instead of being refused.
    Check(listen(listener_, 64) == 0, "listen");
    Check(pipe2(wake_, O_CLOEXEC) == 0, "pipe2");
    setenv("PCSCLITE_CSOCK_NAME", socketPath_.c_str(), 1);
    server_ = std::thread([this] { Serve(); });
}

// The flag is set before the byte is written because the thread looks at it only after a wake-up.
// Once the thread is joined nothing else uses the clients, so their descriptors are closed without
// the lock.
HeldListingPcscd::~HeldListingPcscd() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
    server_.join();
    for (auto& [fd, client] : clients_) close(fd);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void HeldListingPcscd::SetReaders(std::vector<std::string> readers) {
    std::lock_guard guard(lock_);
    readers_ = std::move(readers);
}

// The entries of first are used up by the next listing requests, one each, and then applies after
// them. With first {Hold, Close} and then Answer, one request is held, the second ends its
// connection and the third is answered.
void HeldListingPcscd::SetListings(Listings then, std::vector<Listings> first) {
    std::lock_guard guard(lock_);
    listings_ = then;
    firstListings_ = std::move(first);
}

// Only raises a flag and wakes the thread, so the answers may go out after this returns. They show
// the readers set at that moment, and later requests still follow the listing plan.
void HeldListingPcscd::AnswerHeld() {
    {
        std::lock_guard guard(lock_);
        answerHeld_ = true;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
}

HeldListingPcscd::Counts HeldListingPcscd::Now() const {
    std::lock_guard guard(lock_);
    return counts_;
}

// The condition runs with lock_ held, so it should look only at the counts it is given. The result
// is false when the limit passes with the condition still unmet.
bool HeldListingPcscd::WaitUntil(const std::function<bool(const Counts&)>& condition,
                                 std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return condition(counts_); });
}

void HeldListingPcscd::Serve() {
    for (;;) {
        // Rebuilt each round as clients come and go: the listener is at 0, the wake pipe at 1 and
        // the clients from 2 on.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (const auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            char bytes[64];
            // Several wake-ups may be drained together; nothing is lost, as the flags and not the
            // bytes say what to do.
            [[maybe_unused]] const ssize_t drained = read(wake_[0], bytes, sizeof(bytes));
            std::vector<int> answer;
            {
                std::lock_guard guard(lock_);
                if (stopping_) return;
                if (answerHeld_) {
                    // Taken out under the lock but answered after it, because AnswerListing locks
                    // lock_ itself.
                    answer.swap(heldFds_);
                    counts_.held = 0;
                    answerHeld_ = false;
                }
            }
            changed_.notify_all();
            for (int fd : answer)
                if (clients_.count(fd) != 0) AnswerListing(fd);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Not in this round's poll list, so its first request is read in the next round.
                clients_[fd] = Client{};
                {
                    std::lock_guard guard(lock_);
                    ++counts_.connections;
                    ++counts_.open;
                }
                changed_.notify_all();
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // A hang-up or error also counts as an event; the read then returns nothing and the
            // client is closed.
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            std::uint8_t buffer[4096];
            const ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                Close(fd);
                continue;
            }
            Client& client = clients_[fd];
            // A read may bring part of a request or several at once, so the bytes are gathered per
            // client.
            client.input.insert(client.input.end(), buffer, buffer + got);
            if (!Handle(fd, client)) Close(fd);
        }
    }
}

// Handles each complete request in the input and keeps a partial one for later; false tells Serve
// to close the connection. A version request is 8 bytes of header and 12 of payload: with 14 bytes
// there it returns true and waits, with 20 it answers.
bool HeldListingPcscd::Handle(int fd, Client& client) {
    while (client.input.size() >= sizeof(Header)) {
        Header header;
        std::memcpy(&header, client.input.data(), sizeof(header));
        if (client.input.size() < sizeof(header) + header.size) return true;
        std::vector<std::uint8_t> payload(client.input.begin() + sizeof(header),
                                          client.input.begin() + sizeof(header) + header.size);
        client.input.erase(client.input.begin(), client.input.begin() + sizeof(header) + header.size);
        switch (header.command) {
            case kVersion: {
                VersionRecord version{};
                if (payload.size() != sizeof(version)) return false;
                std::memcpy(&version, payload.data(), sizeof(version));
                // The client's own version numbers go back to it unchanged, so whatever version it
                // speaks is accepted.
                version.rv = 0;
                Reply(fd, &version, sizeof(version));
                break;
            }
            case kEstablishContext: {
                EstablishRecord establish{};
                if (payload.size() != sizeof(establish)) return false;
                std::memcpy(&establish, payload.data(), sizeof(establish));
                {
                    std::lock_guard guard(lock_);
                    establish.context = client.context = nextContext_++;
                    ++counts_.contexts;
                }
                changed_.notify_all();
                establish.rv = 0;
                Reply(fd, &establish, sizeof(establish));
                break;
            }
            case kReleaseContext: {
                ReleaseRecord release{};
                if (payload.size() != sizeof(release)) return false;
                std::memcpy(&release, payload.data(), sizeof(release));
                {
                    // A release is only counted; the context it names is not compared with the
                    // client's.
                    std::lock_guard guard(lock_);
                    ++counts_.released;
                }
                changed_.notify_all();
                release.rv = 0;
                Reply(fd, &release, sizeof(release));
                break;
            }
            case kStopWaitingReaderStateChange: {
                // Answers success whatever was asked before; a listing held for this client stays
                // held.
                const WaitRecord wait{};
                Reply(fd, &wait, sizeof(wait));
                break;
            }
            // Both requests follow the same plan and count as listings, so a wait for a change can
            // be held too, and under Answer it returns at once without any change.
            case kGetReadersState:
            case kWaitReaderStateChange: {
                Listings listings;
                {
                    std::lock_guard guard(lock_);
                    ++counts_.listings;
                    listings = listings_;
                    if (!firstListings_.empty()) {
                        listings = firstListings_.front();
                        firstListings_.erase(firstListings_.begin());
                    }
                    if (listings == Listings::Hold) {
                        // Only the descriptor is noted: the connection stays open without a reply,
                        // so the client keeps waiting until AnswerHeld.
                        heldFds_.push_back(fd);
                        ++counts_.held;
                    }
                }
                changed_.notify_all();
                if (listings == Listings::Close) return false;
                if (listings == Listings::Answer) AnswerListing(fd);
                break;
            }
            default:
                // Nothing else is needed by the tests that use the stand-in.
                return false;
        }
    }
    return true;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has gone
// from ending the process with SIGPIPE; other errors are dropped here.
void HeldListingPcscd::Reply(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            return;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void HeldListingPcscd::AnswerListing(int fd) {
    // The full table goes out whatever the number of readers, 16 times 184 or 2944 bytes. Unused
    // entries stay zero, and readers past the sixteenth are left out.
    std::vector<ReaderStateRecord> table(kReaderTableSize);
    std::memset(table.data(), 0, table.size() * sizeof(ReaderStateRecord));
    {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < readers_.size() && i < table.size(); ++i) {
            std::strncpy(table[i].readerName, readers_[i].c_str(), sizeof(table[i].readerName) - 1);
            table[i].readerState = kReaderAbsent;
        }
    }
    Reply(fd, table.data(), table.size() * sizeof(ReaderStateRecord));
}

// The descriptor must leave heldFds_ too: the system can give its number to the next client, which
// would then receive a listing it never asked for.
void HeldListingPcscd::Close(int fd) {
    close(fd);
    clients_.erase(fd);
    {
        std::lock_guard guard(lock_);
        --counts_.open;
        const auto held = std::find(heldFds_.begin(), heldFds_.end(), fd);
        if (held != heldFds_.end()) {
            heldFds_.erase(held);
            --counts_.held;
        }
    }
    changed_.notify_all();
}

}  // namespace Orv::Middleware::Pkcs11::Testing
