// cardsim-vpcd: plays a simulated card in pcsc-lite's vsmartcard virtual reader. See
// testing/cardsim/README.md.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "testing/cardsim/CardFiles.h"
#include "testing/cardsim/CardProfile.h"
#include "testing/cardsim/SimulatedCard.h"
#include "testing/cardsim/vpcd/VpcdLink.h"

using namespace Orv::CardSim;

namespace {

// How long Run waits between attempts to connect while the reader is not listening.
constexpr int kRetryMilliseconds = 50;

// The caller picks the stream: stdout when help was asked for, stderr after a bad option.
void Usage(std::FILE* out) {
    std::fputs(
        "usage: cardsim-vpcd [--host HOST] [--port PORT] [--profile NAME] [--atr HEX] [--uid HEX] [--serial "
        "HEX]\n"
        "                    [--list-profiles] [--signature-key PEM --signature-certificate PEM|DER]\n"
        "                    [--without-file PATH]...\n"
        "  Connects a simulated card to the vpcd virtual reader at HOST:PORT (default 127.0.0.1:35963),\n"
        "  retrying until the reader listens. Profile default: OrvEidCard. --without-file takes a file out\n"
        "  of the profile: PATH is the hex file identifiers below the master file, e.g. C000C001.\n"
        "  Standard input takes one command per line: remove, insert, quit, reset-at N, remove-at N,\n"
        "  answer-at N SW, remove-sm-at N, answer-sm-at N SW, answer-ins INS SW, clear-faults (N decimal,\n"
        "  INS and SW hex). SIGTERM or SIGINT end it.\n",
        out);
}

// What the command line asked for. An optional without a value leaves the profile's own data as it
// is. If either signature file is named, main needs both.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 35963;
    std::string profile = "OrvEidCard";
    std::optional<Bytes> uid;
    std::optional<Bytes> atr;           // in place of the profile's, e.g. one that offers T=0 only
    std::optional<Bytes> serialNumber;  // EF.SN, for a second card that must not pass for the first
    std::string signatureKey;           // PEM private key file
    std::string signatureCertificate;   // PEM or DER certificate file
    std::vector<Bytes> filesLeftOut;    // paths below the master file
};

// Takes the file at `path` (identifiers below the master file) out of the profile's tree; false when the
// profile holds no such file.
bool LeaveOut(CardProfile& profile, const Bytes& path) {
    // Identifiers are two bytes each, so an odd length cannot be a path. An empty one is refused
    // too, which means the master file itself cannot be taken out.
    if (!profile.masterFile || path.size() < 2 || path.size() % 2 != 0) return false;
    CardFile* parent = &*profile.masterFile;
    // For C000C001 the parent is C000 and the child to drop is 0xC001. A single identifier has the
    // master file as its parent, and no search is needed.
    if (path.size() > 2)
        parent = CardFiles::Find(*profile.masterFile, ByteSpan(path.data(), path.size() - 2));
    if (parent == nullptr) return false;
    const auto id = static_cast<std::uint16_t>(path[path.size() - 2] << 8 | path.back());
    // Removing a directory also removes what lies below it. A count of zero means the parent has
    // no such child.
    return std::erase_if(parent->children, [id](const CardFile& file) { return file.id == id; }) > 0;
}

// Reads a PEM private key and a PEM or DER certificate for the signature slot (reference 02).
std::shared_ptr<const TestCredential> LoadCredential(const std::string& keyPath,
                                                     const std::string& certificatePath) {
    std::unique_ptr<BIO, decltype(&BIO_free)> keyFile(BIO_new_file(keyPath.c_str(), "r"), BIO_free);
    // No passphrase callback is given, so OpenSSL's default applies, which asks on the terminal if
    // the key is encrypted.
    EVP_PKEY* key = keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr) : nullptr;
    std::unique_ptr<BIO, decltype(&BIO_free)> certificateFile(BIO_new_file(certificatePath.c_str(), "r"),
                                                              BIO_free);
    X509* certificate =
        certificateFile ? PEM_read_bio_X509(certificateFile.get(), nullptr, nullptr, nullptr) : nullptr;
    if (certificate == nullptr && certificateFile) {
        // The PEM attempt has consumed the file, so it is rewound before the same bytes are tried
        // as DER.
        BIO_reset(certificateFile.get());
        certificate = d2i_X509_bio(certificateFile.get(), nullptr);
    }
    // One of the two may have been read even though the other failed. Both free functions accept
    // null, so whichever exists is released.
    if (key == nullptr || certificate == nullptr) {
        EVP_PKEY_free(key);
        X509_free(certificate);
        return nullptr;
    }
    auto credential = std::make_shared<TestCredential>();
    // From here the credential owns the key and frees it. The certificate object is needed only
    // until it has been encoded to DER below.
    credential->key.reset(key, EVP_PKEY_free);
    // Called twice: with null it only reports the length, then it writes into the buffer sized
    // from that. The second call advances the pointer it is given, hence the separate variable
    // `out`.
    const int length = i2d_X509(certificate, nullptr);
    credential->certificate.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    unsigned char* out = credential->certificate.data();
    i2d_X509(certificate, &out);
    X509_free(certificate);
    return credential;
}

