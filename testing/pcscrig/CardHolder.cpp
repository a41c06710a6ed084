// pcsc-card-holder: another program that holds a card, for tests of what programs do meanwhile.
//
//     pcsc-card-holder READER transaction|exclusive
//
// Connects to the card in READER (shared, then begins a transaction; or exclusive), writes "held" on standard
// output once it holds the card, and keeps it until its standard input ends (or SIGTERM); then lets it go.
// Exit status 0; 1 when the card could not be held (the PC/SC code is written), 2 for a wrong command line.
#include <unistd.h>
#include <winscard.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "transaction") != 0 && std::strcmp(argv[2], "exclusive") != 0)) {
        std::fprintf(stderr, "usage: %s READER transaction|exclusive\n", argv[0]);
        return 2;
    }
    const bool exclusive = std::strcmp(argv[2], "exclusive") == 0;
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (rv == SCARD_S_SUCCESS) {
        rv = SCardConnect(context, argv[1], exclusive ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    }
    if (rv == SCARD_S_SUCCESS && !exclusive) rv = SCardBeginTransaction(card);
    if (rv != SCARD_S_SUCCESS) {
        std::printf("failed %ld\n", static_cast<long>(static_cast<std::int32_t>(rv)));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    if (!exclusive) SCardEndTransaction(card, SCARD_LEAVE_CARD);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return 0;
}