// Fills options from left to right: a repeated option overrides the earlier one, except
// --without-file, which collects. False makes main print the usage and return 2. --help and
// --list-profiles end the process right here, so anything after them is not examined.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Steps i forward, so the value is not read as an option on the next round. Gives null
        // when the option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (arg == "--list-profiles") {
            for (const CardProfile& p : Profiles::All())
                std::printf("%-18s %s\n", p.name.c_str(), ToHex(p.atr).c_str());
            std::printf("%-18s %s\n", "BlankChip", ToHex(Profiles::BlankChip().atr).c_str());
            std::exit(0);
        } else if (arg == "--host") {
            const char* v = value();
            if (v == nullptr) return false;
            options.host = v;
        } else if (arg == "--port") {
            const char* v = value();
            if (v == nullptr) return false;
            unsigned port = 0;
            const std::string_view text = v;
            // The whole text must be a number: "80x" stops early and is refused. 70000 fits an
            // unsigned int, so the range needs its own check before the cast to 16 bits.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 0xFFFF)
                return false;
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--profile") {
            const char* v = value();
            if (v == nullptr) return false;
            options.profile = v;
        } else if (arg == "--signature-key" || arg == "--signature-certificate") {
            const char* v = value();
            if (v == nullptr) return false;
            (arg == "--signature-key" ? options.signatureKey : options.signatureCertificate) = v;
        } else if (arg == "--without-file") {
            const char* v = value();
            std::optional<Bytes> path;
            // The null test comes first, so FromHex only runs when there is a value; malformed hex
            // gives an empty optional and is refused as well.
            if (v == nullptr || !(path = FromHex(v))) return false;
            options.filesLeftOut.push_back(*path);
        } else if (arg == "--atr") {
            const char* v = value();
            // Two bytes, TS and T0, are the least an ATR can have.
            if (v == nullptr || !(options.atr = FromHex(v)) || options.atr->size() < 2) return false;
        } else if (arg == "--uid") {
            const char* v = value();
            if (v == nullptr || !(options.uid = FromHex(v))) return false;
        } else if (arg == "--serial") {
            const char* v = value();
            if (v == nullptr || !(options.serialNumber = FromHex(v)) || options.serialNumber->empty())
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Joins three event sources in one thread: the stop signal, commands on standard input and frames
// from the reader. An open socket means the card is in the reader, and closing it is how the card
// leaves. wantInserted_ holds the wish and socket_ the fact; Run connects whenever the two
// disagree. Options and card are held by reference and must outlive the object.
class Bridge {
public:
    Bridge(const Options& options, SimulatedCard& card) : options_(options), card_(card) {}

    int Run(int signalFd) {
        while (running_) {
            // Tried on each pass while the card should be in but is not. A failed attempt leaves
            // socket_ at -1, and the poll timeout below brings the next one.
            if (wantInserted_ && socket_ < 0) {
                socket_ = Vpcd::Connect(options_.host, options_.port);
                if (socket_ >= 0) {
                    card_.Insert();
                    std::fprintf(stderr, "cardsim-vpcd: card %s in the reader at %s:%u\n",
                                 card_.Profile().name.c_str(), options_.host.c_str(), options_.port);
                }
            }
            pollfd fds[3];
            nfds_t count = 0;
            fds[count++] = {signalFd, POLLIN, 0};
            // 99 stands for "not polled" and lies outside the array. The socket's index varies: 2
            // while standard input is open, 1 once it has ended.
            const nfds_t stdinIndex = stdinOpen_ ? count++ : 99;
            if (stdinOpen_) fds[stdinIndex] = {STDIN_FILENO, POLLIN, 0};
            const nfds_t socketIndex = socket_ >= 0 ? count++ : 99;
            if (socket_ >= 0) fds[socketIndex] = {socket_, POLLIN, 0};
            // Wakes up by itself only while a connection is still to be made; otherwise it sleeps
            // until something happens.
            const int timeout = wantInserted_ && socket_ < 0 ? kRetryMilliseconds : -1;
            if (::poll(fds, count, timeout) < 0) {
                if (errno == EINTR) continue;
                std::perror("cardsim-vpcd: poll");
                return 1;
            }
            // The signal need not be read from the descriptor, since its arrival alone ends the
            // loop.
            if (fds[0].revents != 0) {
                running_ = false;
                break;
            }
            if (stdinOpen_ && fds[stdinIndex].revents != 0) ReadCommands();
            // socket_ is tested again because a "remove" read just before may have closed it.
            // After "quit", a frame that is already waiting is still served before the loop ends.
            if (socket_ >= 0 && socketIndex < count && fds[socketIndex].revents != 0) ServeOneFrame();
        }
        Disconnect();
        return 0;
    }

private:
    // Can be called repeatedly: with -1 there is nothing to close. It does not touch
    // wantInserted_, so after a lost connection Run connects again.
    void Disconnect() {
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
    }

    void ServeOneFrame() {
        Bytes payload;
        Vpcd::RearmQuickAck(socket_);
        if (!Vpcd::ReadFrame(socket_, payload)) {
            // The reader went away (pcscd stopped): keep trying, so the card is back when it returns.
            Disconnect();
            return;
        }
        ExchangeEvent event = ExchangeEvent::None;
        const auto reply = Vpcd::HandleMessage(card_, payload, event);
        if (event != ExchangeEvent::None) {
            // Over vpcd a card cannot announce a reset of its own, and coming straight back would leave pcscd
            // unaware that the card ever left: both faults take the card out until "insert".
            std::fprintf(stderr, "cardsim-vpcd: injected %s, the card is out until \"insert\"\n",
                         event == ExchangeEvent::Reset ? "reset" : "removal");
            card_.Remove();
            // Without this, Run would reconnect on its next pass and the card would be back at
            // once.
            wantInserted_ = false;
            Disconnect();
            return;
        }
        // Messages such as power on have no reply. A failed write counts as a lost reader, and Run
        // then tries to connect again.
        if (reply && !Vpcd::WriteFrame(socket_, *reply)) Disconnect();
    }

    // Reads once per poll wake-up, so it does not block the card. A chunk may hold several lines
    // or part of one: "remove\nins" runs "remove" and keeps "ins" until the rest arrives.
    void ReadCommands() {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            stdinOpen_ = false;  // no more commands; keep serving the card
            return;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // Accepts input with Windows line ends.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Command(line);
        }
    }

    // Fault commands: "reset-at N", "remove-at N", "answer-at N SW", "remove-sm-at N", "answer-sm-at N SW",
    // "answer-ins INS SW", "clear-faults" (numbers decimal, INS and SW hexadecimal).
    bool FaultCommand(const std::string& line) {
        char name[16] = {};
        unsigned long first = 0;
        unsigned second = 0;
        // The number of fields read tells whether arguments are missing or too many: "answer-at 3
        // 6982" gives 3 fields, with 3 read as decimal and 6982 as hex, while "reset-at 2 5" also
        // gives 3 and is refused. The width 15 leaves room for the terminating zero in `name`.
        // Command counts start at 1, so 0 is refused.
        const int fields = std::sscanf(line.c_str(), "%15s %lu %x", name, &first, &second);
        const std::string_view verb = name;
        if (verb == "clear-faults" && fields == 1) {
            card_.ClearFaults();
        } else if (verb == "reset-at" && fields == 2 && first > 0) {
            card_.ResetAt(first);
        } else if (verb == "remove-at" && fields == 2 && first > 0) {
            card_.RemoveAt(first);
        } else if (verb == "answer-at" && fields == 3 && first > 0 && second <= 0xFFFF) {
            card_.AnswerAt(first, static_cast<std::uint16_t>(second));
        } else if (verb == "remove-sm-at" && fields == 2 && first > 0) {
            card_.RemoveAtProtected(first);
        } else if (verb == "answer-sm-at" && fields == 3 && first > 0 && second <= 0xFFFF) {
            card_.AnswerAtProtected(first, static_cast<std::uint16_t>(second));
        } else if (verb == "answer-ins" &&
                   std::sscanf(line.c_str(), "%15s %lx %x", name, &first, &second) == 3 && first <= 0xFF &&
                   second <= 0xFFFF) {
            // INS is hexadecimal, and the first scan, which expects a decimal number, stops at a
            // value like B0. The condition above therefore scans the line again with %lx:
            // "answer-ins B0 6A82" gives 0xB0 and 0x6A82.
            card_.AnswerIns(static_cast<std::uint8_t>(first), static_cast<std::uint16_t>(second));
        } else {
            return false;
        }
        return true;
    }

    // Each non-empty line gets exactly one line back, "ok" or "error", so a controlling process
    // can wait for it before going on. Empty lines are passed over silently.
    void Command(const std::string& line) {
        if (FaultCommand(line)) {
        } else if (line == "remove") {
            wantInserted_ = false;
            Disconnect();
            card_.Remove();
        } else if (line == "insert") {
            // Only notes the wish; Run connects on its next pass. The "ok insert" therefore comes
            // before the card is in the reader.
            wantInserted_ = true;
        } else if (line == "quit") {
            running_ = false;
        } else if (!line.empty()) {
            std::printf("error unknown command: %s\n", line.c_str());
            // Standard output is buffered when it is a pipe, and a waiting process would not see
            // the answer without this.
            std::fflush(stdout);
            return;
        }
        if (!line.empty()) {
            std::printf("ok %s\n", line.c_str());
            std::fflush(stdout);
        }
    }

    const Options& options_;
    SimulatedCard& card_;
    int socket_ = -1;
    bool running_ = true;
    // True from the start, so the card goes in without an "insert" command.
    bool wantInserted_ = true;
    bool stdinOpen_ = true;
    // Input after the last newline, waiting for the rest of its line.
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        Usage(stderr);
        return 2;
    }
    auto profile = Profiles::Find(options.profile);
    if (!profile) {
        std::fprintf(stderr, "cardsim-vpcd: unknown profile '%s' (see --list-profiles)\n",
                     options.profile.c_str());
        return 2;
    }
    // The changes from here on are made to this process's profile before the card is built from
    // it.
    if (options.uid) profile->uid = *options.uid;
    if (options.atr) profile->atr = *options.atr;
    // Comes before the serial number, so if D003 is among the files left out, the number is set in
    // the profile alone.
    for (const Bytes& path : options.filesLeftOut) {
        if (!LeaveOut(*profile, path)) {
            std::fprintf(stderr, "cardsim-vpcd: the profile holds no file %s\n", ToHex(path).c_str());
            return 2;
        }
    }
    // The serial number is held twice, in the profile and as the content of file D003; both are
    // set so that they agree.
    if (options.serialNumber) {
        profile->serialNumber = *options.serialNumber;
        const Bytes serialFile{0xD0, 0x03};
        if (profile->masterFile)
            if (auto* file = CardFiles::Find(*profile->masterFile, serialFile))
                file->content = *options.serialNumber;
    }
    if (!options.signatureKey.empty() || !options.signatureCertificate.empty()) {
        auto credential = LoadCredential(options.signatureKey, options.signatureCertificate);
        // Naming just one of the two files ends here as well, since the other cannot be opened.
        if (!credential) {
            std::fprintf(stderr, "cardsim-vpcd: cannot read the signature key or certificate\n");
            return 2;
        }
        try {
            Profiles::ReplaceCredential(*profile, 0x02, credential);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cardsim-vpcd: %s\n", e.what());
            return 2;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked signals stay pending and can be picked up through the descriptor. Unblocked, SIGTERM
    // or SIGINT would end the process on the spot, before Run could leave its loop and close the
    // connection.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("cardsim-vpcd: signalfd");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    // The profile is moved into the card and must not be used afterwards. Declared after options
    // and card, the bridge is destroyed before the objects it refers to.
    SimulatedCard card(std::move(*profile));
    Bridge bridge(options, card);
    return bridge.Run(signalFd);
}
